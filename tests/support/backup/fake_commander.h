#pragma once

// A Commander that records every command and answers from a script, for
// checking exact command lines without running anything.

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/systemd/command.h"

namespace steerd::backuptest {

class FakeCommander final : public runtime::systemd::Commander {
 public:
  // Answers a command; the default answers an empty success.
  using Script = std::function<Result<std::string>(const runtime::systemd::Command&)>;
  explicit FakeCommander(Script script = nullptr) : script_(std::move(script)) {}

  Result<std::string> Run(const Context&, const runtime::systemd::Command& cmd) override {
    {
      std::lock_guard lock(mu_);
      calls_.push_back(cmd);
    }
    if (!script_) return std::string();
    return script_(cmd);
  }

  std::vector<runtime::systemd::Command> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Each call's arguments, "version" probes left out.
  std::vector<std::vector<std::string>> Args() {
    std::vector<std::vector<std::string>> out;
    for (const auto& c : Calls()) {
      if (c.args == std::vector<std::string>{"version"}) continue;
      out.push_back(c.args);
    }
    return out;
  }

 private:
  Script script_;
  std::mutex mu_;
  std::vector<runtime::systemd::Command> calls_;
};

}  // namespace steerd::backuptest
