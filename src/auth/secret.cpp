/*
 * Settles which session secret the control plane signs with and keeps it in the settings table as
 * base64, since random bytes need not be valid text. A first-write-wins upsert comes first, and
 * its returned value shows whether this candidate or an earlier one is stored. Only a configured
 * secret may then replace a different stored one.
 */
#include "auth/secret.h"

#include <fmt/format.h>

#include "core/id.h"
#include "core/log.h"
#include "core/text.h"
#include "crypto/encoding.h"
#include "crypto/random.h"

namespace steerd::auth {

Result<std::string> LoadOrCreateControlSessionSecret(const Context& ctx,
                                                     db::ControlSettingQueries q,
                                                     std::string_view configured) {
  std::string candidate(TrimSpace(configured));
  // Text of nothing but whitespace counts as not configured.
  if (candidate.empty()) {
    auto bytes = crypto::RandomBytes(32);
    if (!bytes) return Wrap(bytes.error(), "generate session secret");
    candidate = std::move(*bytes);
  }
  int64_t now = NowMillis();
  auto stored = q.UpsertControlSettingFirstWriteWins(
      ctx, {std::string(kSessionSecretSetting), crypto::Base64Encode(candidate), now, now});
  if (!stored) return Fail(stored.error());
  // From here on the stored value counts, not the candidate: with nothing configured, a restart
  // generates new bytes but returns the old secret.
  auto secret = crypto::Base64Decode(stored->Value);
  if (!secret) return Wrap(secret.error(), fmt::format("decode stored {}", kSessionSecretSetting));
  // VerifyPayload refuses every value under an empty key, so an empty secret fails here instead of
  // at each sign-in.
  if (secret->empty()) return Fail(fmt::format("stored {} is empty", kSessionSecretSetting));
  // The test on configured matters because a freshly generated candidate would differ from the
  // stored secret too, and each restart would then end all sessions.
  if (!TrimSpace(configured).empty() && *secret != candidate) {
    // A configured secret that differs from the stored one is a rotation
    // (say, of a leaked key): it replaces the stored one, ending every
    // session signed with the old.
    auto replaced = q.UpsertControlSetting(
        ctx, {std::string(kSessionSecretSetting), crypto::Base64Encode(candidate), now, now});
    if (!replaced) return Wrap(replaced.error(), fmt::format("replace {}", kSessionSecretSetting));
    Logf(
        "auth: the configured session secret differs from the stored one and replaces it; "
        "existing sessions end");
    return candidate;
  }
  return std::move(*secret);
}

// The statements are captured by value, so the returned loader does not depend on this function's
// parameter.
SessionSecretLoader SessionSecretFromSettings(db::ControlSettingQueries q) {
  return [q](const Context& ctx, std::string_view configured) {
    return LoadOrCreateControlSessionSecret(ctx, q, configured);
  };
}

}  // namespace steerd::auth
