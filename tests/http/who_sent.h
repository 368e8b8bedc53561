#pragma once

#include <string>
#include <string_view>

#include "http/message.h"

namespace steerd::http {

// Credentials as the tests' admission reads them: "X-Who: operator",
// "X-Who: tenant-…", "X-Who: anyone" (a request that needs none), anything
// else refused with a problem answer.
inline Admission WhoSent(const Request& r) {
  std::string_view who = r.headers.Get("X-Who");
  if (who == "operator") return {Admission::Standing::kOperator, {}, {}};
  if (who.starts_with("tenant")) return {Admission::Standing::kBounded, std::string(who), {}};
  if (who == "anyone") return {Admission::Standing::kAnonymous, {}, {}};
  return {Admission::Standing::kRefused, {}, [](ResponseWriter& w) {
            w.Header().Set("Content-Type", "application/problem+json");
            w.WriteHeader(401);
            (void)w.Write(R"({"status":401})");
          }};
}

}  // namespace steerd::http
