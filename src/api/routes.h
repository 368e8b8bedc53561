#pragma once

#include <span>
#include <string_view>
#include <vector>

namespace steerd::api {

enum class ParamIn { kPath, kQuery, kHeader };
enum class ParamType { kUuid, kInt64, kInt32, kText };

struct ParamSpec {
  std::string_view name;  // wire name
  ParamIn in;
  ParamType type;
  bool required;  // path values always are
};

enum class BodyKind { kNone, kJson, kMultipart, kRaw };

// One operation of the API: where it is served, what it binds, what body it
// reads and the status of its success answer.
struct RouteSpec {
  std::string_view operation;
  std::string_view method;
  std::string_view path;
  std::vector<ParamSpec> params;  // in binding order: path, query, headers
  BodyKind body;
  int success_status;
  // GET routes answer HEAD with the same operation, except where running it
  // has an effect (rendering the install file rotates the tenant's key).
  bool serve_head = true;
};

// The 59 operations in registration order.
const std::vector<RouteSpec>& RouteTable();

}  // namespace steerd::api
