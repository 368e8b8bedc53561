#pragma once

// The issues of one repository on the forge, through its HTTP API with an
// access token: the repository's privacy, new issues and their attachments.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "httpclient/client.h"

namespace steerd::forge {

struct IssuesSettings {
  std::string BaseURL;     // the API base URL; the repository paths are appended
  std::string Repository;  // "owner/name"
  std::string Token;
  // Optional; a client with default options when absent.
  std::shared_ptr<const httpclient::Client> HTTP;
};

class Issues {
 public:
  // Fails with "Forgejo feedback destination is not configured" unless the
  // base URL, both halves of the repository and the token are present.
  static Result<Issues> Open(IssuesSettings settings);

  // Fails unless the forge reports the repository as private.
  Status RequirePrivate(const Context& ctx) const;
  // The new issue's number.
  Result<int64_t> Create(const Context& ctx, std::string_view title, std::string_view body) const;
  // Uploads one file as an attachment of the issue.
  Status Attach(const Context& ctx, int64_t number, std::string_view file_name,
                std::string_view data) const;

 private:
  Issues() = default;
  httpclient::Request Authorized(std::string method, std::string_view path) const;

  std::string base_;  // base URL, "/repos/", owner, "/", name; segments escaped
  std::string token_;
  std::shared_ptr<const httpclient::Client> http_;
};

// "<context>: <status line>: <at most 4096 bytes of the body, trimmed>".
Error ResponseError(std::string_view context, const httpclient::Response& response);

}  // namespace steerd::forge
