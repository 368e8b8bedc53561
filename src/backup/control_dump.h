#pragma once

// The temporary directory that holds a dump of the control database while
// the control plane backs itself up. The dump is the whole control database,
// so the directory is private and never outlives its use: removed when the
// backup ends, and, when a process was killed half way, at the next start.

#include <string>
#include <vector>

#include "core/error.h"

namespace steerd::backup {

inline constexpr std::string_view kControlDumpPrefix = "vyr-control-backup-";
inline constexpr std::string_view kControlDumpName = "control.dump";

class ControlDumpDir {
 public:
  // A new directory (mode 0700) in the system's temporary directory, with
  // an empty dump file of mode 0600 for pg_dump to fill.
  static Result<ControlDumpDir> Create();
  ControlDumpDir(ControlDumpDir&& o) noexcept;
  ControlDumpDir& operator=(ControlDumpDir&&) = delete;
  ~ControlDumpDir();

  const std::string& path() const { return path_; }
  std::string DumpPath() const;

 private:
  ControlDumpDir(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  // Holds an advisory lock on the directory while it is in use; the lock
  // ends with the process, however it ends.
  int fd_ = -1;
};

// Removes the dump directories of the system's temporary directory that no
// running process holds; the paths it removed.
std::vector<std::string> RemoveAbandonedControlDumps();

}  // namespace steerd::backup
