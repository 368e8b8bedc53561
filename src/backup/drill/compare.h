#pragma once

// Reads the same tenant API on two daemons, endpoint by endpoint and item by
// item, and sorts every answer into equal, discounted (different, but
// explained by a change made after the dump) or unexplained.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace steerd::httpclient {
class Client;
}

namespace steerd::backup::drill {

// One side: "host:port" or a base URL, the bearer token sent with every
// request (none when empty) and the name the verdicts use ("a"/"b" if empty).
struct Target {
  std::string endpoint;
  std::string bearer;
  std::string name;
};

// The endpoint trimmed of blanks and trailing "/", "http://" prefixed when it
// names no scheme.
std::string BaseURL(std::string_view endpoint);

// What changed after the dump and so may explain a difference.
struct Allowance {
  std::set<std::string, std::less<>> changed_tables;
  std::set<std::string, std::less<>> changed_row_ids;
  // The dump time; unknown when empty.
  std::optional<std::chrono::system_clock::time_point> since;
};

class AllowanceSource {
 public:
  virtual ~AllowanceSource() = default;
  virtual Result<Allowance> Get(const Context& ctx) const = 0;
};

// Allows nothing: every difference is unexplained.
class ExactAllowance final : public AllowanceSource {
 public:
  Result<Allowance> Get(const Context&) const override { return Allowance{}; }
};

class AllowanceFunc final : public AllowanceSource {
 public:
  using Fn = std::function<Result<Allowance>(const Context&)>;
  explicit AllowanceFunc(Fn fn) : fn_(std::move(fn)) {}
  Result<Allowance> Get(const Context& ctx) const override { return fn_(ctx); }

 private:
  Fn fn_;
};

// The outcome of one comparison.
struct Comparison {
  int64_t total = 0;       // units compared
  int64_t equal = 0;       // judged equal
  int64_t discounted = 0;  // different but explained
  int64_t served = 0;      // both sides answered 200
  // One entry per unexplained unit; past ten, the tenth is followed by
  // "and N more".
  std::vector<std::string> unexplained;

  // Everything compared was equal or explained, and both sides served real
  // data somewhere: equal refusals everywhere (a token neither side accepts)
  // prove nothing about the backup.
  bool Green() const;
};

// Most requests in flight per comparison.
inline constexpr int kWorkers = 16;
// A body longer than this is compared by its first bytes only.
inline constexpr size_t kMaxBody = size_t{64} << 20;

struct Comparer {
  // The client for both sides; a default client when null.
  std::shared_ptr<const httpclient::Client> http;
  // Receives the summary line; nothing is logged when empty.
  std::function<void(std::string_view)> log;
  std::string label;
  // What may explain differences; nothing when null.
  std::shared_ptr<const AllowanceSource> allowance;
  // When positive, at most this many items of each binary dependent.
  int binary_sample = 0;
  // A daemon that ignores the offset must not page forever: a root stops
  // after this many pages, and as soon as no side brings a new full page.
  int max_pages = 1000;

  // Fails on a transport failure of any request (the first in table order),
  // or when the allowance cannot be had; differences are never failures.
  Result<Comparison> Compare(const Context& ctx, const Target& a, const Target& b) const;
};

}  // namespace steerd::backup::drill
