/*
 * Answers four admin routes on an in-process HTTP server, with replies a test sets beforehand.
 * Server calls enter at Handle, which matches the route, checks the service token and then answers
 * from the state the setters left; restore and replay bodies go on through Receive into lists the
 * test can read back. The test's thread and the handlers share that state under mu_, while the
 * request counters are atomics. For a hold, call HoldNext before the request is sent, then
 * WaitHeld, then Release.
 */
#include "support/backup/fake_tenant.h"

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>

#include "support/backup/service_token.h"

namespace steerd::backuptest {

using Json = nlohmann::json;

// The callback captures this, so the server may start only once the members Handle uses are built,
// which holds in the constructor body. A failed Listen throws, so no half-started object exists.
FakeTenant::FakeTenant(std::string key_hex, const std::string& listen) : key_(std::move(key_hex)) {
  server_ = std::make_unique<http::Server>(
      [this](http::ResponseWriter& w, http::Request& r) { Handle(w, r); });
  auto s = server_->Listen(listen);
  if (!s) throw std::runtime_error(s.error().Message());
  server_->Start();
  // Read after Listen because a listen port of 0 is replaced by a real one only when the socket is
  // bound.
  endpoint_ = server_->Addresses().at(0);
}

FakeTenant::~FakeTenant() {
  // Wakes a handler still parked in Handle; otherwise Shutdown would find that request unfinished.
  Release();
  (void)server_->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(2));
}

void FakeTenant::ServeArchive(std::string path, std::string content_type) {
  std::lock_guard lock(mu_);
  archive_path_ = std::move(path);
  content_type_ = std::move(content_type);
  // Status 200 is what makes Handle stream the file rather than send body_. The path is only
  // stored here; the file is opened by each request.
  status_ = 200;
}

void FakeTenant::ServeProblem(int status, std::string body, std::string content_type) {
  std::lock_guard lock(mu_);
  status_ = status;
  body_ = std::move(body);
  content_type_ = std::move(content_type);
}

void FakeTenant::HoldNext() {
  std::lock_guard lock(mu_);
  hold_next_ = true;
  // Clears an earlier Release, which would otherwise let the next held request straight through.
  released_ = false;
}

void FakeTenant::WaitHeld() {
  std::unique_lock lock(mu_);
  // The predicate also covers a request that was parked before this call. holding_ drops again
  // once the handler resumes, so wait here before calling Release.
  cv_.wait(lock, [&] { return holding_; });
}

void FakeTenant::Release() {
  std::lock_guard lock(mu_);
  released_ = true;
  cv_.notify_all();
}

void FakeTenant::ServeLedger(std::string body, int status) {
  std::lock_guard lock(mu_);
  ledger_ = std::move(body);
  ledger_status_ = status;
}

void FakeTenant::AnswerRestore(int status, std::string body) {
  std::lock_guard lock(mu_);
  restore_status_ = status;
  restore_answer_ = std::move(body);
}

void FakeTenant::AnswerReplay(int status, std::string body) {
  std::lock_guard lock(mu_);
  replay_status_ = status;
  replay_answer_ = std::move(body);
}

std::vector<std::string> FakeTenant::restored() const {
  std::lock_guard lock(mu_);
  return restored_;
}

std::vector<std::string> FakeTenant::replayed() const {
  std::lock_guard lock(mu_);
  return replayed_;
}

std::string FakeTenant::last_content_type() const {
  std::lock_guard lock(mu_);
  return last_type_;
}

