/*
 * Serves one repository's branch list over HTTP from memory, with paging, an optional token check
 * and failures on demand. Requests arrive through the server's handler while the test sets state
 * and reads the record from its own thread, so both sides take the same mutex. The record is
 * written before any check, so refused requests show up in it as well.
 */
#include "support/forge/fake_branches.h"

#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "http/server.h"

namespace steerd::testing {
namespace {

// Returns the first value whose name matches in full, without percent-decoding, or an empty string
// if there is none. In "limit=2&page=3" the key "page" gives "3"; a parameter "pages" would not
// match, as the character after the key must be '='.
std::string QueryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    if (pair.starts_with(key) && pair.size() > key.size() && pair[key.size()] == '=') {
      return std::string(pair.substr(key.size() + 1));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return "";
}

}  // namespace

// The mutex guards the branches, the planned failures and the records. The path and token are set
// before the server starts and then only read.
struct FakeBranches::Impl {
  std::string path;
  std::string token;
  mutable std::mutex mu;
  std::vector<std::string> branches;
  int fail_left = 0;
  int fail_status = 0;
  std::string fail_body;
  std::vector<std::string> requests;
  std::vector<std::string> authorizations;
  std::unique_ptr<http::Server> server;
  std::string base;

  void Handle(http::ResponseWriter& w, http::Request& r) {
    std::lock_guard lock(mu);
    requests.push_back(r.target);
    authorizations.emplace_back(r.headers.Get("Authorization"));
    if (r.path != path) {
      w.WriteHeader(404);
      (void)w.Write("{\"message\":\"repository does not exist\"}");
      return;
    }
    // A wrong path has already got its 404 and does not use up a planned failure. The token is
    // checked later, so a planned failure is answered even to a request without one.
    if (fail_left > 0) {
      fail_left--;
      w.WriteHeader(fail_status);
      (void)w.Write(fail_body);
      return;
    }
    if (!token.empty() && r.headers.Get("Authorization") != "token " + token) {
      w.WriteHeader(401);
      (void)w.Write("{\"message\":\"token is required\"}");
      return;
    }
    std::string page_text = QueryValue(r.raw_query, "page");
    std::string limit_text = QueryValue(r.raw_query, "limit");
    const size_t page = page_text.empty() ? 1 : std::stoul(page_text);
    const size_t limit = limit_text.empty() ? 30 : std::stoul(limit_text);
    nlohmann::json list = nlohmann::json::array();
    // With five branches and limit 2, page 2 lists indexes 2 and 3, page 3 only index 4, and page
    // 4 an empty array.
    for (size_t i = (page - 1) * limit; i < branches.size() && i < page * limit; i++) {
      list.push_back(
          {{"name", branches[i]}, {"commit", {{"id", "0123abc"}}}, {"protected", false}});
    }
    w.Header().Set("Content-Type", "application/json");
    (void)w.Write(list.dump());
  }
};

FakeBranches::FakeBranches(std::string owner, std::string name, std::string token)
    : impl_(std::make_unique<Impl>()) {
  impl_->path = "/repos/" + owner + "/" + name + "/branches";
  impl_->token = std::move(token);
  // The handler keeps a bare pointer to the Impl, which lives on the heap and stays put for this
  // object's lifetime.
  impl_->server = std::make_unique<http::Server>(
      [impl = impl_.get()](http::ResponseWriter& w, http::Request& r) { impl->Handle(w, r); });
  if (!impl_->server->Listen("127.0.0.1:0")) throw std::runtime_error("fake branches: listen");
  impl_->server->Start();
  impl_->base = "http://" + impl_->server->Addresses().at(0);
}

FakeBranches::~FakeBranches() {
  (void)impl_->server->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(2));
}

std::string FakeBranches::base_url() const { return impl_->base; }

void FakeBranches::SetBranches(std::vector<std::string> names) {
  std::lock_guard lock(impl_->mu);
  impl_->branches = std::move(names);
}

void FakeBranches::FailNext(int n, int status, std::string body) {
  std::lock_guard lock(impl_->mu);
  impl_->fail_left = n;
  impl_->fail_status = status;
  impl_->fail_body = std::move(body);
}

// Returns a copy made under the lock, so the caller can walk it while further requests arrive.
std::vector<std::string> FakeBranches::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::vector<std::string> FakeBranches::authorizations() const {
  std::lock_guard lock(impl_->mu);
  return impl_->authorizations;
}

}  // namespace steerd::testing
