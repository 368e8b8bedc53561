#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace steerd::edge {

struct JsonField;
struct JsonItem;

// One value of an edge document. Objects keep their members in the order
// they were given; the encoder sorts them, so builders need not.
class Json {
 public:
  using Array = std::vector<Json>;
  using Member = std::pair<std::string, Json>;
  using Object = std::vector<Member>;

  Json() = default;  // null
  Json(std::nullptr_t) {}
  Json(bool v) : v_(v) {}
  Json(int v) : v_(int64_t{v}) {}
  Json(int64_t v) : v_(v) {}
  Json(const char* v) : v_(std::string(v)) {}
  Json(std::string_view v) : v_(std::string(v)) {}
  Json(std::string v) : v_(std::move(v)) {}
  Json(Array v) : v_(std::move(v)) {}
  Json(Object v) : v_(std::move(v)) {}

  // A value whose canonical form a function appends while the document is
  // written (through AppendConfig). Large lists are made this way, part by
  // part straight into the output, so that no tree of them is ever held.
  struct Generated {
    std::function<void(std::string& out)> write;
  };
  Json(Generated v) : v_(std::move(v)) {}

  // Builders that move their parts into place: a document is built bottom
  // up, and copying every subtree at each level would cost more than the
  // rest of the plan.
  static Json Obj(std::initializer_list<JsonField> fields);
  static Json Arr(std::initializer_list<JsonItem> items);

  const auto& variant() const { return v_; }
  // The object's members; the value must be an object.
  Object& members() { return std::get<Object>(v_); }

 private:
  std::variant<std::nullptr_t, bool, int64_t, std::string, Array, Object, Generated> v_;
};

// One member or element given to a builder; the value is moved out of it.
struct JsonField {
  template <typename T>
  JsonField(std::string_view k, T&& v) : key(k), value(std::forward<T>(v)) {}
  std::string key;
  mutable Json value;
};
struct JsonItem {
  template <typename T>
  JsonItem(T&& v) : value(std::forward<T>(v)) {}
  mutable Json value;
};

inline Json Json::Obj(std::initializer_list<JsonField> fields) {
  Object out;
  out.reserve(fields.size());
  for (const JsonField& f : fields) out.emplace_back(f.key, std::move(f.value));
  return Json(std::move(out));
}

inline Json Json::Arr(std::initializer_list<JsonItem> items) {
  Array out;
  out.reserve(items.size());
  for (const JsonItem& i : items) out.push_back(std::move(i.value));
  return Json(std::move(out));
}

// The canonical encoding every edge document is compared and loaded in:
// compact, object keys in ascending byte order, "<", ">" and "&" as they are,
// U+2028 and U+2029 escaped, an empty list written as null, no trailing
// newline. Equal values give equal bytes.
std::string MarshalConfig(const Json& value);
// The same encoding appended to out.
void AppendConfig(std::string& out, const Json& value);

}  // namespace steerd::edge
