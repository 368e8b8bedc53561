#include "auth/secret.h"

#include <fmt/format.h>

#include "core/id.h"
#include "core/text.h"
#include "crypto/encoding.h"
#include "crypto/random.h"

namespace steerd::auth {

Result<std::string> LoadOrCreateControlSessionSecret(const Context& ctx, db::Queries& q,
                                                     std::string_view configured) {
  std::string candidate(TrimSpace(configured));
  if (candidate.empty()) {
    auto bytes = crypto::RandomBytes(32);
    if (!bytes) return Wrap(bytes.error(), "generate session secret");
    candidate = std::move(*bytes);
  }
  int64_t now = NowMillis();
  auto stored = q.UpsertControlSettingFirstWriteWins(
      ctx, {std::string(kSessionSecretSetting), crypto::Base64Encode(candidate), now, now});
  if (!stored) return Fail(stored.error());
  auto secret = crypto::Base64Decode(stored->Value);
  if (!secret) return Wrap(secret.error(), fmt::format("decode stored {}", kSessionSecretSetting));
  if (secret->empty()) return Fail(fmt::format("stored {} is empty", kSessionSecretSetting));
  return std::move(*secret);
}

SessionSecretLoader SessionSecretFromSettings(db::Queries& q) {
  return [&q](const Context& ctx, std::string_view configured) {
    return LoadOrCreateControlSessionSecret(ctx, q, configured);
  };
}

}  // namespace steerd::auth
