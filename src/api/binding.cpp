/*
 * Turns the raw text of a matched request into typed values, in the order the route table lists
 * them. BindParams takes each parameter from the path captures, the query or the headers; path and
 * query text goes through Convert, which picks the parser for the declared type. An optional
 * parameter that was not sent still takes a slot, so later readers can rely on fixed positions.
 * The first failure returns at once, and WriteBindingError turns such an error into the 400
 * answer.
 */
#include "api/binding.h"

#include <fmt/format.h>

#include <charconv>
#include <stdexcept>
#include <utility>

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
  // std::from_chars takes a minus but no plus, so one leading plus is dropped here; +5 gives 5.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // The whole text must be used up, so 12x fails, as does a lone plus. The last test refuses +-5,
  // which would otherwise read as -5 once its plus is gone.
  bool syntax_ok = !digits.empty() && end == digits.data() + digits.size() &&
                   !(digits.front() == '-' && text.front() == '+');
  Error why("");
  if (!syntax_ok && ec != std::errc::result_out_of_range) {
    why = Error(fmt::format("parsing {}: invalid syntax", Quote(text)));
  } else if (ec == std::errc::result_out_of_range) {
    why = Error(fmt::format("parsing {}: value out of range", Quote(text)));
  } else if (type == ParamType::kInt32 && (v < INT32_MIN || v > INT32_MAX)) {
    // The value was parsed as int64, so 2147483648 arrives intact and is refused here;
    // BoundParams::OptInt32 relies on this when it narrows.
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
        // Each step covers a whole encoded character; a length of 0 marks bytes that form none.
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

void BoundParams::Add(ParamValue v) {
  if (size_ == kMaxParams) throw std::logic_error("api: a route binds too many parameters");
  values_[size_++] = std::move(v);
}

const ParamValue& BoundParams::At(size_t i) const {
  // The bound is size_, not kMaxParams: an unfilled slot holds monostate and would pass for an
  // optional parameter that was not sent.
  if (i >= size_) throw std::out_of_range("api: no bound parameter at that place");
  return values_[i];
}

ParamValue& BoundParams::At(size_t i) {
  // as_const selects the const overload; without it this would call itself. Casting the const away
  // is sound because the object is not const here.
  return const_cast<ParamValue&>(std::as_const(*this).At(i));
}

Status BindParams(const RouteSpec& route, Captures captures, const http::Request& r,
                  BoundParams* out) {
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
        out->Add(std::move(*v));
        break;
      }
      case ParamIn::kQuery: {
        // Parsed at the first query parameter and reused for the rest, so a route without any
        // never parses it.
        if (!query) query = httpclient::ParseQueryLenient(r.raw_query);
        const std::string* value = nullptr;
        size_t values = 0;
        for (const auto& [k, v] : *query) {
          if (k != p.name) continue;
          if (values++ == 0) value = &v;
        }
        // The count is tested first because value is null when the name was not found.
        if (p.required && (values == 0 || value->empty())) {
          return Fail(fmt::format("Query argument {} is required, but not found", p.name));
        }
        if (values == 0) {
          out->Add({});
          break;
        }
        // limit=1&limit=2 is refused rather than resolved to either value.
        if (values > 1) {
          return Fail(InvalidFormat(
              p.name,
              Error(fmt::format("multiple values for single value parameter '{}'", p.name))));
        }
        // An optional parameter sent empty is converted, not treated as absent: an empty integer
        // fails as invalid syntax, an empty text binds as empty text.
        auto v = Convert(*value, p.type);
        if (!v) return Fail(InvalidFormat(p.name, v.error()));
        out->Add(std::move(*v));
        break;
      }
      case ParamIn::kHeader: {
        // Counted in place rather than gathered: nearly every request sends
        // the header once or not at all.
        const std::string* value = nullptr;
        size_t values = 0;
        for (const auto& f : r.headers.Fields()) {
          if (!http::EqualFold(f.name, p.name)) continue;
          if (values++ == 0) value = &f.value;
        }
        if (values == 0) {
          if (p.required) {
            return Fail(fmt::format("Header parameter {} is required, but not found", p.name));
          }
          out->Add({});
          break;
        }
        if (values != 1) {
          return Fail(fmt::format("Expected one value for {}, got {}", p.name, values));
        }
        if (p.required && value->empty()) {
          return Fail(InvalidFormat(
              p.name, Error(fmt::format("parameter '{}' is empty, can't bind its value", p.name))));
        }
        // A header binds as text whatever its declared type, so the code that reads this slot must
        // ask for text.
        out->Add(*value);
        break;
      }
    }
  }
  return {};
}

void WriteBindingError(http::ResponseWriter& w, const Error& err) {
  // The headers have to be settled before WriteHeader; a length set earlier need not match this
  // text.
  w.Header().Remove("Content-Length");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(400);
  (void)w.Write(err.Message() + "\n");
}

}  // namespace steerd::api
