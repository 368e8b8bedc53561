#pragma once

#include <string>

#include "api/operations.h"

namespace steerd::testing {

// A readiness pinger over a fresh libpq connection per ping, standing in for
// the control database's pool.
class PqPinger : public api::Pinger {
 public:
  explicit PqPinger(std::string dsn) : dsn_(std::move(dsn)) {}
  Status Ping(const Context& ctx) override;

 private:
  std::string dsn_;
};

}  // namespace steerd::testing
