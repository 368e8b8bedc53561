/*
 * Keeps the daemon's random token secrets in the control_setting table. LoadOrCreateSecret makes
 * sure the table exists, offers a fresh candidate and returns what the store then holds, so that
 * later starts get the same secret.
 */
#include "cmd/steerd/secrets.h"

#include <fmt/format.h>

#include "core/id.h"
#include "crypto/encoding.h"
#include "crypto/random.h"

namespace steerd::cmd {

constexpr size_t kTokenSecretBytes = 32;

Status EnsureControlSettingTable(const Context& ctx, db::DBTX& db) {
  auto r = db.ExecContext(ctx,
                          "CREATE TABLE IF NOT EXISTS control_setting ("
                          "key TEXT PRIMARY KEY, value TEXT NOT NULL, "
                          "created_at BIGINT NOT NULL, updated_at BIGINT NOT NULL)");
  if (!r) return Fail(r.error());
  return {};
}

Result<std::string> LoadOrCreateSecret(const Context& ctx, db::Queries& q, std::string_view key) {
  if (auto st = EnsureControlSettingTable(ctx, q.handle.db()); !st) return Fail(st.error());
  // Generated on every call, even when a value is stored already; the candidate is then simply
  // dropped, and no separate read has to come first.
  auto candidate = crypto::RandomBytes(kTokenSecretBytes);
  if (!candidate) return Wrap(candidate.error(), fmt::format("generate {}", key));
  int64_t now = NowMillis();
  auto stored = q.settings.UpsertControlSettingFirstWriteWins(
      ctx, {std::string(key), crypto::Base64Encode(*candidate), now, now});
  if (!stored) return Fail(stored.error());
  auto secret = crypto::Base64Decode(stored->Value);
  // The stored value is decoded, not the candidate, since an earlier write may have won. The size
  // is read only after a successful decode.
  if (!secret || secret->size() != kTokenSecretBytes) {
    return Fail(fmt::format("stored {} is invalid", key));
  }
  return std::move(*secret);
}

}  // namespace steerd::cmd
