#include "api/binding.h"

#include <fmt/format.h>

#include <charconv>

#include "api/json_writer.h"
#include "core/quote.h"
#include "core/utf8.h"
#include "httpclient/form.h"

namespace steerd::api {
namespace {

Error InvalidFormat(std::string_view name, const Error& cause) {
  return cause.Wrap(fmt::format("Invalid format for parameter {}", name));
}

Result<int64_t> ParseInteger(std::string_view text, ParamType type) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  bool syntax_ok = !digits.empty() && end == digits.data() + digits.size() &&
                   !(digits.front() == '-' && text.front() == '+');
  Error why("");
  if (!syntax_ok && ec != std::errc::result_out_of_range) {
    why = Error(fmt::format("parsing {}: invalid syntax", Quote(text)));
  } else if (ec == std::errc::result_out_of_range) {
    why = Error(fmt::format("parsing {}: value out of range", Quote(text)));
  } else if (type == ParamType::kInt32 && (v < INT32_MIN || v > INT32_MAX)) {
    why = Error(fmt::format("value '{}' overflows destination of type: int32", text));
  } else {
    return v;
  }
  return Wrap(why, "error binding string parameter");
}

Result<ParamValue> Convert(std::string_view text, ParamType type) {
  switch (type) {
    case ParamType::kUuid: {
      auto id = ParseUuid(text);
      if (!id) return Wrap(id.error(), fmt::format("error unmarshaling '{}' text as UUID", text));
      return ParamValue(*id);
    }
    case ParamType::kInt64:
    case ParamType::kInt32: {
      auto v = ParseInteger(text, type);
      if (!v) return Fail(v.error());
      return ParamValue(*v);
    }
    case ParamType::kText:
      // Stored as text, which holds neither invalid UTF-8 nor NUL.
      for (size_t i = 0; i < text.size();) {
        size_t n = RuneLength(text, i);
        if (n == 0) return Fail(fmt::format("{} is not valid UTF-8", Quote(text)));
        if (text[i] == '\0') return Fail(fmt::format("{} holds a NUL character", Quote(text)));
        i += n;
      }
      return ParamValue(std::string(text));
  }
  return Fail("unknown parameter type");
}

}  // namespace

Result<BoundParams> BindParams(const RouteSpec& route, const Captures& captures,
                               const http::Request& r) {
  BoundParams out;
  out.values.reserve(route.params.size());
  std::optional<std::vector<std::pair<std::string, std::string>>> query;
  for (const auto& p : route.params) {
    switch (p.in) {
      case ParamIn::kPath: {
        std::string_view value;
        for (const auto& [name, v] : captures) {
          if (name == p.name) value = v;
        }
        // The router decoded the segment once; a value that still names more
        // than one segment, or a relative one, is no identifier of anything.
        if (value.find('/') != std::string_view::npos || value == "." || value == "..") {
          return Fail(InvalidFormat(
              p.name,
              Error(fmt::format("path value {} is not a single path segment", Quote(value)))));
        }
        auto v = Convert(value, p.type);
        if (!v) return Fail(InvalidFormat(p.name, v.error()));
        out.values.push_back(std::move(*v));
        break;
      }
      case ParamIn::kQuery: {
        if (!query) query = httpclient::ParseQueryLenient(r.raw_query);
        std::vector<std::string_view> values;
        for (const auto& [k, v] : *query) {
          if (k == p.name) values.push_back(v);
        }
        if (p.required && (values.empty() || values.front().empty())) {
          return Fail(fmt::format("Query argument {} is required, but not found", p.name));
        }
        if (values.empty()) {
          out.values.emplace_back();
          break;
        }
        if (values.size() > 1) {
          return Fail(InvalidFormat(
              p.name,
              Error(fmt::format("multiple values for single value parameter '{}'", p.name))));
        }
        auto v = Convert(values.front(), p.type);
        if (!v) return Fail(InvalidFormat(p.name, v.error()));
        out.values.push_back(std::move(*v));
        break;
      }
      case ParamIn::kHeader: {
        auto values = r.headers.Values(p.name);
        if (values.empty()) {
          if (p.required) {
            return Fail(fmt::format("Header parameter {} is required, but not found", p.name));
          }
          out.values.emplace_back();
          break;
        }
        if (values.size() != 1) {
          return Fail(fmt::format("Expected one value for {}, got {}", p.name, values.size()));
        }
        if (p.required && values.front().empty()) {
          return Fail(InvalidFormat(
              p.name, Error(fmt::format("parameter '{}' is empty, can't bind its value", p.name))));
        }
        out.values.emplace_back(std::string(values.front()));
        break;
      }
    }
  }
  return out;
}

void WriteBindingError(http::ResponseWriter& w, const Error& err) {
  w.Header().Remove("Content-Length");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(400);
  (void)w.Write(err.Message() + "\n");
}

}  // namespace steerd::api
