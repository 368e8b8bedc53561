#pragma once

#include <array>
#include <optional>
#include <span>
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

// A value captured from the path by wildcard name, percent-decoded once. It
// points into the request's path or the router's decoded copy of it, so it
// lives only while the router serves the request.
struct Capture {
  std::string_view name;
  std::string_view value;
};
using Captures = std::span<const Capture>;

// One bound value; absent (monostate) for an optional parameter not sent.
using ParamValue = std::variant<std::monostate, Uuid, int64_t, std::string>;

// The bound parameters of one request, in the route's binding order, held
// in place: binding allocates nothing beyond the text values themselves.
class BoundParams {
 public:
  // No route binds more; the dispatcher checks the table against it.
  static constexpr size_t kMaxParams = 6;

  void Add(ParamValue v);
  size_t Size() const { return size_; }

  Uuid Id(size_t i) const { return std::get<Uuid>(At(i)); }
  int64_t Int(size_t i) const { return std::get<int64_t>(At(i)); }
  // The text values move out: each request object takes them once.
  std::string TakeText(size_t i) { return std::move(std::get<std::string>(At(i))); }
  std::optional<int32_t> OptInt32(size_t i) const {
    if (auto* v = std::get_if<int64_t>(&At(i))) return static_cast<int32_t>(*v);
    return std::nullopt;
  }
  std::optional<std::string> TakeOptText(size_t i) {
    if (auto* v = std::get_if<std::string>(&At(i))) return std::move(*v);
    return std::nullopt;
  }

 private:
  const ParamValue& At(size_t i) const;
  ParamValue& At(size_t i);

  std::array<ParamValue, kMaxParams> values_;
  size_t size_ = 0;
};

// Binds the route's parameters: path values, then query parameters, then
// headers, each in table order. The first failure stops binding; its text is
// what the client receives.
Status BindParams(const RouteSpec& route, Captures captures, const http::Request& r,
                  BoundParams* out);

// The plain-text answer of a binding failure: 400, the error's text and a
// line feed.
void WriteBindingError(http::ResponseWriter& w, const Error& err);

}  // namespace steerd::api
