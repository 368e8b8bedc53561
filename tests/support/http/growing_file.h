#pragma once

// A file answer's body (see http::FileBody) that a test fills as it goes, in
// a private directory of its own below /tmp that goes with it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "http/message.h"

namespace steerd::testing {

// The byte at an offset: a piece sent twice, skipped or out of order shows.
inline char ByteAt(uint64_t i) { return static_cast<char>('a' + (i * 7 + i / 4099) % 26); }

// A file of the given length that the test fills as it goes.
class GrowingFile final : public http::FileBody {
 public:
  explicit GrowingFile(uint64_t length) : length_(length) {
    char dir[] = "/tmp/steerd-file-answer-XXXXXX";
    if (::mkdtemp(dir) != nullptr) dir_ = dir;
    path_ = dir_ + "/body";
    write_fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    read_fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  }
  ~GrowingFile() override {
    ::close(write_fd_);
    ::close(read_fd_);
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  bool Ok() const { return write_fd_ >= 0 && read_fd_ >= 0; }
  uint64_t length() const { return length_; }

  int fd() const override { return read_fd_; }
  Filled Ready() const override {
    std::lock_guard lock(mu_);
    return {filled_, failed_};
  }
  void OnFilled(uint64_t seen, std::function<void()> wake) override {
    {
      std::lock_guard lock(mu_);
      if (filled_ <= seen && !failed_) {
        waiters_.emplace_back(seen, std::move(wake));
        return;
      }
    }
    wake();
  }

  // Appends the next n bytes (at most to its length) and wakes the reader.
  void Fill(uint64_t n) {
    std::string bytes;
    {
      std::lock_guard lock(mu_);
      n = std::min(n, length_ - written_);
      for (uint64_t i = 0; i < n; ++i) bytes.push_back(ByteAt(written_ + i));
    }
    EXPECT_EQ(::pwrite(write_fd_, bytes.data(), bytes.size(), static_cast<off_t>(written_)),
              static_cast<ssize_t>(bytes.size()));
    Wake([&] { filled_ = written_ += n; });
  }
  void Fail() {
    Wake([&] { failed_ = true; });
  }
  std::string Whole() const {
    std::string out;
    for (uint64_t i = 0; i < length_; ++i) out.push_back(ByteAt(i));
    return out;
  }

 private:
  // Changes what the file holds, then wakes those it serves now.
  void Wake(const std::function<void()>& change) {
    std::vector<std::function<void()>> due;
    {
      std::lock_guard lock(mu_);
      change();
      for (auto it = waiters_.begin(); it != waiters_.end();) {
        if (filled_ > it->first || failed_) {
          due.push_back(std::move(it->second));
          it = waiters_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& wake : due) wake();
  }

  const uint64_t length_;
  std::string dir_, path_;
  int write_fd_ = -1, read_fd_ = -1;
  mutable std::mutex mu_;
  uint64_t written_ = 0, filled_ = 0;
  bool failed_ = false;
  std::vector<std::pair<uint64_t, std::function<void()>>> waiters_;
};

}  // namespace steerd::testing
