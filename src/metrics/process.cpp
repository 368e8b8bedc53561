/*
 * Reads a process's own figures from /proc and turns each into a metric family with a single
 * unlabelled sample. Collect reads the stat file once and picks numbered fields from it, while
 * Limit and BootTime scan their files line by line for a prefix. The helpers return nullopt for a
 * value they do not find, and Collect then skips that family instead of serving a made-up zero.
 * Nothing is cached between calls, so each scrape opens the files again.
 */
#include "metrics/process.h"

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>

#include "metrics/family.h"

namespace steerd::metrics {
namespace {

constexpr series::Series kCPU{"process_cpu_seconds_total",
                              "Total user and system CPU time spent in seconds."};
constexpr series::Series kResident{"process_resident_memory_bytes",
                                   "Resident memory size in bytes."};
constexpr series::Series kVirtual{"process_virtual_memory_bytes", "Virtual memory size in bytes."};
constexpr series::Series kVirtualMax{"process_virtual_memory_max_bytes",
                                     "Maximum amount of virtual memory available in bytes."};
constexpr series::Series kOpenFDs{"process_open_fds", "Number of open file descriptors."};
constexpr series::Series kMaxFDs{"process_max_fds", "Maximum number of open file descriptors."};
constexpr series::Series kStart{"process_start_time_seconds",
                                "Start time of the process since unix epoch in seconds."};

// The fields of /proc/<pid>/stat after the command name, which may itself
// hold blanks and parentheses; fields[0] is the state (field 3).
std::vector<std::string> StatFields(const std::string& path) {
  std::ifstream in(path);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The last parenthesis ends the name: for "7 (a) b) S 1" the fields are "S" and "1".
  auto close = all.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(all.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  return fields;
}

// A limit of /proc/<pid>/limits by its name: the soft value, -1 when
// unlimited, nullopt when missing.
std::optional<double> Limit(const std::string& path, std::string_view name) {
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with(name)) continue;
    std::istringstream rest(line.substr(name.size()));
    std::string soft;
    // After the name come the soft limit, the hard limit and the unit, so the first word is the
    // soft limit.
    rest >> soft;
    if (soft == "unlimited") return -1;
    try {
      return std::stod(soft);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<double> BootTime(const std::string& path) {
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    // The prefix with its blank is six characters long, so the number starts at offset 6.
    if (line.starts_with("btime ")) return std::stod(line.substr(6));
  }
  return std::nullopt;
}

}  // namespace

std::vector<prometheus::MetricFamily> ProcessCollector::Collect() const {
  std::vector<prometheus::MetricFamily> out;
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  auto stat = StatFields(self_ + "/stat");
  // Field n of the stat file is stat[n - 3].
  auto field = [&](int n) -> std::optional<double> {
    // Field 14 is stat[11], so at least 12 entries are needed. A short or empty list gives
    // nullopt.
    if (static_cast<int>(stat.size()) < n - 2) return std::nullopt;
    try {
      return std::stod(stat[n - 3]);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
  auto one = [&](const series::Series& s, std::optional<double> v,
                 prometheus::MetricType type = prometheus::MetricType::Gauge) {
    if (!v) return;
    FamilyBuilder f(s, type);
    f.Add({}, *v);
    f.AppendTo(out);
  };
  auto utime = field(14);
  auto stime = field(15);
  // Both halves are required, since a sum with one missing would look like a counter that went
  // backwards.
  if (utime && stime) {
    // The kernel counts in clock ticks: 1500 user and 500 system ticks at 100 per second make 20
    // seconds.
    one(kCPU, (*utime + *stime) / ticks, prometheus::MetricType::Counter);
  }
  if (auto v = field(23)) one(kVirtual, *v);
  // Field 24 is in pages, unlike field 23, which is already in bytes: 1000 pages of 4096 bytes
  // give 4096000.
  if (auto v = field(24)) one(kResident, *v * page);
  one(kVirtualMax, Limit(self_ + "/limits", "Max address space"));
  if (DIR* d = opendir((self_ + "/fd").c_str())) {
    double n = 0;
    while (dirent* e = readdir(d)) {
      // Skips the "." and ".." entries, which are not descriptors.
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
    // The listing's own descriptor does not count.
    one(kOpenFDs, self_ == "/proc/self" ? n - 1 : n);
  }
  one(kMaxFDs, Limit(self_ + "/limits", "Max open files"));
  auto boot = BootTime(stat_);
  // The start is given in ticks after boot: 220000 ticks at 100 per second put it 2200 seconds
  // after the boot time.
  if (auto start = field(22); start && boot) one(kStart, *boot + *start / ticks);
  return out;
}

}  // namespace steerd::metrics
