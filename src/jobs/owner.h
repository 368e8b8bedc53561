#pragma once

// Private to the jobs module: the process that runs a job, as the job table
// records it, and what another process on the same host can tell about it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace steerd::jobs {

// A process running jobs. The text form, "host/pid/instance" followed by
// "/boot/pidns/start" when those are known, is what the job table keeps as
// the job's attempted_by; owners recorded before the last three were kept
// have only the first three.
struct Owner {
  std::string host;
  int64_t pid = 0;
  std::string instance;  // one per runtime, so two runtimes of a process differ
  // The kernel's boot id, the PID namespace's inode and the process's start
  // time in clock ticks since boot: with the pid they name one process for
  // as long as the host runs. Empty or 0 when not recorded.
  std::string boot_id;
  uint64_t pid_ns = 0;
  uint64_t start_ticks = 0;

  std::string Text() const;
  static std::optional<Owner> Parse(std::string_view text);
};

// This process, with the given instance.
Owner ThisProcess(std::string instance);

// Whether the owner's process has certainly ended, as self can tell it: the
// owner ran on the same host since the same boot in the same PID namespace,
// and its pid is now free, a zombie, or another process started at another
// time. An owner self cannot judge (another host, namespace or boot, or an
// owner recorded without those) is never called gone.
bool OwnerGone(const Owner& owner, const Owner& self);

// The start time in clock ticks since boot and the state letter of a process
// visible here; nothing when it is not.
struct ProcStat {
  uint64_t start_ticks = 0;
  char state = '?';
};
std::optional<ProcStat> ReadProcStat(int64_t pid);

}  // namespace steerd::jobs
