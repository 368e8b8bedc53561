/*
 * Requests endpoints from two targets and judges the pairs of answers as equal, discounted or
 * unexplained. Compare walks the root endpoints first, because the IDs found in their lists are
 * needed to address the dependent ones, then tallies the units of both phases. In each phase a
 * pool of threads runs the tasks, and a task writes to a slot of its own, so the slots need no
 * lock and are read once the pool is joined. A failed fetch fails the whole comparison; of
 * several, the first in slot order is returned.
 */
#include "backup/drill/compare.h"

#include <fmt/core.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <thread>

#include "backup/drill/tables.h"
#include "backup/drill/verdict.h"
#include "core/percent.h"
#include "httpclient/client.h"

namespace steerd::backup::drill {
namespace {

// SHA-256 fed piece by piece, so binary bodies are never held whole.
class Digest {
 public:
  Digest() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr);
  }
  void Update(std::string_view piece) { EVP_DigestUpdate(ctx_.get(), piece.data(), piece.size()); }
  // Gives the raw hash bytes, not hex, and finishes the context: no Update may follow.
  std::string Final() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_.get(), out, &n);
    return std::string(reinterpret_cast<char*>(out), n);
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

// Every "{name}" of the path replaced by the ID as one path segment.
std::string FillPath(std::string_view path, std::string_view id) {
  // "/items/{id}/raw" with the ID 7 gives "/items/7/raw". Root units have an empty ID and keep
  // their path; from an unclosed brace or an empty "{}" on, the rest is copied unchanged.
  if (id.empty()) return std::string(path);
  const std::string segment = PercentEncode(id);
  std::string out;
  size_t at = 0;
  while (at < path.size()) {
    const size_t open = path.find('{', at);
    const size_t close = open == std::string_view::npos ? open : path.find('}', open + 1);
    if (close == std::string_view::npos || close == open + 1) {
      out.append(path.substr(at));
      break;
    }
    out.append(path.substr(at, open - at));
    out += segment;
    at = close + 1;
  }
  return out;
}

struct Side {
  const Target* target;
  std::string base;
  std::string name;
};

Result<Body> Fetch(const Context& ctx, const httpclient::Client& http, const Side& side,
                   const Unit& u) {
  httpclient::Request req;
  req.url = side.base + FillPath(u.ep->path, u.id);
  if (u.ep->paged) {
    req.url += "?limit=" + std::to_string(kPageSize);
    if (u.offset > 0) req.url += "&offset=" + std::to_string(u.offset);
  }
  if (!side.target->bearer.empty())
    req.headers.Set("Authorization", "Bearer " + side.target->bearer);
  Body body;
  Digest digest;
  const bool keep = !u.ep->binary;
  auto answer = http.Stream(ctx, req, [&](int, std::string_view piece) -> Result<bool> {
    // The size never passes kMaxBody: a piece that crosses it is cut, and false then asks the
    // stream to stop. The digest of a longer body thus covers its first kMaxBody bytes.
    const size_t room = kMaxBody - body.size;
    if (piece.size() > room) piece = piece.substr(0, room);
    digest.Update(piece);
    if (keep) body.text.append(piece);
    body.size += piece.size();
    return body.size < kMaxBody;
  });
  if (!answer) return Fail(answer.error());
  // The status is stored and not tested here; weighing it is left to the judging.
  body.status = answer->status;
  body.digest = digest.Final();
  return body;
}

struct Fetched {
  Body a, b;
};

// Fetches a, then b; a failure on a spares the request to b, and the error carries the side's
// name.
Result<Fetched> FetchPair(const Context& ctx, const httpclient::Client& http, const Side& a,
                          const Side& b, const Unit& u) {
  Fetched f;
  for (auto [side, into] : {std::pair{&a, &f.a}, std::pair{&b, &f.b}}) {
    auto body = Fetch(ctx, http, *side, u);
    if (!body) return Wrap(body.error(), side->name + " " + u.ep->path);
    *into = std::move(*body);
  }
  return f;
}

// Runs fn(0..n-1) on at most kWorkers threads; each index is taken once.
// Once stop() holds, no further index is started, so the slots after a
// failure stay untouched.
template <typename Fn, typename Stop>
void RunPool(size_t n, Fn fn, Stop stop) {
  // The workers are declared after the counter and so joined before it goes. RunPool returns once
  // every started call has ended, which lets the tasks refer to the caller's locals.
  std::atomic<size_t> next{0};
  std::vector<std::jthread> workers;
  const size_t count = std::min<size_t>(kWorkers, n);
  for (size_t w = 0; w < count; w++) {
    workers.emplace_back([&] {
      for (size_t k; !stop() && (k = next.fetch_add(1)) < n;) fn(k);
    });
  }
}

struct Judging {
  Unit unit;
  Judged judged;
};

struct Slot {
  std::vector<Judging> units;
  std::optional<Error> failure;
};

}  // namespace

// A blank endpoint gives the bare scheme. " host// " loses its blanks and end slashes and gets the
// http scheme, while an endpoint that already holds "://" keeps its own.
std::string BaseURL(std::string_view endpoint) {
  const auto first = endpoint.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return "http://";
  endpoint.remove_prefix(first);
  endpoint.remove_suffix(endpoint.size() - 1 - endpoint.find_last_not_of(" \t\r\n\f\v"));
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.remove_suffix(1);
  std::string out(endpoint);
  if (out.find("://") == std::string::npos) out = "http://" + out;
  return out;
}

// 12 units with 11 equal, 1 discounted and 5 served are green; the same 12 with none served are
// not, however well the two sides agree. An empty run is not green either.
bool Comparison::Green() const {
  return total > 0 && unexplained.empty() && total == equal + discounted && served > 0;
}

