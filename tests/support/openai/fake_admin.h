#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace steerd::testing {

// One request as the fake received it.
struct FakeAdminRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string authorization;
  std::string accept;
  std::string content_type;
  std::string body;
};

// An answer the fake gives instead of its own, to requests whose method
// matches and whose target begins with the prefix, `times` times.
struct FakeAdminFault {
  std::string method;
  std::string target_prefix;
  int status = 500;
  std::string body;
  int times = 1;
};

// The OpenAI organisation administration API on a loopback port, as far as
// the credential servicer uses it: projects (listed in pages, created,
// archived) and their service accounts (listed, created with a fresh key,
// deleted). Requests without the admin key as bearer token get 401.
class FakeOpenAIAdmin {
 public:
  explicit FakeOpenAIAdmin(std::string admin_key = "sk-admin-test");
  ~FakeOpenAIAdmin();
  FakeOpenAIAdmin(const FakeOpenAIAdmin&) = delete;
  FakeOpenAIAdmin& operator=(const FakeOpenAIAdmin&) = delete;

  // "http://127.0.0.1:<port>"
  const std::string& base_url() const;

  // Projects per listing page (the API's own limit applies too).
  void SetPageSize(int n);
  void AddFault(FakeAdminFault fault);
  // Adds a project directly; returns its ID.
  std::string AddProject(std::string_view name, bool archived = false);
  // Adds a service account directly; returns its ID.
  std::string AddServiceAccount(std::string_view project_id, std::string_view name);

  std::vector<FakeAdminRequest> requests() const;
  void ClearRequests();

  struct ProjectView {
    std::string id;
    std::string name;
    bool archived = false;
  };
  std::vector<ProjectView> projects() const;
  // The IDs of the live service accounts of a project.
  std::vector<std::string> accounts(std::string_view project_id) const;
  // Every key minted so far, in order.
  std::vector<std::string> minted_keys() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace steerd::testing
