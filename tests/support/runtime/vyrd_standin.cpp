// A stand-in for the tenant daemon, for tests of the workload runtime and of
// restore drills. It answers the contacts those rely on and nothing more:
//
//   vyrd-standin [-listen ADDR] [-metrics-listen ADDR] [--config PATH]
//   vyrd-standin [--addr ADDR] [--metrics-addr ADDR] [--config PATH]
//       (the second form stands in for the MCP gateway)
//       Serves GET /healthz and /livez (what the edge probes) on ADDR and GET
//       /metrics on the metrics address,
//       reports itself ready to systemd and keeps the watchdog alive.
//       GET /standin/dump on ADDR answers its arguments, environment and the
//       text of the configuration file as JSON.
//   With -fixtures DIR it also serves the read API from JSON fixtures: a GET
//       of /v1/P answers DIR/v1/P.json (application/json), else the bytes of
//       DIR/v1/P (application/octet-stream), else 404.
//       With "limit" in the query, a fixture whose answer is a list or holds
//       one under "items" is cut to that page ("offset" honoured unless
//       STANDIN_IGNORE_OFFSET=1). With -access-key HEX the read API wants a
//       bearer HS256 token signed with that key and not expired, else 401.
//   The admin API (backup, restore, erasure ledger and replay; see
//       standin_admin.h) keeps its data in the fixture directory, or without
//       one in the workload's state directory, whose v1/ tree the read API
//       then serves. Its service tokens are checked with the -access-key, or
//       else with VYR_ACCESS_SIGNING_KEY as the runner passes it. With
//       VYR_DB_DIRECT or VYR_DB it keeps the import tables in that database.
//   vyrd-standin seed -base-url URL [-force] [-scale NAME]
//       Exits with STANDIN_SEED_EXIT (0 when unset) after printing what it
//       was asked. With STANDIN_SEED_MARK=1 it first records the run as a row
//       of the table standin_seed in its database (VYR_DB_DIRECT or VYR_DB).
//
// Flags take "-name value", "--name value" or "-name=value". Switches in the
// environment make it misbehave for failure tests:
//   STANDIN_EXIT_AT_START=N   exit with N before binding or reporting ready
//   STANDIN_NO_READY=1        serve but never report ready
//   STANDIN_STOP_DELAY_MS=N   take N milliseconds to stop once told to
//   STANDIN_BACKUP_DELAY_MS=N take N milliseconds before answering a backup

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crypto/encoding.h"
#include "crypto/hmac.h"
#include "dbx/conn.h"
#include "http/server.h"
#include "httpclient/form.h"
#include "support/runtime/standin_admin.h"

extern char** environ;

namespace {

struct Flags {
  std::string command;  // empty for serving, "seed"
  std::map<std::string, std::string> values;
  std::vector<std::string> bools;
  std::string error;
};

Flags ParseFlags(int argc, char** argv) {
  // "addr" and "metrics-addr" are the gateway's names for the two addresses.
  static const std::vector<std::string> kValued = {"listen",       "metrics-listen", "addr",
                                                   "metrics-addr", "config",         "base-url",
                                                   "scale",        "fixtures",       "access-key"};
  Flags f;
  int i = 1;
  if (i < argc && argv[i][0] != '-') f.command = argv[i++];
  for (; i < argc; i++) {
    std::string a = argv[i];
    if (!a.starts_with("-")) {
      f.error = "unexpected argument " + a;
      break;
    }
    a.erase(0, a.starts_with("--") ? 2 : 1);
    std::string value;
    bool has_value = false;
    if (auto eq = a.find('='); eq != std::string::npos) {
      value = a.substr(eq + 1);
      a.resize(eq);
      has_value = true;
    }
    if (std::find(kValued.begin(), kValued.end(), a) != kValued.end()) {
      if (!has_value) {
        if (i + 1 >= argc) {
          f.error = "flag needs a value: -" + a;
          break;
        }
        value = argv[++i];
      }
      f.values[a] = value;
    } else {
      f.bools.push_back(a);
    }
  }
  return f;
}

// Sends one state line to the service manager, when there is one.
void Notify(const std::string& state) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (path == nullptr || path[0] == '\0') return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const size_t len = std::strlen(path);
  if (len >= sizeof addr.sun_path) return;
  std::memcpy(addr.sun_path, path, len);
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';  // abstract namespace
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  ::sendto(fd, state.data(), state.size(), 0, reinterpret_cast<sockaddr*>(&addr),
           static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len));
  ::close(fd);
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Dump(int argc, char** argv, const Flags& flags) {
  nlohmann::ordered_json j;
  j["args"] = std::vector<std::string>(argv + 1, argv + argc);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; e++) env.emplace_back(*e);
  j["env"] = env;
  auto config = flags.values.find("config");
  j["config_path"] = config == flags.values.end() ? "" : config->second;
  j["ini"] = config == flags.values.end() ? "" : Slurp(config->second);
  return j.dump();
}