Result<Comparison> Comparer::Compare(const Context& ctx, const Target& ta, const Target& tb) const {
  static const ExactAllowance kExact;
  const AllowanceSource& source = allowance ? *allowance : kExact;
  auto allowed = source.Get(ctx);
  if (!allowed) return Fail(allowed.error());
  const Discounter d(*allowed, ta.name, tb.name);
  const Side a{&ta, BaseURL(ta.endpoint), d.name_a};
  const Side b{&tb, BaseURL(tb.endpoint), d.name_b};
  const auto client = http ? http : std::make_shared<const httpclient::Client>();

  // Units keep pointers into Endpoints(), so that table has to outlive the comparison.
  std::vector<const Endpoint*> roots, dependents;
  for (const Endpoint& ep : Endpoints()) (ep.IsRoot() ? roots : dependents).push_back(&ep);

  std::atomic<bool> failed{false};
  auto stop = [&] { return failed.load(); };
  auto run = [&](std::vector<Slot>& slots, auto&& walk) {
    RunPool(
        slots.size(),
        [&](size_t k) {
          walk(k, slots[k]);
          if (slots[k].failure) failed = true;
        },
        stop);
    for (auto& slot : slots)
      if (slot.failure) return std::optional<Error>(*slot.failure);
    return std::optional<Error>();
  };

  // Roots, each walked page by page by one task. Paging goes on while a side
  // brings a full page it has not brought before, up to the page bound.
  std::vector<Slot> root_slots(roots.size());
  auto root_failure = run(root_slots, [&](size_t k, Slot& slot) {
    std::string prev_a, prev_b;
    for (int page = 0, offset = 0;; page++, offset += kPageSize) {
      Unit u{roots[k], "", offset};
      auto pair = FetchPair(ctx, *client, a, b, u);
      if (!pair) {
        slot.failure = pair.error();
        return;
      }
      Judged j = JudgeUnit(u, pair->a, pair->b, d);
      // A target that ignores the offset repeats its page, and the matching digest then ends the
      // walk. The previous digests start empty, so a full first page counts as new. With max_pages
      // at 3 the offsets are at most 0, kPageSize and twice kPageSize.
      const bool more =
          (j.full_a && pair->a.digest != prev_a) || (j.full_b && pair->b.digest != prev_b);
      slot.units.push_back({std::move(u), std::move(j)});
      if (!roots[k]->paged || !more || page + 1 >= max_pages) return;
      prev_a = std::move(pair->a.digest);
      prev_b = std::move(pair->b.digest);
    }
  });
  if (root_failure) return Fail(*root_failure);

  std::map<std::string, std::vector<std::string>, std::less<>> ids;
  for (const auto& slot : root_slots)
    for (const auto& [u, j] : slot.units)
      if (!u.ep->items_field.empty() && u.ep->has_id) {
        // Keyed by the list's path, which is what a dependent's id_source is looked up by.
        auto& list = ids[u.ep->path];
        list.insert(list.end(), j.ids.begin(), j.ids.end());
      }
  std::vector<Unit> units;
  for (const Endpoint* ep : dependents) {
    auto it = ids.find(ep->id_source);
    // Without a list from its source the endpoint adds no units, so it does not show in total.
    if (it == ids.end()) continue;
    size_t n = it->second.size();
    // With 50 IDs and a binary_sample of 5 the first 5 are fetched; a sample of 0 or less takes
    // them all.
    if (ep->binary && binary_sample > 0 && static_cast<size_t>(binary_sample) < n)
      n = binary_sample;
    for (size_t i = 0; i < n; i++) units.push_back(Unit{ep, it->second[i], 0});
  }
  std::vector<Slot> dep_slots(units.size());
  auto dep_failure = run(dep_slots, [&](size_t k, Slot& slot) {
    auto pair = FetchPair(ctx, *client, a, b, units[k]);
    if (!pair) {
      slot.failure = pair.error();
      return;
    }
    slot.units.push_back({units[k], JudgeUnit(units[k], pair->a, pair->b, d)});
  });
  if (dep_failure) return Fail(*dep_failure);

  Comparison r;
  int64_t left_out = 0;
  // Reading by slot, not by the order in which threads finished, keeps the order of the texts
  // independent of timing.
  for (const auto* slots : {&root_slots, &dep_slots}) {
    for (const auto& slot : *slots) {
      for (const auto& [u, j] : slot.units) {
        r.total++;
        if (j.served) r.served++;
        switch (j.kind) {
          case VerdictKind::kEqual:
            r.equal++;
            break;
          case VerdictKind::kDiscounted:
            r.discounted++;
            break;
          case VerdictKind::kUnexplained:
            // 13 unexplained units leave 10 texts and "and 3 more", which is 11 entries. The
            // list's size is therefore no count, and the log line below subtracts from total
            // instead.
            if (r.unexplained.size() < 10) {
              r.unexplained.push_back(j.text);
            } else {
              left_out++;
            }
        }
      }
    }
  }
  if (left_out > 0) r.unexplained.push_back(fmt::format("and {} more", left_out));

  if (log) {
    const std::string name =
        label.empty() || label.find_first_not_of(" \t\r\n") == std::string::npos
            ? ta.endpoint + " against " + tb.endpoint
            : label;
    log(fmt::format(
        "compare {}: {} units over {} endpoints ({} spec paths skipped): {} equal, {} discounted, "
        "{} unexplained",
        name, r.total, Endpoints().size(), SkippedPaths().size(), r.equal, r.discounted,
        r.total - r.equal - r.discounted));
  }
  return r;
}

}  // namespace steerd::backup::drill
