#pragma once

#include <string_view>

#include "core/duration.h"

namespace steerd::dbx {

// The four limits of a connection pool.
struct PoolConfig {
  // Most connections open at once; 0 or less leaves the pool unlimited.
  int MaxOpenConns = 0;
  // Most idle connections kept; 0 or less keeps none, and a value above a
  // positive MaxOpenConns is lowered to it.
  int MaxIdleConns = 0;
  // How long a connection may sit idle before it is closed; 0 or less: forever.
  Duration ConnMaxIdleTime{};
  // How long a connection may live before it is closed; 0 or less: forever.
  Duration ConnMaxLifetime{};

  // This config with each field replaced by the environment variable prefix +
  // "_MAX_OPEN_CONNS", "_MAX_IDLE_CONNS", "_CONN_MAX_IDLE_TIME" or
  // "_CONN_MAX_LIFETIME" when that variable, trimmed, parses; a value that is
  // blank or does not parse keeps the field, silently.
  PoolConfig FromEnv(std::string_view prefix) const;
};

// The control pool's defaults before the environment is read.
inline constexpr PoolConfig kControlPoolDefaults{8, 2, std::chrono::minutes(1),
                                                 std::chrono::minutes(30)};
// The job pool's fixed limits, read from no environment variable.
inline constexpr PoolConfig kJobPoolConfig{3, 3, std::chrono::minutes(1), std::chrono::minutes(30)};
// The limits of the connections a pool lends for holding session locks
// (Pool::AcquireForHold): far more than a control plane holds at once, and
// two kept idle for the pass that takes one tenant's lock after another.
inline constexpr PoolConfig kHoldPoolConfig{16, 2, std::chrono::minutes(1),
                                            std::chrono::minutes(30)};
// The prefix of the control pool's environment variables.
inline constexpr std::string_view kControlPoolEnvPrefix = "VYR_CONTROL_DB";

}  // namespace steerd::dbx
