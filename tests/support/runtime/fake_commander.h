/*
 * Lets tests run code that issues systemd commands without starting any: a function given at
 * construction decides each result. Run holds the mutex while that function works, so it must not
 * call back into Run or calls(), or it deadlocks.
 */
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/systemd/command.h"

namespace steerd::testing {

// A commander that records every command and answers from a function of it.
class FakeCommander : public runtime::systemd::Commander {
 public:
  using Answer = std::function<Result<std::string>(const runtime::systemd::Command&)>;

  explicit FakeCommander(Answer answer) : answer_(std::move(answer)) {}

  Result<std::string> Run(const Context&, const runtime::systemd::Command& cmd) override {
    std::lock_guard lock(mu_);
    calls_.push_back(cmd);
    return answer_(cmd);
  }

  // Returns a copy, so a test can inspect it while other threads go on calling Run.
  std::vector<runtime::systemd::Command> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  Answer answer_;
  std::vector<runtime::systemd::Command> calls_;
};

}  // namespace steerd::testing
