#pragma once

#include <memory>
#include <string>
#include <vector>

namespace steerd::testing {

// A forge's repository branch listing on a loopback port:
// GET /repos/{owner}/{name}/branches?limit=N&page=P, paged as the forge
// pages it, for one repository.
class FakeBranches {
 public:
  // token: when set, every request must carry "Authorization: token <it>".
  FakeBranches(std::string owner, std::string name, std::string token = "");
  ~FakeBranches();
  FakeBranches(const FakeBranches&) = delete;
  FakeBranches& operator=(const FakeBranches&) = delete;

  // "http://127.0.0.1:<port>"
  std::string base_url() const;

  void SetBranches(std::vector<std::string> names);
  // The next n listing requests answer this status and body.
  void FailNext(int n, int status, std::string body);

  // Paths with query of the requests so far, in order.
  std::vector<std::string> requests() const;
  std::vector<std::string> authorizations() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace steerd::testing
