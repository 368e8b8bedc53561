#pragma once

#include <string>
#include <string_view>

namespace steerd::inline core {

inline constexpr std::string_view kRoleViewer = "viewer";
inline constexpr std::string_view kRoleOperator = "operator";
inline constexpr std::string_view kRoleAdmin = "admin";

// An operator role. The known roles rank viewer < operator < admin; any other
// text is a role of rank 0 that is allowed nothing.
class Role {
 public:
  Role() = default;
  explicit Role(std::string_view name) : name_(name) {}

  const std::string& Name() const { return name_; }
  // 1 for viewer, 2 for operator, 3 for admin, 0 otherwise.
  int Rank() const;

  // Whether this role may do what the needed role may: both must be known
  // roles and this one ranked at least as high. An unknown needed role is
  // refused to everyone, so a misspelt requirement never opens an operation.
  bool Allows(const Role& needed) const;

  friend bool operator==(const Role&, const Role&) = default;

 private:
  std::string name_;
};

}  // namespace steerd::core
