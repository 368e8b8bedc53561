#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "api/routes.h"
#include "api/uuid.h"
#include "core/error.h"
#include "http/message.h"

namespace steerd::api {

// Values captured from the path by wildcard name, percent-decoded once.
using Captures = std::vector<std::pair<std::string_view, std::string>>;

// One bound value; absent (monostate) for an optional parameter not sent.
using ParamValue = std::variant<std::monostate, Uuid, int64_t, std::string>;

// The bound parameters of one request, in the route's binding order.
struct BoundParams {
  std::vector<ParamValue> values;

  Uuid Id(size_t i) const { return std::get<Uuid>(values.at(i)); }
  int64_t Int(size_t i) const { return std::get<int64_t>(values.at(i)); }
  std::string Text(size_t i) const { return std::get<std::string>(values.at(i)); }
  std::optional<int32_t> OptInt32(size_t i) const {
    if (auto* v = std::get_if<int64_t>(&values.at(i))) return static_cast<int32_t>(*v);
    return std::nullopt;
  }
  std::optional<std::string> OptText(size_t i) const {
    if (auto* v = std::get_if<std::string>(&values.at(i))) return *v;
    return std::nullopt;
  }
};

// Binds the route's parameters: path values, then query parameters, then
// headers, each in table order. The first failure stops binding; its text is
// what the client receives.
Result<BoundParams> BindParams(const RouteSpec& route, const Captures& captures,
                               const http::Request& r);

// The plain-text answer of a binding failure: 400, the error's text and a
// line feed.
void WriteBindingError(http::ResponseWriter& w, const Error& err);

}  // namespace steerd::api
