#include "support/runtime/user_manager.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "runtime/systemd/command.h"
#include "support/runtime/port_block.h"

extern char** environ;

namespace steerd::testing {
namespace fs = std::filesystem;

namespace {

// systemctl against the manager whose runtime directory is given, else the
// one this process's XDG_RUNTIME_DIR names (the last one started).
Result<std::string> Systemctl(std::vector<std::string> args, const std::string& run_dir = {}) {
  runtime::systemd::ExecCommander exec;
  auto cmd = runtime::systemd::SystemdCommand("user", "systemctl", std::move(args));
  if (!run_dir.empty()) {
    cmd.env =
        runtime::systemd::MergeEnv(runtime::systemd::ProcessEnv(), {"XDG_RUNTIME_DIR=" + run_dir});
  }
  return exec.Run(Context::WithTimeout(Context::Background(), std::chrono::seconds(30)), cmd);
}

}  // namespace

Result<std::unique_ptr<UserManager>> UserManager::Start(std::string base) {
  if (base.empty()) {
    const char* env = std::getenv("STEERD_TEST_SYSTEMD_ROOT");
    base = env && *env ? env : "/var/lib/steerd-test";
  }
  // The base goes with the last manager of the host that leaves it empty,
  // perhaps between this one making it and making its directory there: then
  // it is made again.
  std::string tmpl;
  for (int attempt = 0;; ++attempt) {
    std::error_code ec;
    fs::create_directories(base, ec);
    if (ec) return Fail("create " + base + ": " + ec.message());
    tmpl = base + "/um-XXXXXX";
    if (::mkdtemp(tmpl.data()) != nullptr) break;
    if (errno != ENOENT || attempt == 2) return Fail("mkdtemp " + tmpl);
  }
  // Units run as other users in the system scope; the tree must be
  // traversable like any host directory.
  ::chmod(tmpl.c_str(), 0755);

  std::unique_ptr<UserManager> m(new UserManager());
  m->dir_ = tmpl;
  m->base_ = base;
  const std::string script =
      std::string(STEERD_SOURCE_DIR) + "/tests/support/runtime/user-manager.sh";
  const std::string log = m->dir_ + "/manager.log";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> argv = {const_cast<char*>(script.c_str()), m->dir_.data(), nullptr};
  const int rc = ::posix_spawn(&m->pid_, script.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Fail("start " + script + ": " + std::strerror(rc));

  ::setenv("XDG_RUNTIME_DIR", (m->dir_ + "/run").c_str(), 1);
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  if (auto s = m->WaitReady(); !s) return Fail(s.error());
  return m;
}

Status UserManager::WaitReady() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  Result<std::string> last = Fail("not tried");
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return Fail("user manager exited: " + Log());
    }
    if (fs::exists(dir_ + "/run/systemd/private")) {
      last = Systemctl({"is-system-running"});
      // "starting" and "degraded" answer non-zero yet show a manager that
      // takes commands; only the state text matters here.
      if (last || last.error().Message().find("running") != std::string::npos ||
          last.error().Message().find("degraded") != std::string::npos) {
        return {};
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return Fail("user manager not ready: " + (last ? *last : last.error().Message()) + "\n" + Log());
}

void UserManager::Stop() {
  if (pid_ <= 0) return;
  // A unit's private /tmp goes when the unit stops, removed on a thread of
  // the manager: one stopped by the manager's own exit may lose that thread
  // halfway and leave its directory below /tmp. Stopped first, the units'
  // directories go while the manager still runs.
  (void)Systemctl({"stop", "*.service"}, dir_ + "/run");
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  pid_ = -1;
}

UserManager::~UserManager() {
  Stop();
  std::error_code ec;
  fs::remove_all(dir_, ec);
  // Only while no other manager's directory is in it.
  fs::remove(base_, ec);
}

Result<std::string> UserManager::Install(const std::string& program) {
  fs::create_directories(dir_ + "/bin");
  const std::string target = dir_ + "/bin/" + fs::path(program).filename().string();
  std::error_code ec;
  fs::copy_file(program, target, fs::copy_options::overwrite_existing, ec);
  if (ec) return Fail("copy " + program + ": " + ec.message());
  return target;
}

Status UserManager::InstallUnit(std::string_view name, std::string_view body) {
  fs::create_directories(unit_dir());
  std::ofstream(unit_dir() + "/" + std::string(name)) << body;
  auto r = Systemctl({"daemon-reload"});
  if (!r) return Fail(r.error());
  return {};
}

std::string UserManager::credentials_dir() const {
  return state_base() + "/" + UnitPrefix() + "-credentials";
}

std::string UserManager::Log() const {
  std::ifstream in(dir_ + "/manager.log");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string UnitPrefix() {
  return "vyrt" + std::to_string((PortBlock() - kFirstBlockPort) / kPortBlockSize);
}

}  // namespace steerd::testing
