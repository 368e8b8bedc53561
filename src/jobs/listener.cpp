#include "jobs/listener.h"

#include <libpq-fe.h>
#include <poll.h>

#include <chrono>
#include <string>

#include "jobs/sql.h"

namespace steerd::jobs {
namespace {

constexpr int kSliceMillis = 50;

std::string PgError(PGconn* conn) {
  std::string s = conn ? PQerrorMessage(conn) : "out of memory";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

Listener::Listener(std::string dsn, OnInsert on_insert, Warn warn)
    : dsn_(std::move(dsn)), on_insert_(std::move(on_insert)), warn_(std::move(warn)) {}

Listener::~Listener() { Stop(); }

void Listener::Start() {
  thread_ = std::thread([this] { Run(); });
}

void Listener::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void Listener::Run() {
  auto pause = std::chrono::milliseconds(500);
  while (!stop_) {
    // A bounded connect, so a stop never waits long for an unreachable server.
    const char* keys[] = {"dbname", "connect_timeout", nullptr};
    const char* values[] = {dsn_.c_str(), "5", nullptr};
    PGconn* conn = PQconnectdbParams(keys, values, 1);
    bool ok = conn != nullptr && PQstatus(conn) == CONNECTION_OK;
    if (ok) {
      std::string sql = "LISTEN " + std::string(kInsertChannel);
      PGresult* r = PQexec(conn, sql.c_str());
      ok = PQresultStatus(r) == PGRES_COMMAND_OK;
      PQclear(r);
    }
    if (!ok) {
      warn_("job insert listener cannot listen", PgError(conn));
      if (conn) PQfinish(conn);
      for (auto waited = std::chrono::milliseconds(0); waited < pause && !stop_;
           waited += std::chrono::milliseconds(kSliceMillis)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kSliceMillis));
      }
      pause = std::min<std::chrono::milliseconds>(pause * 2, std::chrono::seconds(30));
      continue;
    }
    pause = std::chrono::milliseconds(500);
    listening_ = true;
    // The fetchers may have missed inserts while nobody listened.
    on_insert_("");
    while (!stop_) {
      pollfd p{PQsocket(conn), POLLIN, 0};
      int n = poll(&p, 1, kSliceMillis);
      if (n < 0 && errno != EINTR) break;
      if (n <= 0) continue;
      if (!PQconsumeInput(conn)) break;
      while (PGnotify* note = PQnotifies(conn)) {
        std::string queue = note->extra ? note->extra : "";
        PQfreemem(note);
        on_insert_(queue);
      }
    }
    listening_ = false;
    if (!stop_) warn_("job insert listener lost its connection", PgError(conn));
    PQfinish(conn);
  }
}

}  // namespace steerd::jobs
