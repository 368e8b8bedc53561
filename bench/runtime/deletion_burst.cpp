/*
 * Times a burst of DELETE requests, then repeats the ones refused with 503. DeleteAtOnce uses a
 * latch to release the deleting threads and a listing thread together; DeleteEach runs one thread
 * per deletion and joins them before handing back the answers. RepeatOverloaded needs the same
 * target list the Burst came from, since an answer is matched to its target by index alone. No
 * lock guards the results: each thread writes its own slot or field, read only after a join.
 */
#include "deletion_burst.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <iostream>
#include <latch>
#include <thread>

#include "httpclient/client.h"

namespace steerd::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxRounds = 20;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

DeletionAnswer Delete(const std::string& api, const DeletionTarget& t) {
  httpclient::Options options;
  options.timeout = std::chrono::minutes(5);
  const httpclient::Request req{
      .method = "DELETE",
      .url = fmt::format("http://{}/v1/tenants/{}/deployment?confirmSlug={}", api, t.id, t.slug)};
  const auto began = Clock::now();
  auto r = httpclient::Client(options).Do(Context::Background(), req);
  DeletionAnswer a{.status = r ? r->status : 0, .seconds = Seconds(Clock::now() - began)};
  if (r) {
    const auto after = r->headers.Get("Retry-After");
    int secs = 0;
    // An empty or non-numeric value leaves secs at 0 and so adds no wait: "7" gives 7 s, an HTTP
    // date 0.
    std::from_chars(after.data(), after.data() + after.size(), secs);
    a.retry_after = std::chrono::seconds(secs);
  }
  if (a.status != 200) {
    // One write, so that the threads' lines never mingle.
    std::cerr << fmt::format("delete {}: {} {}\n", t.slug, a.status,
                             r ? r->body : r.error().Message());
  }
  return a;
}

// Deletes the targets of the indexes at once; their answers in order.
std::vector<DeletionAnswer> DeleteEach(const std::string& api,
                                       const std::vector<DeletionTarget>& targets,
                                       const std::vector<size_t>& which, std::latch* go) {
  // Sized before any thread starts, so each writes its own element and nothing reallocates under
  // them.
  std::vector<DeletionAnswer> answers(which.size());
  std::vector<std::jthread> threads;
  for (size_t k = 0; k < which.size(); k++) {
    threads.emplace_back([&, k] {
      if (go) go->arrive_and_wait();
      answers[k] = Delete(api, targets[which[k]]);
    });
  }
  // Joins the threads; otherwise answers would be returned while requests still write to it.
  threads.clear();
  return answers;
}

}  // namespace

double Percentile(std::vector<double> samples, double share) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const auto at = static_cast<size_t>(std::ceil(share * static_cast<double>(samples.size())));
  // Nearest rank, counted from 1: 12 samples at 0.5 give rank 6, index 5. The clamp lets a share
  // of 0 pick the smallest sample.
  return samples[std::clamp<size_t>(at, 1, samples.size()) - 1];
}

Burst DeleteAtOnce(const std::string& api, const std::vector<DeletionTarget>& targets) {
  Burst out;
  std::vector<size_t> all(targets.size());
  for (size_t i = 0; i < all.size(); i++) all[i] = i;
  // One arrival per deletion, plus the lister and the caller: 12 targets make 14. With fewer
  // arrivals the latch would never open.
  std::latch go(static_cast<std::ptrdiff_t>(targets.size()) + 2);
  std::atomic<bool> answered{false};
  std::jthread lister([&] {
    const httpclient::Client client;
    const httpclient::Request req{.url = "http://" + api + "/v1/tenants"};
    go.arrive_and_wait();
    while (!answered) {
      const auto began = Clock::now();
      auto r = client.Do(Context::Background(), req);
      out.list_ms.push_back(Seconds(Clock::now() - began) * 1e3);
      if (!r || r->status != 200) out.list_failed++;
    }
  });
  std::jthread deleting([&] {
    out.answers = DeleteEach(api, targets, all, &go);
    answered = true;
  });
  // Waiting here too keeps thread creation out of the measured time.
  go.arrive_and_wait();
  const auto began = Clock::now();
  deleting.join();
  lister.join();
  out.took = Clock::now() - began;
  return out;
}

Repeats RepeatOverloaded(const std::string& api, const std::vector<DeletionTarget>& targets,
                         const Burst& burst) {
  Repeats out;
  std::vector<size_t> refused;
  std::chrono::seconds wait{0};
  for (size_t i = 0; i < burst.answers.size(); i++) {
    if (burst.answers[i].status != 503) continue;
    refused.push_back(i);
    wait = std::max(wait, burst.answers[i].retry_after);
  }
  out.repeated = static_cast<int>(refused.size());
  const auto began = Clock::now();
  while (!refused.empty()) {
    // Refusals left after the last allowed round are counted under 503 below.
    if (out.rounds == kMaxRounds) {
      out.rounds = -1;
      break;
    }
    out.rounds++;
    std::this_thread::sleep_for(wait);
    const auto answers = DeleteEach(api, targets, refused, nullptr);
    std::vector<size_t> again;
    wait = std::chrono::seconds(0);
    for (size_t k = 0; k < answers.size(); k++) {
      if (answers[k].status == 503) {
        // k is a position in this round, refused[k] the target's index: if refused is {2, 5, 9}
        // and only the second gets 503, again is {5}.
        again.push_back(refused[k]);
        wait = std::max(wait, answers[k].retry_after);
      } else {
        out.statuses[answers[k].status]++;
      }
    }
    refused = std::move(again);
  }
  if (!refused.empty()) out.statuses[503] += static_cast<int>(refused.size());
  out.took = Clock::now() - began;
  return out;
}

}  // namespace steerd::bench
