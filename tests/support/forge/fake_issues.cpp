/*
 * Plays a forge's issue API for one repository: it reports whether the repository is private,
 * numbers new issues and accepts attachments. Serve records each request before judging it, so
 * tests can inspect refused calls too. The setters change later answers under the mutex Serve
 * holds while answering.
 */
#include "support/forge/fake_issues.h"

#include <gtest/gtest.h>

#include <chrono>

namespace steerd::testing {

FakeIssues::FakeIssues(std::string owner, std::string name)
    : repo_path_("/api/v1/repos/" + owner + "/" + name) {
  server_ = std::make_unique<http::Server>(
      [this](http::ResponseWriter& w, http::Request& r) { Serve(w, r); });
  EXPECT_TRUE(server_->Listen("127.0.0.1:0"));
  base_ = "http://" + server_->Addresses().at(0);
  server_->Start();
}

FakeIssues::~FakeIssues() {
  (void)server_->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
}

void FakeIssues::SetPrivate(bool value) {
  std::lock_guard lock(mu_);
  private_ = value;
}
void FakeIssues::SetIssueStatus(int status) {
  std::lock_guard lock(mu_);
  issue_status_ = status;
}
void FakeIssues::SetAssetStatus(int status) {
  std::lock_guard lock(mu_);
  asset_status_ = status;
}

std::vector<FakeIssues::Seen> FakeIssues::Requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

// Filters the copy Requests returns, so the lock is not held here. An empty suffix selects calls
// to the repository itself; "/issues" selects issue creation but not "/issues/1/assets".
std::vector<FakeIssues::Seen> FakeIssues::RequestsEndingWith(std::string_view suffix) const {
  std::vector<Seen> out;
  for (auto& s : Requests()) {
    std::string_view rest = s.path;
    if (!rest.starts_with(repo_path_)) continue;
    rest.remove_prefix(repo_path_.size());
    if (suffix.empty() ? rest.empty() : rest.ends_with(suffix)) out.push_back(s);
  }
  return out;
}

void FakeIssues::Serve(http::ResponseWriter& w, http::Request& r) {
  // The body is read before the lock is taken, so a slow upload does not block other requests or
  // the test. The limit is 16 MiB; a failed read is recorded as an empty body.
  auto body = http::ReadAll(*r.body, 16u << 20);
  std::lock_guard lock(mu_);
  seen_.push_back(Seen{r.method, r.path, std::string(r.headers.Get("Authorization")),
                       std::string(r.headers.Get("Content-Type")), body ? *body : ""});
  auto answer = [&](int status, const std::string& json) {
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(status);
    (void)w.Write(json);
  };
  if (r.headers.Get("Authorization") != "token forge-token") {
    return answer(401, R"({"message":"token is required"})");
  }
  if (r.method == "GET" && r.path == repo_path_) {
    return answer(200, std::string(R"({"id":7,"private":)") + (private_ ? "true" : "false") + "}");
  }
  if (r.method == "POST" && r.path == repo_path_ + "/issues") {
    // Any status other than 201 is answered before the counter moves, so a refused creation uses
    // up no issue number.
    if (issue_status_ != 201) return answer(issue_status_, R"({"message":"no issues today"})");
    return answer(201, R"({"id":900,"number":)" + std::to_string(++next_number_) + "}");
  }
  // The issue number in the path is not compared with those handed out.
  if (r.method == "POST" && r.path.starts_with(repo_path_ + "/issues/") &&
      r.path.ends_with("/assets")) {
    if (asset_status_ != 201) return answer(asset_status_, R"({"message":"storage is full"})");
    return answer(201, R"({"id":5,"name":"screenshot.jpg"})");
  }
  answer(404, R"({"message":"not found"})");
}

}  // namespace steerd::testing
