#pragma once

// Row and parameter records of the statements on tenant_mail; parameter
// fields in placeholder order.

#include <cstdint>
#include <optional>
#include <string>

namespace steerd::db {

// One row of tenant_mail; IngestEnabled is a 0/1 flag.
struct TenantMail {
  std::string ID;
  std::string TenantID;
  std::string Address;
  std::optional<std::string> ForwardTo;
  int64_t IngestEnabled = 0;
  std::string Status;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;

  bool operator==(const TenantMail&) const = default;
};

// The written row holds every column, so it is the row itself.
using CreateTenantMailParams = TenantMail;

struct UpdateTenantMailParams {
  std::string TenantID;
  std::optional<std::string> ForwardTo;
  int64_t IngestEnabled = 0;
  std::string Status;
  int64_t UpdatedAt = 0;
};

}  // namespace steerd::db
