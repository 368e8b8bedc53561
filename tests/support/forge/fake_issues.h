#pragma once

// A stand-in for the forge's issues API on a loopback port: one repository,
// whose privacy and failures the test sets, recording every request.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http/server.h"

namespace steerd::testing {

class FakeIssues {
 public:
  struct Seen {
    std::string method;
    std::string path;
    std::string authorization;
    std::string content_type;
    std::string body;
  };

  // Serves /api/v1/repos/<owner>/<name>[/issues[/<n>/assets]].
  FakeIssues(std::string owner, std::string name);
  ~FakeIssues();

  // The API base URL to configure.
  std::string BaseURL() const { return base_ + "/api/v1"; }

  void SetPrivate(bool value);
  // Answers issue creation, or attachment uploads, with this status (201 by
  // default).
  void SetIssueStatus(int status);
  void SetAssetStatus(int status);

  std::vector<Seen> Requests() const;
  // The requests to one path suffix ("/issues", "/assets", or "" for the
  // repository itself).
  std::vector<Seen> RequestsEndingWith(std::string_view suffix) const;

 private:
  void Serve(http::ResponseWriter& w, http::Request& r);

  std::string repo_path_;
  mutable std::mutex mu_;
  bool private_ = true;
  int issue_status_ = 201;
  int asset_status_ = 201;
  int next_number_ = 41;
  std::vector<Seen> seen_;
  std::unique_ptr<http::Server> server_;
  std::string base_;
};

}  // namespace steerd::testing
