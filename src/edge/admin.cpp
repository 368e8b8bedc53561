#include "edge/admin.h"

#include <fmt/core.h>

#include "core/text.h"
#include "core/utf8.h"
#include "httpclient/client.h"

namespace steerd::edge {
namespace {

constexpr size_t kMaxAdminBody = 8u << 20;

}  // namespace

CaddyAdmin::CaddyAdmin(std::string socket) : socket_(std::move(socket)) {}
CaddyAdmin::~CaddyAdmin() = default;

Status CaddyAdmin::Load(const Context& ctx, const std::string& document) {
  auto r = Do(ctx, "POST", "/load", &document);
  if (!r) return Fail(r.error());
  return {};
}

Result<std::string> CaddyAdmin::Do(const Context& ctx, std::string_view method,
                                   std::string_view path, const std::string* body) {
  std::string_view socket = TrimSpace(socket_);
  if (socket.empty()) return Fail("caddy admin: no socket configured");
  if (!http_) {
    httpclient::Options o;
    o.unix_socket = std::string(socket);
    o.timeout = std::chrono::seconds(30);
    http_ = std::make_unique<httpclient::Client>(o);
  }
  // The host part never reaches a network: every connection goes to the
  // socket.
  httpclient::Request req{std::string(method), fmt::format("http://admin{}", path), {}, ""};
  // The edge refuses admin requests on its socket that name any host.
  req.headers.Set("Host", "");
  if (body != nullptr) {
    req.body = *body;
    req.headers.Set("Content-Type", "application/json");
  }
  // Only the first 8 MiB of an answer are kept; the rest is not an error.
  std::string answer;
  auto resp = http_->Stream(ctx, req, [&answer](int, std::string_view piece) -> Result<bool> {
    answer.append(piece.substr(0, kMaxAdminBody - answer.size()));
    return answer.size() < kMaxAdminBody;
  });
  if (!resp) return Wrap(resp.error(), fmt::format("caddy admin {} {}", method, path));
  if (resp->status < 200 || resp->status > 299) {
    return Fail(fmt::format("caddy admin {} {}: HTTP {}: {}", method, path, resp->status,
                            ValidUtf8(TrimSpace(answer))));
  }
  return answer;
}

}  // namespace steerd::edge
