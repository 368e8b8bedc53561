#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace steerd::http {

// Header fields in the order they were received or set. Names compare without
// regard to letter case; a name may occur on several lines (Set-Cookie).
class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  // The first value of the name, or empty when absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Every value of the name, one per header line, in order.
  std::vector<std::string_view> Values(std::string_view name) const;
  // Replaces every line of the name by one line.
  void Set(std::string_view name, std::string_view value);
  // Adds one more line.
  void Add(std::string_view name, std::string_view value);
  void Remove(std::string_view name);

  const std::vector<Field>& Fields() const { return fields_; }
  bool Empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

// ASCII case-insensitive equality, as header names and tokens compare.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace steerd::http
