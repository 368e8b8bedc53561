/*
 * Runs a background thread that opens a listening connection, hands each notified queue name to a
 * callback, and opens a new connection after a loss, until stopped.
 */
#include "jobs/listener.h"

#include <chrono>
#include <string>

#include "dbx/notify.h"
#include "jobs/sql.h"

namespace steerd::jobs {
namespace {

// The thread checks stop_ between slices of this length, so Stop need not sit out a whole retry
// pause.
constexpr auto kSlice = std::chrono::milliseconds(50);

}  // namespace

Listener::Listener(std::string dsn, OnInsert on_insert, Warn warn)
    : dsn_(std::move(dsn)), on_insert_(std::move(on_insert)), warn_(std::move(warn)) {}

Listener::~Listener() { Stop(); }

void Listener::Start() {
  thread_ = std::thread([this] { Run(); });
}

void Listener::Stop() {
  stop_ = true;
  // Callers must not hold a lock the callbacks take, such as the mutex in the runtime's Notified,
  // or this join can deadlock.
  if (thread_.joinable()) thread_.join();
}

void Listener::Run() {
  auto pause = std::chrono::milliseconds(500);
  while (!stop_) {
    auto listener = dbx::ChannelListener::Open(dsn_, kInsertChannel);
    if (!listener) {
      warn_("job insert listener cannot listen", listener.error().Message());
      for (auto waited = std::chrono::milliseconds(0); waited < pause && !stop_; waited += kSlice) {
        std::this_thread::sleep_for(kSlice);
      }
      // Successive failed opens wait 500 ms, 1 s, 2 s and so on, capped at 30 s.
      pause = std::min<std::chrono::milliseconds>(pause * 2, std::chrono::seconds(30));
      continue;
    }
    pause = std::chrono::milliseconds(500);
    listening_ = true;
    // The fetchers may have missed inserts while nobody listened.
    on_insert_("");
    Status lost;
    while (!stop_) {
      auto queues = (*listener)->Wait(kSlice);
      if (!queues) {
        lost = Fail(queues.error());
        break;
      }
      for (const std::string& queue : *queues) on_insert_(queue);
    }
    listening_ = false;
    if (!stop_)
      warn_("job insert listener lost its connection", lost ? "" : lost.error().Message());
  }
}

}  // namespace steerd::jobs
