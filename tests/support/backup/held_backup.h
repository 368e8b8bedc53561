#pragma once

// A commander that runs every command for real and holds the first
// "restic backup" (of the tenant whose slug it names, or of any) once it has
// ended, its snapshot stored, until released: a test acts between the
// snapshot and the recording of its end.

#include <algorithm>
#include <atomic>
#include <future>
#include <string>

#include "runtime/systemd/command.h"

namespace steerd::backuptest {

class HeldBackup final : public runtime::systemd::Commander {
 public:
  explicit HeldBackup(std::string slug = "") : slug_(std::move(slug)) {}
  Result<std::string> Run(const Context& ctx, const runtime::systemd::Command& cmd) override {
    auto out = real_.Run(ctx, cmd);
    if (cmd.path == "restic" && !cmd.args.empty() && cmd.args[0] == "backup" && Held(cmd) &&
        !stored_.exchange(true)) {
      ended_.set_value();
      released_.wait();
    }
    return out;
  }
  void WaitStored() { ended_.get_future().wait(); }
  void Release() { release_.set_value(); }

 private:
  bool Held(const runtime::systemd::Command& cmd) const {
    return slug_.empty() ||
           std::find(cmd.args.begin(), cmd.args.end(), "slug=" + slug_) != cmd.args.end();
  }

  std::string slug_;
  runtime::systemd::ExecCommander real_;
  std::atomic<bool> stored_{false};
  std::promise<void> ended_, release_;
  std::shared_future<void> released_ = release_.get_future().share();
};

}  // namespace steerd::backuptest
