/*
 * Answers project and service account requests from in-memory state on a loopback HTTP server,
 * while tests seed and inspect the same state directly. A request passes through Impl::Serve,
 * which records it, tries the queued faults, checks the bearer key and only then routes it to
 * Projects or Accounts. One mutex guards the changing state: Serve holds it from recording to
 * answer, and the public methods that touch that state take it too. Helpers inside Impl therefore
 * run with it held and must not lock it again.
 */
#include "support/openai/fake_admin.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "http/server.h"

namespace steerd::testing {
namespace {

using json = nlohmann::json;

// Returns the raw value of the first matching pair, without percent-decoding, or "" when there is
// none. For "limit=2&after=proj_1" the key "after" gives "proj_1".
std::string QueryParam(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    size_t eq = pair.find('=');
    // A pair without "=" has eq == npos, so its whole text is compared as the key; the second test
    // then rejects it, as eq + 1 would wrap to 0 and return the key as its own value.
    if (pair.substr(0, eq) == key && eq != std::string_view::npos) {
      return std::string(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return "";
}

// Empty segments are dropped, so "/v1//organization/" gives "v1" and "organization", and stray
// slashes do not affect routing.
std::vector<std::string> Segments(std::string_view path) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) out.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

}  // namespace

struct FakeOpenAIAdmin::Impl {
  struct Account {
    std::string id;
    std::string name;
  };
  struct Project {
    std::string id;
    std::string name;
    bool archived = false;
    std::vector<Account> accounts;
  };

  std::string admin_key;
  std::string base_url;
  std::unique_ptr<http::Server> server;

  mutable std::mutex mu;
  int page_size = 100;
  // One counter serves projects and accounts: the first project is proj_1 and an account added
  // next is svc_2.
  int next_id = 1;
  std::vector<Project> projects;
  std::vector<FakeAdminFault> faults;
  std::vector<FakeAdminRequest> requests;
  // Grows with each account created over HTTP; deleting the account leaves its key here.
  std::vector<std::string> keys;

  static void Answer(http::ResponseWriter& w, int status, const std::string& body) {
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(status);
    (void)w.Write(body);
  }
  static void Error(http::ResponseWriter& w, int status, const std::string& message) {
    Answer(w, status,
           json{{"error", {{"message", message}, {"type", "invalid_request_error"}}}}.dump());
  }

  // The pointer goes into the projects vector, so it holds only until a project is added; use it
  // under the same lock. Archived projects are found as well.
  Project* FindProject(const std::string& id) {
    for (auto& p : projects) {
      if (p.id == id) return &p;
    }
    return nullptr;
  }

  std::string NewID(std::string_view prefix) {
    return std::string(prefix) + std::to_string(next_id++);
  }

  std::string MintAccount(Project& p, std::string name) {
    p.accounts.push_back({NewID("svc_"), std::move(name)});
    return p.accounts.back().id;
  }

  // Items after the given ID, one page of them.
  template <typename T, typename ToJson>
  json ListPage(const std::vector<T>& items, const std::string& after, size_t limit,
                ToJson to_json) {
    // Stays 0 when the cursor is empty or matches no item, so the listing then begins at the first
    // one.
    size_t start = 0;
    if (!after.empty()) {
      for (size_t i = 0; i < items.size(); ++i) {
        if (items[i].id == after) start = i + 1;
      }
    }
    json data = json::array();
    // With five items, limit 2 and the second item's ID as cursor, start is 2 and end is 4, and
    // has_more is true because 4 < 5.
    size_t end = std::min(items.size(), start + limit);
    for (size_t i = start; i < end; ++i) data.push_back(to_json(items[i]));
    return json{{"object", "list"},
                {"data", data},
                {"first_id", data.empty() ? "" : data.front()["id"].get<std::string>()},
                {"last_id", data.empty() ? "" : data.back()["id"].get<std::string>()},
                {"has_more", end < items.size()}};
  }