int Seed(const Flags& flags) {
  if (const char* mark = std::getenv("STANDIN_SEED_MARK"); mark && std::string(mark) == "1") {
    const char* db = std::getenv("VYR_DB_DIRECT");
    if (db == nullptr) db = std::getenv("VYR_DB");
    const auto ctx = steerd::Context::Background();
    auto conn = steerd::dbx::Conn::Connect(ctx, db ? db : "");
    steerd::Status marked = conn ? steerd::Status{} : steerd::Status(std::unexpected(conn.error()));
    for (const char* sql : {"CREATE TABLE IF NOT EXISTS standin_seed (at TIMESTAMPTZ NOT NULL)",
                            "INSERT INTO standin_seed VALUES (now())"}) {
      if (!marked) break;
      if (auto r = (*conn)->ExecContext(ctx, sql); !r) marked = std::unexpected(r.error());
    }
    if (!marked) {
      std::fprintf(stderr, "vyrd-standin: seed mark: %s\n", marked.error().Message().c_str());
      return 1;
    }
  }
  std::printf("seed base-url=%s scale=%s force=%d\n",
              flags.values.count("base-url") ? flags.values.at("base-url").c_str() : "",
              flags.values.count("scale") ? flags.values.at("scale").c_str() : "",
              std::find(flags.bools.begin(), flags.bools.end(), "force") != flags.bools.end());
  const char* code = std::getenv("STANDIN_SEED_EXIT");
  return code ? std::atoi(code) : 0;
}

// Whether the request carries a bearer token signed with the key that has
// not expired.
bool Authorized(const steerd::http::Request& r, const std::string& key) {
  std::string_view auth = r.headers.Get("Authorization");
  if (!auth.starts_with("Bearer ")) return false;
  auth.remove_prefix(7);
  const size_t dot1 = auth.find('.');
  const size_t dot2 = auth.rfind('.');
  if (dot1 == std::string_view::npos || dot1 == dot2) return false;
  auto mac = steerd::crypto::Base64UrlDecode(auth.substr(dot2 + 1));
  if (!mac || !steerd::crypto::ConstantTimeEqual(
                  *mac, steerd::crypto::HmacSha256(key, auth.substr(0, dot2))))
    return false;
  auto payload = steerd::crypto::Base64UrlDecode(auth.substr(dot1 + 1, dot2 - dot1 - 1));
  if (!payload) return false;
  auto claims = nlohmann::json::parse(*payload, nullptr, false);
  if (!claims.is_object() || !claims.contains("exp") || !claims["exp"].is_number()) return false;
  return claims["exp"].get<int64_t>() > std::time(nullptr);
}

// The page of a list-shaped answer that limit and offset ask for.
std::string Page(const std::string& body, const std::string& raw_query) {
  auto query = steerd::httpclient::ParseQueryLenient(raw_query);
  const std::string limit = steerd::httpclient::FirstValue(query, "limit");
  if (limit.empty()) return body;
  auto v = nlohmann::json::parse(body, nullptr, false);
  nlohmann::json* list = v.is_array() ? &v : nullptr;
  if (v.is_object() && v.contains("items") && v["items"].is_array()) list = &v["items"];
  if (list == nullptr) return body;
  size_t offset =
      std::strtoul(steerd::httpclient::FirstValue(query, "offset").c_str(), nullptr, 10);
  if (std::getenv("STANDIN_IGNORE_OFFSET") != nullptr) offset = 0;
  const size_t n = std::strtoul(limit.c_str(), nullptr, 10);
  nlohmann::json page = nlohmann::json::array();
  for (size_t i = offset; i < list->size() && i < offset + n; i++) page.push_back((*list)[i]);
  *list = std::move(page);
  return v.dump();
}

bool IsFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void ServeFixture(steerd::http::ResponseWriter& w, const steerd::http::Request& r,
                  const std::string& dir, const std::string& key) {
  if (!key.empty() && !Authorized(r, key)) {
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(401);
    (void)w.Write("{\"code\":\"unauthorized\"}");
    return;
  }
  const std::string base = dir + r.path;
  if (IsFile(base + ".json")) {
    w.Header().Set("Content-Type", "application/json");
    (void)w.Write(Page(Slurp(base + ".json"), r.raw_query));
  } else if (IsFile(base)) {
    w.Header().Set("Content-Type", "application/octet-stream");
    (void)w.Write(Slurp(base));
  } else {
    w.WriteHeader(404);
  }
}

std::atomic<bool> g_stop{false};
void OnSignal(int) { g_stop = true; }

}  // namespace

