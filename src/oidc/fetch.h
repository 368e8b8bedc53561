#pragma once

#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "httpclient/client.h"

namespace steerd::oidc {

// GETs a JSON document; any status but 200 fails with the status and the
// start of the body. Private to the module.
Result<std::string> FetchJson(const Context& ctx, const httpclient::Client& http,
                              const std::string& url);

// The start of an answer's body on one line, for error messages.
std::string BodyExcerpt(std::string_view body);

}  // namespace steerd::oidc
