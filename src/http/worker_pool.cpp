/*
 * Passes connections from submitters to a fixed set of handler threads through one first-in,
 * first-out queue guarded by mu_. Submit appends and wakes one thread; Run takes the front entry
 * and serves it with the lock released. Submit, Run and Unqueue each change the queue, queued_ and
 * the reported oldest wait in one locked step, so an entry is claimed either by a handler or by
 * Unqueue, not both.
 */
#include "http/worker_pool.h"

#include <algorithm>

#include "http/connection.h"

namespace steerd::http {

WorkerPool::WorkerPool(int count, std::shared_ptr<HandlerLoad> load)
    : count_(count), load_(std::move(load)) {
  load_->SetHandlers(count_);
}

void WorkerPool::Start() {
  for (int i = 0; i < count_; ++i) threads_.emplace_back([this, i] { Run(i); });
}

void WorkerPool::NoteOldestWaitLocked() {
  load_->SetOldestWait(pending_.empty() ? std::nullopt
                                        : std::optional<Clock::time_point>(pending_.front().since));
}

void WorkerPool::Submit(std::shared_ptr<Conn> conn) {
  {
    std::lock_guard lock(mu_);
    conn->queued_ = true;
    pending_.push_back(Queued{std::move(conn), Clock::now()});
    NoteOldestWaitLocked();
  }
  cv_.notify_one();
}

bool WorkerPool::Unqueue(const Conn* conn) {
  std::shared_ptr<Conn> dropped;  // released after the lock
  std::lock_guard lock(mu_);
  if (!conn->queued_) return false;
  auto it = std::find_if(pending_.begin(), pending_.end(),
                         [&](const Queued& q) { return q.conn.get() == conn; });
  if (it == pending_.end()) return false;
  it->conn->queued_ = false;
  dropped = std::move(it->conn);
  pending_.erase(it);
  NoteOldestWaitLocked();
  return true;
}

void WorkerPool::Run(int index) {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return closed_ || !pending_.empty(); });
    // Past the shutdown: what still waits is not started.
    if (closed_) return;
    std::shared_ptr<Conn> conn = std::move(pending_.front().conn);
    pending_.pop_front();
    conn->queued_ = false;
    NoteOldestWaitLocked();
    load_->Started(index);
    lock.unlock();
    conn->Serve();
    // Released before mu_ is taken again, so that if this is the last reference the connection is
    // not destroyed under the lock.
    conn.reset();
    load_->Finished(index);
    lock.lock();
  }
}

void WorkerPool::Stop() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
  // Joined without holding mu_, since each thread needs it once more to see closed_ and return.
  for (auto& t : threads_) t.join();
  threads_.clear();
  std::deque<Queued> dropped;
  {
    std::lock_guard lock(mu_);
    dropped.swap(pending_);
    for (auto& q : dropped) q.conn->queued_ = false;
  }
}

}  // namespace steerd::http
