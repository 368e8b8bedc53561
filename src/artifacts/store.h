#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "httpclient/client.h"

namespace steerd::artifacts {

// What Ensure installs: where the archive is read and its expected digest.
struct Ref {
  std::string url;     // http(s)://... or file:// and an absolute path
  std::string sha256;  // 64 hex digits, either case, blanks ignored
};

// Unpacked release trees, one directory per archive digest under the root,
// each moved into place by one rename once it is complete and never changed
// afterwards. A plain value: copies are the same store. Installs in progress
// hold a lock on their temporary entries, so a prune running meanwhile (in
// this process or another) leaves them alone.
struct Store {
  std::string root;                                // blank: /var/lib/vyr/releases
  std::shared_ptr<const httpclient::Client> http;  // null: a client with a 300 s timeout
  // The forge token is sent only with downloads from token_origin (the
  // forge's base URL), and there only over https or to a loopback host.
  std::string token;
  std::string token_origin;
  int attempts = 0;                    // 0 or less: 3
  std::chrono::nanoseconds backoff{};  // 0 or less: 2 s, the same before every retry

  // The tree's path for the digest.
  Result<std::string> Path(std::string_view digest) const;
  // Whether the digest's tree is installed.
  Result<bool> Present(std::string_view digest) const;
  // Installs the archive unless its tree is present; the tree's path.
  Result<std::string> Ensure(const Context& ctx, const Ref& ref) const;
  // What a prune did: the trees removed, in name order, and every failure
  // it met, joined (a failure does not stop the others).
  struct Pruned {
    std::vector<std::string> removed;
    Status status;
  };
  // Removes the trees not kept (lower-case digests) and the leftovers of
  // interrupted installs; other names in the root are not the store's.
  Pruned Prune(const std::unordered_set<std::string>& keep) const;

  std::string Root() const;
};

inline constexpr int64_t kMaxArchiveBytes = 512ll << 20;
inline constexpr int64_t kMaxUnpackedBytes = 512ll << 20;
inline constexpr int kMaxArchiveEntries = 20000;

}  // namespace steerd::artifacts
