/*
 * Turns role names into ranks so that one comparison decides: admin at 3 meets a need for operator
 * at 2.
 */
#include "core/role.h"

namespace steerd::inline core {

int Role::Rank() const {
  if (name_ == kRoleViewer) return 1;
  if (name_ == kRoleOperator) return 2;
  if (name_ == kRoleAdmin) return 3;
  return 0;
}

bool Role::Allows(const Role& needed) const {
  const int have = Rank();
  const int need = needed.Rank();
  return have >= 1 && need >= 1 && have >= need;
}

}  // namespace steerd::core
