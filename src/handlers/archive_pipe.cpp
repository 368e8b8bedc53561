/*
 * Turns a producer that pushes chunks into a stream the response can pull from. The producer runs
 * on its own thread and meets the reader in Pipe, where one mutex and one condition variable guard
 * all shared state. StartArchiveStream reads the first bytes itself, and ResumedStream replays
 * them before it goes on with the pipe.
 */
#include "handlers/archive_pipe.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

namespace steerd::handlers {
namespace {

// The pipe holds no copy: a write hands the reader a view of the producer's
// chunk and waits until it is taken, so memory stays at one chunk.
class Pipe {
 public:
  Status Write(std::string_view chunk) {
    std::unique_lock lock(mu_);
    pending_ = chunk;
    changed_.notify_all();
    // Returning earlier would leave pending_ pointing at memory the producer may reuse.
    changed_.wait(lock, [&] { return pending_.empty() || reader_gone_; });
    if (reader_gone_) return Fail("archive reader went away");
    return {};
  }

  void CloseWrite(Status outcome) {
    std::lock_guard lock(mu_);
    writer_done_ = true;
    outcome_ = std::move(outcome);
    changed_.notify_all();
  }

  Result<size_t> Read(char* dst, size_t n) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return !pending_.empty() || writer_done_; });
    // Waiting bytes come before the outcome, so a producer's failure is reported only after
    // everything it wrote has been read.
    if (!pending_.empty()) {
      const size_t take = std::min(n, pending_.size());
      std::memcpy(dst, pending_.data(), take);
      pending_.remove_prefix(take);
      // The writer wakes only when its chunk is used up: 100 KiB read 32 KiB at a time takes four
      // reads, the last of 4 KiB.
      if (pending_.empty()) changed_.notify_all();
      return take;
    }
    if (!outcome_) return Fail(outcome_.error());
    return size_t{0};
  }

  void CloseRead() {
    std::lock_guard lock(mu_);
    reader_gone_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::string_view pending_;
  bool writer_done_ = false;
  bool reader_gone_ = false;
  Status outcome_;
};

class ResumedStream final : public api::ByteStream {
 public:
  ResumedStream(std::shared_ptr<Pipe> pipe, std::thread producer, std::string held)
      : pipe_(std::move(pipe)), producer_(std::move(producer)), held_(std::move(held)) {}
  ~ResumedStream() override { Close(); }

  Result<size_t> Read(char* dst, size_t n) override {
    if (held_.size() > offset_) {
      const size_t take = std::min(n, held_.size() - offset_);
      std::memcpy(dst, held_.data() + offset_, take);
      offset_ += take;
      return take;
    }
    return pipe_->Read(dst, n);
  }

  void Close() override {
    // Must come before the join, or a producer blocked in Write would never finish. A second Close
    // finds nothing left to join.
    pipe_->CloseRead();
    if (producer_.joinable()) producer_.join();
  }

 private:
  std::shared_ptr<Pipe> pipe_;
  std::thread producer_;
  std::string held_;
  size_t offset_ = 0;
};

}  // namespace

Result<std::shared_ptr<api::ByteStream>> StartArchiveStream(
    std::function<Status(const ChunkWriter& write)> produce) {
  auto pipe = std::make_shared<Pipe>();
  std::thread producer([pipe, produce = std::move(produce)] {
    Status outcome = produce([&](std::string_view chunk) -> Status {
      if (chunk.empty()) return {};
      return pipe->Write(chunk);
    });
    pipe->CloseWrite(std::move(outcome));
  });
  std::string first(32 * 1024, '\0');
  auto n = pipe->Read(first.data(), first.size());
  if (!n || *n == 0) {
    pipe->CloseRead();
    // Destroying a std::thread that is still joinable ends the process, so it is joined before
    // either error return.
    producer.join();
    if (!n) return Fail(n.error());
    return Fail("archive ended before its first byte (unexpected end of stream)");
  }
  first.resize(*n);
  return std::shared_ptr<api::ByteStream>(
      std::make_shared<ResumedStream>(std::move(pipe), std::move(producer), std::move(first)));
}

}  // namespace steerd::handlers
