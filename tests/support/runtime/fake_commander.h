#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/systemd/command.h"

namespace steerd::testing {

// A commander that records every command and answers from a function of it.
class FakeCommander : public systemd::Commander {
 public:
  using Answer = std::function<Result<std::string>(const systemd::Command&)>;

  explicit FakeCommander(Answer answer) : answer_(std::move(answer)) {}

  Result<std::string> Run(const Context&, const systemd::Command& cmd) override {
    std::lock_guard lock(mu_);
    calls_.push_back(cmd);
    return answer_(cmd);
  }

  std::vector<systemd::Command> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  Answer answer_;
  std::vector<systemd::Command> calls_;
};

}  // namespace steerd::testing
