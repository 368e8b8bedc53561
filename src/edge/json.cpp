#include "edge/json.h"

#include <algorithm>
#include <array>

#include "core/json_text.h"

namespace steerd::edge {
namespace {

void Write(std::string& out, const Json& value);

void WriteObject(std::string& out, const Json::Object& object) {
  // Objects of the document are small; their member order is fixed here on
  // the stack rather than by sorting the value itself.
  std::array<const Json::Member*, 16> small;
  std::vector<const Json::Member*> large;
  const Json::Member** order = small.data();
  if (object.size() > small.size()) {
    large.resize(object.size());
    order = large.data();
  }
  for (size_t i = 0; i < object.size(); ++i) order[i] = &object[i];
  std::sort(order, order + object.size(),
            [](const Json::Member* a, const Json::Member* b) { return a->first < b->first; });
  out.push_back('{');
  for (size_t i = 0; i < object.size(); ++i) {
    if (i > 0) out.push_back(',');
    AppendJsonString(out, order[i]->first, HtmlEscape::kNo);
    out.push_back(':');
    Write(out, order[i]->second);
  }
  out.push_back('}');
}

void Write(std::string& out, const Json& value) {
  struct Visitor {
    std::string& out;
    void operator()(std::nullptr_t) { out += "null"; }
    void operator()(bool v) { out += v ? "true" : "false"; }
    void operator()(int64_t v) { out += std::to_string(v); }
    void operator()(const std::string& v) { AppendJsonString(out, v, HtmlEscape::kNo); }
    void operator()(const Json::Array& v) {
      // A list that collected nothing (no certificate skips) is null; the
      // reloader compares bytes, so this form is part of the document.
      if (v.empty()) {
        out += "null";
        return;
      }
      out.push_back('[');
      for (size_t i = 0; i < v.size(); ++i) {
        if (i > 0) out.push_back(',');
        Write(out, v[i]);
      }
      out.push_back(']');
    }
    void operator()(const Json::Object& v) { WriteObject(out, v); }
    void operator()(const Json::Generated& v) { v.write(out); }
  };
  std::visit(Visitor{out}, value.variant());
}

}  // namespace

void AppendConfig(std::string& out, const Json& value) { Write(out, value); }

std::string MarshalConfig(const Json& value) {
  std::string out;
  Write(out, value);
  return out;
}

}  // namespace steerd::edge