  void Serve(http::ResponseWriter& w, http::Request& r) {
    // Read before the lock is taken, so a slow sender does not hold up other requests or the
    // test's own calls. A failed read counts as an empty body below.
    auto body = http::ReadAll(*r.body, 1 << 20);
    std::lock_guard lock(mu);
    // Recorded ahead of faults and the key check, so requests() also shows calls that were
    // answered by a fault or with 401.
    requests.push_back({r.method, r.target, std::string(r.headers.Get("Authorization")),
                        std::string(r.headers.Get("Accept")),
                        std::string(r.headers.Get("Content-Type")), body ? *body : ""});
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      if (it->method == r.method && r.target.starts_with(it->target_prefix)) {
        // Status and body are copied first because erasing the fault invalidates the iterator. A
        // fault with times 2 answers twice and is removed on the second match; the first match in
        // order of adding wins.
        int status = it->status;
        std::string answer = it->body;
        if (--it->times <= 0) faults.erase(it);
        w.WriteHeader(status);
        (void)w.Write(answer);
        return;
      }
    }
    if (r.headers.Get("Authorization") != "Bearer " + admin_key) {
      return Error(w, 401, "Incorrect API key provided");
    }
    auto seg = Segments(r.path);
    if (seg.size() < 3 || seg[0] != "v1" || seg[1] != "organization" || seg[2] != "projects") {
      return Error(w, 404, "no such route");
    }
    if (seg.size() == 3) return Projects(w, r, body ? *body : "");
    // Looked up before the rest of the path is examined, so an unknown project gives 404 whatever
    // follows its ID.
    Project* p = FindProject(seg[3]);
    if (!p) return Error(w, 404, "No such project: " + seg[3]);
    if (seg.size() == 5 && seg[4] == "archive" && r.method == "POST") {
      p->archived = true;
      return Answer(w, 200, json{{"id", p->id}, {"status", "archived"}}.dump());
    }
    if (seg.size() >= 5 && seg[4] == "service_accounts") {
      return Accounts(w, r, *p, seg.size() == 6 ? seg[5] : "", body ? *body : "");
    }
    Error(w, 404, "no such route");
  }

  void Projects(http::ResponseWriter& w, http::Request& r, const std::string& body) {
    if (r.method == "GET") {
      bool archived = QueryParam(r.raw_query, "include_archived") == "true";
      std::vector<Project> listed;
      // Filtering comes before paging, so hidden archived projects take no place on a page and do
      // not count towards has_more.
      for (const auto& p : projects) {
        if (archived || !p.archived) listed.push_back(p);
      }
      size_t limit =
          std::min<size_t>(page_size, std::stoul("0" + QueryParam(r.raw_query, "limit")));
      return Answer(w, 200,
                    ListPage(listed, QueryParam(r.raw_query, "after"), limit, [](const Project& p) {
                      return json{{"id", p.id},
                                  {"object", "organization.project"},
                                  {"name", p.name},
                                  {"created_at", 1700000000},
                                  {"archived_at", p.archived ? json(1700000001) : json(nullptr)},
                                  {"status", p.archived ? "archived" : "active"}};
                    }).dump());
    }
    if (r.method == "POST") {
      auto j = json::parse(body, nullptr, false);
      // With exceptions off, malformed JSON parses to a discarded value, which is not an object;
      // it gets the same 400 as a missing name.
      if (!j.is_object() || !j.contains("name")) return Error(w, 400, "name is required");
      projects.push_back({NewID("proj_"), j["name"].get<std::string>(), false, {}});
      const auto& p = projects.back();
      return Answer(
          w, 200,
          json{{"id", p.id}, {"name", p.name}, {"created_at", 1700000000}, {"status", "active"}}
              .dump());
    }
    Error(w, 405, "method not allowed");
  }

