#include "support/fleet/scratch_node.h"

#include <fmt/core.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "ssh/shell.h"
#include "support/runtime/temp_dir.h"

namespace steerd::testing {
namespace fs = std::filesystem;
namespace {

Status WriteExecutable(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  out.close();
  if (!out) return Fail("write " + path);
  fs::permissions(path, fs::perms(0755));
  return {};
}

Status RunShell(const std::string& script) {
  const int rc = std::system(script.c_str());
  if (rc != 0) return Fail(fmt::format("{} failed with status {}", script, rc));
  return {};
}

// The unit's stand-in. Starting reads the environment file and INI the drill
// installed, as the unit hands them to the daemon, and runs the daemon
// detached; the metrics address a real node reserves is free-chosen here,
// where parallel tests share the network. The stand-in daemon keeps in its
// state directory what the real one keeps in its database, so stopping
// removes it the way the drill's teardown drops the database.
constexpr const char* kSystemctl = R"(#!/bin/sh
echo "$*" >> {dir}/systemctl.log
creds=/var/lib/vyr/private/credentials
case "$1 $2" in
"start vyr-drill.service")
  set -a; . "$creds/vyr-drill.env"; set +a
  # The node's cluster listens on its socket only here; the URLs keep the
  # drill's role, password and database and are only told where it is.
  VYR_DB="$VYR_DB&host={pgrun}"; VYR_DB_DIRECT="$VYR_DB_DIRECT&host={pgrun}"
  mkdir -p /run/credentials/vyr-drill.service /var/lib/vyr-drill/blobs
  cp "$creds/vyr-drill.ini" /run/credentials/vyr-drill.service/config.ini
  args=$(printf '%s' "$WORKLOAD_ARGS" | sed 's/127\.0\.0\.1:8091/127.0.0.1:0/')
  STATE_DIRECTORY=/var/lib/vyr-drill nohup "$WORKLOAD_EXE" $args \
    -access-key "$VYR_ACCESS_SIGNING_KEY" >>{dir}/drill.log 2>&1 </dev/null &
  echo $! > {dir}/drill.pid ;;
"stop vyr-drill.service")
  if [ -f {dir}/drill.pid ]; then
    pid=$(cat {dir}/drill.pid)
    kill "$pid" 2>/dev/null
    while kill -0 "$pid" 2>/dev/null; do sleep 0.05; done
    rm -f {dir}/drill.pid
  fi
  rm -rf /var/lib/vyr-drill/standin ;;
"start vyr-drill-purge.service")
  rm -rf /var/lib/vyr-drill/blobs/* ;;
esac
)";

}  // namespace

Result<std::unique_ptr<ScratchNode>> ScratchNode::Prepare(const SshFleet& fleet, size_t node) {
  auto n = std::unique_ptr<ScratchNode>(new ScratchNode(fleet, node));
  if (auto st = n->StartCluster(); !st) return Fail(st.error());
  if (auto st = n->InstallCommands(); !st) return Fail(st.error());
  return n;
}

Status ScratchNode::StartCluster() {
  char tmpl[] = "/tmp/steerd-scratch-pg-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return Fail("mkdtemp");
  root_ = tmpl;
  fs::permissions(root_, fs::perms(0755));
  // The private installation carries the stand-in of the vector extension.
  if (auto st = RunShell(
          fmt::format("'{}/scripts/pg-test' tree '{}' >/dev/null", STEERD_SOURCE_DIR, root_));
      !st)
    return st;
  bin_ = root_ + "/install/lib/postgresql/15/bin";
  fs::create_directories(root_ + "/data");
  fs::create_directories(root_ + "/run");
  const std::string as_pg = "runuser -u postgres -- ";
  if (auto st = RunShell(fmt::format(
          "chown postgres:postgres '{0}/data' '{0}/run' && {1}'{2}/initdb' -D '{0}/data' -U "
          "postgres -A peer -E UTF8 --locale=C.UTF-8 >'{0}/initdb.log' 2>&1",
          root_, as_pg, bin_));
      !st)
    return st;
  // Only the socket, and only by peer authentication: the node user root
  // is the superuser, as psql -U postgres on a provisioned node is.
  // Other roles, as the drilled daemon's, sign in with their password.
  std::ofstream(root_ + "/data/pg_hba.conf", std::ios::trunc)
      << "local all postgres peer map=node\nlocal all all scram-sha-256\n";
  std::ofstream(root_ + "/data/pg_ident.conf", std::ios::trunc)
      << "node root postgres\nnode postgres postgres\n";
  std::ofstream(root_ + "/data/postgresql.conf", std::ios::app)
      << "listen_addresses = ''\nunix_socket_directories = '" << root_
      << "/run'\nfsync = off\nsynchronous_commit = off\nfull_page_writes = off\n";
  return RunShell(
      fmt::format("{0}'{1}/pg_ctl' -D '{2}/data' -l '{2}/run/server.log' -w -t 60 "
                  "start >/dev/null",
                  as_pg, bin_, root_));
}

Status ScratchNode::InstallCommands() {
  const std::string dir = fleet_.node(node_).dir;
  if (auto st = WriteExecutable(
          dir + "/bin/psql",
          fmt::format("#!/bin/sh\nexec /usr/bin/psql -h '{}/run' -p 5432 \"$@\"\n", root_));
      !st)
    return st;
  std::string systemctl = kSystemctl;
  for (size_t at; (at = systemctl.find("{dir}")) != std::string::npos;)
    systemctl.replace(at, 5, dir);
  for (size_t at; (at = systemctl.find("{pgrun}")) != std::string::npos;)
    systemctl.replace(at, 7, root_ + "/run");
  return WriteExecutable(dir + "/bin/systemctl", systemctl);
}

ScratchNode::~ScratchNode() {
  const std::string pid_file = fleet_.node(node_).dir + "/drill.pid";
  if (const std::string pid = ReadWholeFile(pid_file); !pid.empty())
    ::kill(std::atoi(pid.c_str()), SIGKILL);
  if (!bin_.empty()) {
    (void)RunShell(
        fmt::format("runuser -u postgres -- '{}/pg_ctl' -D '{}/data' -m immediate stop "
                    ">/dev/null 2>&1",
                    bin_, root_));
  }
  std::error_code ec;
  if (!root_.empty()) fs::remove_all(root_, ec);
}

Result<std::string> ScratchNode::SQL(const std::string& sql) const {
  return fleet_.Inside(node_, fmt::format("PATH={}/bin:$PATH psql -U postgres -At -c {}",
                                          fleet_.node(node_).dir, ssh::ShellQuote(sql)));
}

std::string ScratchNode::DaemonLog() const {
  return ReadWholeFile(fleet_.node(node_).dir + "/drill.log");
}

bool ScratchNode::DaemonRunning() const {
  const std::string pid = ReadWholeFile(fleet_.node(node_).dir + "/drill.pid");
  return !pid.empty() && ::kill(std::atoi(pid.c_str()), 0) == 0;
}

}  // namespace steerd::testing
