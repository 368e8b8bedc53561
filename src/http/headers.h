#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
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

  Headers() = default;
  Headers(const Headers& other) : fields_(other.Fields().begin(), other.Fields().end()) {
    count_ = fields_.size();
  }
  Headers(Headers&& other) noexcept
      : fields_(std::move(other.fields_)), count_(std::exchange(other.count_, 0)) {}
  Headers& operator=(const Headers& other) {
    if (this != &other) *this = Headers(other);
    return *this;
  }
  Headers& operator=(Headers&& other) noexcept {
    fields_ = std::move(other.fields_);
    count_ = std::exchange(other.count_, 0);
    other.fields_.clear();
    return *this;
  }

  // The first value of the name, or empty when absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Every value of the name, one per header line, in order.
  std::vector<std::string_view> Values(std::string_view name) const;
  // How many lines carry the name.
  size_t Count(std::string_view name) const;
  // Replaces every line of the name by one line.
  void Set(std::string_view name, std::string_view value);
  // Adds one more line.
  void Add(std::string_view name, std::string_view value);
  void Remove(std::string_view name);
  // Removes every line; the room the lines took is kept for the next ones,
  // so that a connection's answers do not allocate their headers anew.
  void Clear() { count_ = 0; }

  std::span<const Field> Fields() const { return {fields_.data(), count_}; }
  bool Empty() const { return count_ == 0; }

 private:
  // The first count_ are the lines; those past it are spare room.
  std::vector<Field> fields_;
  size_t count_ = 0;
};

// ASCII case-insensitive equality, as header names and tokens compare.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace steerd::http
