#pragma once

// The client side of a burst of permanent deletions through the API: each
// deletion from a client thread of its own, all at once, while another client
// lists the tenants in a loop; then the deletions refused for want of room
// (503) asked again until each is answered otherwise.

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace steerd::bench {

struct DeletionTarget {
  std::string id, slug;
};

struct DeletionAnswer {
  int status = 0;  // 0: no answer
  double seconds = 0;
  std::chrono::seconds retry_after{0};
};

struct Burst {
  std::vector<DeletionAnswer> answers;  // one for each target, in order
  std::vector<double> list_ms;
  int list_failed = 0;
  std::chrono::steady_clock::duration took{};
};

// Deletes the targets at once from the API at the address while listing the
// tenants until every deletion has its answer.
Burst DeleteAtOnce(const std::string& api, const std::vector<DeletionTarget>& targets);

struct Repeats {
  int repeated = 0;             // deletions answered 503 at first
  int rounds = 0;               // until none was answered 503; -1: still some after the last
  std::map<int, int> statuses;  // their last answers, by status
  std::chrono::steady_clock::duration took{};
};

// Asks again, all at once, for every deletion of the burst answered 503,
// after the longest Retry-After they were given, round after round.
Repeats RepeatOverloaded(const std::string& api, const std::vector<DeletionTarget>& targets,
                         const Burst& burst);

// The value below which the given share of the samples lie.
double Percentile(std::vector<double> samples, double share);

}  // namespace steerd::bench
