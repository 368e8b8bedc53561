#pragma once

// The forgets of tenants' snapshots waiting to be served together: callers
// queue and wait for their own answer; one worker takes whatever waits into
// a batch and answers each forget of it. A forget waits for a repository
// another process holds and for the backup lock within its bound, but the
// time it waits behind batches it is not in is not counted: that is the
// control plane's own work, not a busy repository. Nor is the time restic
// takes for a repository that is free: only the worker, finding the
// repository or the lock held, answers a forget past its bound busy. A
// batch that finds the repository held is that wait, whoever stands behind
// it or in it: it counts against every bound, and the forgets of it still
// within their own wait again, each as long as its own bound allows.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backup/restic.h"
#include "core/context.h"
#include "core/error.h"

namespace steerd::backup {

class ForgetQueue {
 public:
  struct Ask;
  // Forgets and what the worker needs of them.
  struct Round {
    std::vector<std::shared_ptr<Ask>> asks;
    std::vector<std::string> tenant_ids;
    // The earliest bound among them.
    LockWait wait;
  };

  // Queues the tenant's forget and waits for its answer: its batch's, or
  // the worker's busy answer, or the end of the context. A forget taken into
  // a batch goes on when its caller's context ends.
  Status Forget(const Context& ctx, const std::string& tenant_id, const LockWait& wait);

  // The worker's side. Waits until a forget waits; false once stopped.
  bool AwaitAsk();
  // The forgets waiting now; none once stopped.
  Round Waiting();
  // Answers busy those of the waiting forgets whose bound has passed: the
  // worker found what they wait for held.
  void Expire(const Error& busy);
  // Takes every forget waiting now into a batch, which runs until Answer.
  Round Take();
  // Answers the batch's forgets, one result each, in order. A forget turned
  // away by a repository another process holds waits again while its bound
  // lasts and its caller waits; the batch's time then counts against every
  // bound, and the forgets waiting past theirs are answered busy.
  void Answer(const Round& batch, std::vector<Status> results);
  // Answers every waiting forget that the worker has stopped; later ones
  // are answered so at once.
  void Stop();

 private:
  std::chrono::steady_clock::duration BatchesLocked(
      std::chrono::steady_clock::time_point now) const;
  std::optional<std::chrono::steady_clock::time_point> BoundLocked(
      const Ask& ask, std::chrono::steady_clock::time_point now) const;
  Round RoundLocked(std::chrono::steady_clock::time_point now) const;
  // Answers busy the waiting forgets whose bound has passed; whether any.
  bool ExpireLocked(const Error& busy, std::chrono::steady_clock::time_point now);

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Ask>> waiting_;
  bool stopped_ = false;
  // How long the batches that ended ran in all, and since when the one under
  // way runs.
  std::chrono::steady_clock::duration batches_{};
  std::optional<std::chrono::steady_clock::time_point> batch_since_;
};

}  // namespace steerd::backup
