#include "jobs/owner.h"

#include <fmt/core.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <vector>

namespace steerd::jobs {
namespace {

std::string HostName() {
  char buf[256] = {};
  if (gethostname(buf, sizeof(buf) - 1) != 0) return "localhost";
  return buf;
}

std::string BootID() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(in, id);
  return id;
}

uint64_t PidNamespace() {
  struct stat st {};
  if (::stat("/proc/self/ns/pid", &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_ino);
}

template <typename T>
bool ParseNumber(std::string_view s, T& out) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

std::string Owner::Text() const {
  std::string out = fmt::format("{}/{}/{}", host, pid, instance);
  if (!boot_id.empty() && pid_ns != 0 && start_ticks != 0) {
    out += fmt::format("/{}/{}/{}", boot_id, pid_ns, start_ticks);
  }
  return out;
}

std::optional<Owner> Owner::Parse(std::string_view text) {
  // Fields are taken from the right: a host name never holds a slash, but
  // the split does not have to rely on it.
  std::vector<std::string_view> fields;
  while (fields.size() < 5) {
    const size_t slash = text.rfind('/');
    if (slash == std::string_view::npos) break;
    fields.insert(fields.begin(), text.substr(slash + 1));
    text = text.substr(0, slash);
  }
  fields.insert(fields.begin(), text);
  Owner o;
  if (fields.size() == 6) {
    if (!ParseNumber(fields[4], o.pid_ns) || !ParseNumber(fields[5], o.start_ticks) ||
        fields[3].empty()) {
      return std::nullopt;
    }
    o.boot_id = std::string(fields[3]);
  } else if (fields.size() != 3) {
    return std::nullopt;
  }
  if (!ParseNumber(fields[1], o.pid) || o.pid <= 0) return std::nullopt;
  o.host = std::string(fields[0]);
  o.instance = std::string(fields[2]);
  return o;
}

Owner ThisProcess(std::string instance) {
  Owner o;
  o.host = HostName();
  o.pid = ::getpid();
  o.instance = std::move(instance);
  o.boot_id = BootID();
  o.pid_ns = PidNamespace();
  if (auto st = ReadProcStat(o.pid)) o.start_ticks = st->start_ticks;
  return o;
}

std::optional<ProcStat> ReadProcStat(int64_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  if (!in) return std::nullopt;
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  // The command name may hold blanks and parentheses; the fields after it
  // start past its last ")".
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string_view> fields;
  std::string_view rest = std::string_view(stat).substr(close + 1);
  while (!rest.empty()) {
    const size_t begin = rest.find_first_not_of(' ');
    if (begin == std::string_view::npos) break;
    rest.remove_prefix(begin);
    const size_t end = rest.find(' ');
    fields.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  // fields[0] is the state (field 3 of the file), fields[19] the start
  // time (field 22).
  ProcStat out;
  if (fields.size() < 20 || fields[0].size() != 1 || !ParseNumber(fields[19], out.start_ticks)) {
    return std::nullopt;
  }
  out.state = fields[0][0];
  return out;
}

bool OwnerGone(const Owner& owner, const Owner& self) {
  if (owner.boot_id.empty() || owner.pid_ns == 0 || owner.start_ticks == 0) return false;
  if (owner.host != self.host || owner.boot_id != self.boot_id || owner.pid_ns != self.pid_ns) {
    return false;
  }
  if (owner.pid == self.pid && owner.start_ticks == self.start_ticks) return false;
  if (::kill(static_cast<pid_t>(owner.pid), 0) != 0 && errno == ESRCH) return true;
  auto st = ReadProcStat(owner.pid);
  if (!st) return false;  // there, but not to be looked at: it may be the owner
  // A zombie has ended; a process started at another time holds a reused pid.
  return st->state == 'Z' || st->state == 'X' || st->start_ticks != owner.start_ticks;
}

}  // namespace steerd::jobs