void FakeTenant::Handle(http::ResponseWriter& w, http::Request& r) {
  // Counts every request, including those that end in 404 or 401; refused_ counts just the 401s.
  ++requests_;
  static const std::vector<std::string> kBackup = {"backup:write"};
  // The token's claims are compared as an ordered JSON array, so the order here matters as well as
  // the names.
  static const std::vector<std::string> kReplay = {"projects:write", "worktime:write",
                                                   "people:write",   "finance:write",
                                                   "settings:write", "backup:write"};
  struct Route {
    const char* method;
    const char* path;
    const char* id;
    const std::vector<std::string>* claims;
  };
  static const Route kRoutes[] = {
      {"GET", "/v1/admin/backup", "control-backup", &kBackup},
      {"POST", "/v1/admin/restore", "control-restore", &kBackup},
      {"GET", "/v1/admin/erasures", "control-ledger", &kBackup},
      {"POST", "/v1/admin/erasures/replay", "control-replay", &kReplay},
  };
  const Route* route = nullptr;
  for (const auto& rt : kRoutes) {
    // Method and path must both match exactly, so a POST to the backup path gets 404, not the
    // archive.
    if (r.method == rt.method && r.path == rt.path) route = &rt;
  }
  if (route == nullptr) {
    w.WriteHeader(404);
    return;
  }
  if (auto why =
          CheckServiceToken(key_, r.headers.Get("Authorization"), {route->id}, *route->claims);
      !why.empty()) {
    ++refused_;
    w.Header().Set("Content-Type", "application/problem+json");
    w.WriteHeader(401);
    (void)w.Write(Json{{"title", "Unauthorized"}, {"detail", why}}.dump());
    return;
  }
  if (r.path == "/v1/admin/erasures") {
    ++ledger_requests_;
    std::string body;
    int status;
    {
      // Copies under the lock and answers outside it, so a slow client doesn't block the setters.
      std::lock_guard lock(mu_);
      body = ledger_, status = ledger_status_;
    }
    w.Header().Set("Content-Type", status == 200 ? "application/json" : "application/problem+json");
    w.WriteHeader(status);
    (void)w.Write(body);
    return;
  }
  if (r.path == "/v1/admin/restore") {
    std::lock_guard lock(mu_);
    return Receive(w, r, restored_, restore_status_, restore_answer_);
  }
  if (r.path == "/v1/admin/erasures/replay") {
    std::lock_guard lock(mu_);
    return Receive(w, r, replayed_, replay_status_, replay_answer_);
  }
  std::string path, type, body;
  int status;
  {
    std::unique_lock lock(mu_);
    // The answer is fixed before any hold: a ServeProblem call made while this request is parked
    // affects the next request, not this one.
    path = archive_path_, type = content_type_, status = status_, body = body_;
    if (hold_next_) {
      // Disarmed first, so one HoldNext parks one request. The wait gives up mu_, which lets
      // WaitHeld, Release and the setters run meanwhile.
      hold_next_ = false;
      holding_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_; });
      holding_ = false;
    }
  }
  if (!type.empty()) w.Header().Set("Content-Type", type);
  w.WriteHeader(status);
  if (status != 200) {
    (void)w.Write(body);
    return;
  }
  std::ifstream in(path, std::ios::binary);
  std::string buf(1 << 20, '\0');
  // Sends the file in 1 MiB blocks: 2.5 MiB goes out as 1, 1 and 0.5. The short last read fails
  // the stream but its gcount bytes are still written, and then the loop ends.
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (in.gcount() <= 0) break;
    if (!w.Write(std::string_view(buf.data(), static_cast<size_t>(in.gcount())))) return;
  }
}

// Called with mu_ held.
void FakeTenant::Receive(http::ResponseWriter& w, http::Request& r, std::vector<std::string>& into,
                         int status, const std::string& answer) {
  // Bodies are limited to 1 GiB; a failed read answers 400 and records nothing.
  auto body = http::ReadAll(*r.body, 1 << 30);
  if (!body) {
    w.WriteHeader(400);
    return;
  }
  // Only hand-overs answered with 200 are kept, so a test that sets an error status sees its lists
  // and last_type_ unchanged.
  if (status == 200) {
    into.push_back(std::move(*body));
    last_type_ = std::string(r.headers.Get("Content-Type"));
  }
  if (!answer.empty()) w.Header().Set("Content-Type", "application/problem+json");
  w.WriteHeader(status);
  (void)w.Write(answer);
}

}  // namespace steerd::backuptest
