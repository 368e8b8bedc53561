#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "httpclient/client.h"

namespace steerd::forge {

// The forge's repository API as the preview watcher and the preview
// retirement read it. A plain value; the client is shared.
struct Forgejo {
  std::string base_url;    // the API base; blanks and trailing "/" ignored
  std::string repository;  // "owner/name"; "/" at either end ignored
  // Sent as "token ..." only over https or to a loopback forge; blank sends
  // no credentials.
  std::string token;
  std::shared_ptr<const httpclient::Client> http;  // null: a default client

  // Every branch name in the forge's order, at most 200 pages of 50.
  Result<std::vector<std::string>> ListBranches(const Context& ctx) const;
};

}  // namespace steerd::forge