int main(int argc, char** argv) {
  Flags flags = ParseFlags(argc, argv);
  if (!flags.error.empty()) {
    std::fprintf(stderr, "vyrd-standin: %s\n", flags.error.c_str());
    return 2;
  }
  if (flags.command == "seed") return Seed(flags);
  if (!flags.command.empty()) {
    std::fprintf(stderr, "vyrd-standin: unknown command %s\n", flags.command.c_str());
    return 2;
  }
  if (const char* code = std::getenv("STANDIN_EXIT_AT_START")) {
    std::fprintf(stderr, "vyrd-standin: failing at start as asked\n");
    return std::atoi(code);
  }

  const std::string dump = Dump(argc, argv, flags);
  std::string fixtures = flags.values.count("fixtures") ? flags.values.at("fixtures") : "";
  if (const char* state = std::getenv("STATE_DIRECTORY"); fixtures.empty() && state != nullptr) {
    const std::string first(state, std::strcspn(state, ":"));
    if (!first.empty()) fixtures = first + "/standin";
  }
  std::string admin_key = flags.values.count("access-key") ? flags.values.at("access-key") : "";
  if (const char* key = std::getenv("VYR_ACCESS_SIGNING_KEY");
      admin_key.empty() && key != nullptr) {
    admin_key = key;
  }
  std::unique_ptr<steerd::standin::Admin> admin;
  if (!fixtures.empty()) {
    // The runner's direct connection reaches the server even where the
    // application's host name is only meant for pooled access.
    const char* db = std::getenv("VYR_DB_DIRECT");
    if (db == nullptr) db = std::getenv("VYR_DB");
    admin = std::make_unique<steerd::standin::Admin>(fixtures, admin_key, db ? db : "");
    if (auto s = admin->Migrate(); !s) {
      std::fprintf(stderr, "vyrd-standin: %s\n", s.error().Message().c_str());
    }
  }
  std::string access_key;
  if (flags.values.count("access-key")) {
    auto key = steerd::crypto::HexDecode(flags.values.at("access-key"));
    if (!key) {
      std::fprintf(stderr, "vyrd-standin: -access-key: %s\n", key.error().Message().c_str());
      return 2;
    }
    access_key = *key;
  }
  using steerd::http::Request;
  using steerd::http::ResponseWriter;
  steerd::http::ServerOptions options;
  options.workers = 4;
  steerd::http::Server api(
      [&dump, &fixtures, &access_key, &admin](ResponseWriter& w, Request& r) {
        if (r.path == "/healthz" || r.path == "/livez") {
          w.Header().Set("Content-Type", "application/json");
          (void)w.Write("{\"status\":\"ok\"}\n");
        } else if (r.path == "/standin/dump") {
          w.Header().Set("Content-Type", "application/json");
          (void)w.Write(dump);
        } else if (admin && admin->Serve(w, r)) {
        } else if (!fixtures.empty() && r.method == "GET" && r.path.starts_with("/v1/") &&
                   r.path.find("..") == std::string::npos) {
          ServeFixture(w, r, fixtures, access_key);
        } else {
          w.WriteHeader(404);
        }
      },
      options);
  steerd::http::Server metrics(
      [](ResponseWriter& w, Request& r) {
        if (r.path != "/metrics") return w.WriteHeader(404);
        w.Header().Set("Content-Type", "text/plain; version=0.0.4");
        (void)w.Write("vyrd_up 1\n");
      },
      options);

  // The gateway's flag names serve a stand-in MCP gateway from the same
  // program.
  auto value = [&](const char* name, const char* alias) -> std::optional<std::string> {
    if (flags.values.count(name)) return flags.values.at(name);
    if (flags.values.count(alias)) return flags.values.at(alias);
    return std::nullopt;
  };
  const std::string listen = value("listen", "addr").value_or("127.0.0.1:0");
  if (auto s = api.Listen(listen); !s) {
    std::fprintf(stderr, "vyrd-standin: %s\n", s.error().Message().c_str());
    return 1;
  }
  if (auto metrics_listen = value("metrics-listen", "metrics-addr")) {
    if (auto s = metrics.Listen(*metrics_listen); !s) {
      std::fprintf(stderr, "vyrd-standin: %s\n", s.error().Message().c_str());
      return 1;
    }
    metrics.Start();
  }
  api.Start();
  std::fprintf(stderr, "vyrd-standin: serving on %s\n", api.Addresses().front().c_str());

  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);

  if (std::getenv("STANDIN_NO_READY") == nullptr) Notify("READY=1");
  std::chrono::microseconds watchdog{0};
  if (const char* usec = std::getenv("WATCHDOG_USEC"))
    watchdog = std::chrono::microseconds(std::atoll(usec));
  auto next_ping = std::chrono::steady_clock::now();
  while (!g_stop) {
    if (watchdog.count() > 0 && std::chrono::steady_clock::now() >= next_ping) {
      Notify("WATCHDOG=1");
      next_ping = std::chrono::steady_clock::now() + watchdog / 2;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  Notify("STOPPING=1");
  if (const char* ms = std::getenv("STANDIN_STOP_DELAY_MS")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoll(ms)));
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  (void)api.Shutdown(deadline);
  (void)metrics.Shutdown(deadline);
  return 0;
}