  void Accounts(http::ResponseWriter& w, http::Request& r, Project& p,
                const std::string& account_id, const std::string& body) {
    // Listing and deleting work on an archived project too; only creation is refused.
    if (r.method == "GET" && account_id.empty()) {
      return Answer(
          w, 200,
          ListPage(p.accounts, QueryParam(r.raw_query, "after"), page_size, [](const Account& a) {
            return json{{"id", a.id}, {"name", a.name}, {"role", "member"}};
          }).dump());
    }
    if (r.method == "POST" && account_id.empty()) {
      if (p.archived) return Error(w, 400, "project is archived");
      auto j = json::parse(body, nullptr, false);
      if (!j.is_object() || !j.contains("name")) return Error(w, 400, "name is required");
      std::string id = MintAccount(p, j["name"].get<std::string>());
      // Built from the unique account ID, so no two accounts share a key.
      std::string key = "sk-svcacct-" + id + "-secret";
      keys.push_back(key);
      return Answer(w, 200,
                    json{{"id", id},
                         {"name", j["name"]},
                         {"role", "member"},
                         {"api_key", {{"id", "key_" + id}, {"value", key}}}}
                        .dump());
    }
    if (r.method == "DELETE" && !account_id.empty()) {
      auto it = std::find_if(p.accounts.begin(), p.accounts.end(),
                             [&](const Account& a) { return a.id == account_id; });
      if (it == p.accounts.end()) return Error(w, 404, "No such service account");
      p.accounts.erase(it);
      return Answer(w, 200, json{{"id", account_id}, {"deleted", true}}.dump());
    }
    Error(w, 405, "method not allowed");
  }
};

FakeOpenAIAdmin::FakeOpenAIAdmin(std::string admin_key) : impl_(std::make_shared<Impl>()) {
  impl_->admin_key = std::move(admin_key);
  // The handler holds a plain pointer: Impl owns the server, so a shared one would form a cycle
  // that keeps both alive.
  Impl* impl = impl_.get();
  impl_->server = std::make_unique<http::Server>(
      [impl](http::ResponseWriter& w, http::Request& r) { impl->Serve(w, r); });
  // Port 0 lets the system pick a free port, so fakes can run side by side; the real address is
  // known only after Listen.
  auto listened = impl_->server->Listen("127.0.0.1:0");
  if (!listened) throw std::runtime_error("fake admin API: " + listened.error().Message());
  impl_->base_url = "http://" + impl_->server->Addresses().at(0);
  impl_->server->Start();
}

// The server must stop before Impl goes, since its handler uses the plain pointer. Requests in
// flight get at most two seconds.
FakeOpenAIAdmin::~FakeOpenAIAdmin() {
  (void)impl_->server->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(2));
}

// Needs no lock: the URL is set before the server starts and does not change afterwards.
const std::string& FakeOpenAIAdmin::base_url() const { return impl_->base_url; }

void FakeOpenAIAdmin::SetPageSize(int n) {
  std::lock_guard lock(impl_->mu);
  impl_->page_size = n;
}

void FakeOpenAIAdmin::AddFault(FakeAdminFault fault) {
  std::lock_guard lock(impl_->mu);
  impl_->faults.push_back(std::move(fault));
}

std::string FakeOpenAIAdmin::AddProject(std::string_view name, bool archived) {
  std::lock_guard lock(impl_->mu);
  impl_->projects.push_back({impl_->NewID("proj_"), std::string(name), archived, {}});
  return impl_->projects.back().id;
}

// An unknown project throws, while accounts() answers it with an empty list.
std::string FakeOpenAIAdmin::AddServiceAccount(std::string_view project_id, std::string_view name) {
  std::lock_guard lock(impl_->mu);
  auto* p = impl_->FindProject(std::string(project_id));
  if (!p) throw std::runtime_error("fake admin API: no project " + std::string(project_id));
  return impl_->MintAccount(*p, std::string(name));
}

std::vector<FakeAdminRequest> FakeOpenAIAdmin::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

void FakeOpenAIAdmin::ClearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
}

std::vector<FakeOpenAIAdmin::ProjectView> FakeOpenAIAdmin::projects() const {
  std::lock_guard lock(impl_->mu);
  std::vector<ProjectView> out;
  for (const auto& p : impl_->projects) out.push_back({p.id, p.name, p.archived});
  return out;
}

std::vector<std::string> FakeOpenAIAdmin::accounts(std::string_view project_id) const {
  std::lock_guard lock(impl_->mu);
  std::vector<std::string> out;
  if (auto* p = impl_->FindProject(std::string(project_id))) {
    for (const auto& a : p->accounts) out.push_back(a.id);
  }
  return out;
}

std::vector<std::string> FakeOpenAIAdmin::minted_keys() const {
  std::lock_guard lock(impl_->mu);
  return impl_->keys;
}

}  // namespace steerd::testing
