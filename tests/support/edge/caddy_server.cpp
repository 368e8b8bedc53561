/*
 * Runs a real caddy process in a private temporary directory and drives it through its admin API,
 * and also edits configuration documents for it. Start forks the server, polls the admin socket
 * until it answers, then has the storage clean done before it returns. Load posts a whole
 * document, and the log file serves both as error detail and as the signal that the clean has
 * finished. The process id is positive only while there is a child to stop, which the destructor
 * relies on.
 */
#include "support/edge/caddy_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "httpclient/client.h"

namespace steerd::edge::testing {
namespace {

// Walks the whole document, since handler lists can nest inside other handlers' routes. The
// filtering comes before the descent, so removed handlers are not visited.
void StripMissing(nlohmann::json& v) {
  if (v.is_object()) {
    if (auto it = v.find("handle"); it != v.end() && it->is_array()) {
      auto& list = *it;
      list.erase(std::remove_if(list.begin(), list.end(),
                                [](const nlohmann::json& h) {
                                  return h.is_object() && h.value("handler", "") == "rate_limit";
                                }),
                 list.end());
    }
    // Only the challenge settings go; the issuer itself stays in the document.
    if (v.value("module", "") == "acme") v.erase("challenges");
    for (auto& [k, child] : v.items()) StripMissing(child);
  } else if (v.is_array()) {
    for (auto& child : v) StripMissing(child);
  }
}

// The connection goes to the unix socket, so the "admin" host in the request URLs is never looked
// up.
httpclient::Client Admin(const std::string& socket) {
  httpclient::Options o;
  o.unix_socket = socket;
  o.timeout = std::chrono::seconds(20);
  return httpclient::Client(o);
}

}  // namespace

std::string WithoutMissingModules(const std::string& document) {
  auto doc = nlohmann::json::parse(document);
  StripMissing(doc);
  return doc.dump();
}

std::string WithoutClientBounds(const std::string& document) {
  auto doc = nlohmann::json::parse(document);
  auto& servers = doc["apps"]["http"]["servers"];
  for (auto it = servers.begin(); it != servers.end();) {
    if (it.key() != "edge") {
      // erase returns the next entry, so the iterator advances by hand only for the server that is
      // kept.
      it = servers.erase(it);
      continue;
    }
    for (const char* bound : {"read_header_timeout", "read_timeout", "idle_timeout"}) {
      // Erasing a key that is absent does nothing, so a document that lacks some of the bounds is
      // fine.
      it->erase(bound);
    }
    ++it;
  }
  return doc.dump();
}

CaddyServer::CaddyServer() {
  char tmpl[] = "/tmp/steerd-edge-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) std::abort();
  dir_ = tmpl;
}

CaddyServer::~CaddyServer() {
  // Asks the server to end and waits up to 100 times 50 ms, about 5 seconds, before killing it.
  // Either way the child is reaped before its directory is removed.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // The error_code form reports failure without throwing, which a destructor must not do.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

Status CaddyServer::Start(const std::string& bootstrap) {
  std::string config = dir_ + "/bootstrap.json";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // child opens it.
  std::ofstream(config) << bootstrap;
  std::string log = dir_ + "/caddy.log";
  // Its home and data directories are ours, so nothing outside the private
  // directory is read or written.
  std::vector<std::string> env_text = {"HOME=" + dir_, "XDG_DATA_HOME=" + dir_ + "/data",
                                       "XDG_CONFIG_HOME=" + dir_ + "/config",
                                       "PATH=/usr/bin:/bin:/usr/sbin:/sbin"};
  std::vector<std::string> argv_text = {"caddy", "run", "--config", config};
  // These arrays point into the strings above, which must outlive them, and end in the null
  // pointer execve requires. They are built before the fork, so the child has nothing left to
  // allocate.
  std::vector<char*> envp, argv;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ < 0) return Fail("fork failed");
  if (pid_ == 0) {
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    // execve returns only when it fails, so the loop moves on to the next path. With no binary
    // found the child exits with 127.
    for (const char* bin : {"/usr/bin/caddy", "/usr/sbin/caddy", "/usr/local/bin/caddy"}) {
      ::execve(bin, argv.data(), envp.data());
    }
    ::_exit(127);
  }
  auto admin = Admin(AdminSocket());
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child is already reaped; clearing the id keeps the destructor from signalling a
      // process that is no longer ours.
      pid_ = -1;
      // The exit code sits in the second byte of the wait status: exit 127 arrives as 32512, and
      // shifted by 8 it is 127 again.
      return Fail("the edge server ended at start (exit " + std::to_string(status >> 8) +
                  "; is the caddy package installed?): " + Log());
    }
    httpclient::Request req{"GET", "http://admin/config/", {}, ""};
    req.headers.Set("Host", "");
    auto r = admin.Do(Context::Background(), req);
    // A refused connection or another status just means not ready yet, and is tried again until
    // the 20 seconds are over.
    if (r && r->status == 200) return CleanStorageFirst(bootstrap);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return Fail("the edge server's admin API did not answer: " + Log());
}

Status CaddyServer::CleanStorageFirst(const std::string& bootstrap) {
  // The server cleans its certificate storage once per process, when its TLS
  // app first starts, beside the first issuance. A certificate still being
  // written then has an empty key, is deleted, and is issued again only a
  // minute later: longer than any test waits. A TLS app with nothing to issue
  // takes that clean here, and the bootstrap document is back before the test
  // loads its own.
  auto doc = nlohmann::json::parse(bootstrap);
  // A bootstrap document that already has a TLS app keeps it as it is.
  if (!doc["apps"].contains("tls")) doc["apps"]["tls"] = nlohmann::json::object();
  if (auto s = Load(doc.dump()); !s) return Wrap(s.error(), "start the TLS app");
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The log is read afresh in each round, as this line is how the end of the clean is noticed.
  while (Log().find("finished cleaning storage units") == std::string::npos) {
    if (std::chrono::steady_clock::now() >= until) {
      return Fail("the edge server did not clean its storage: " + Log());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return Load(bootstrap);
}

Status CaddyServer::Load(const std::string& document) {
  httpclient::Request req{"POST", "http://admin/load", {}, document};
  req.headers.Add("Content-Type", "application/json");
  // The admin API on a unix socket accepts only requests without a host.
  req.headers.Set("Host", "");
  auto r = Admin(AdminSocket()).Do(Context::Background(), req);
  if (!r) return Fail(r.error());
  // Any status outside 2xx is a failure, and the response body goes into the error because it says
  // why the document was refused.
  if (r->status < 200 || r->status > 299) {
    return Fail("load: status " + std::to_string(r->status) + ": " + r->body);
  }
  return {};
}

// Reads the file from the start on each call; before the server has created it the result is
// empty.
std::string CaddyServer::Log() const {
  std::ifstream in(dir_ + "/caddy.log");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace steerd::edge::testing
