#pragma once

// The built daemon as operators run it, for the benchmarks that drive it
// over loopback against the throwaway server (STEERD_TEST_PG_DSN; start it
// with: eval "$(scripts/pg-test start)"). It runs in user scope, as it must
// under root, and finds no user manager: it asks the manager for its state
// directory in the background (three tries over 0.75 seconds before it falls
// back), which the start measured must not wait for. It works in a database
// of its own, with the apex tenant "acme", dropped by TeardownDaemon.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/daemon.h"
#include "core/error.h"

namespace steerd::bench {

// Makes the database name and the configuration.
Status SetupDaemon();
void TeardownDaemon();

// A running daemon and the address of its API. Its log is read on as it
// runs, so that a daemon that logs much never blocks on a full pipe.
struct RunningDaemon {
  std::unique_ptr<testing::Daemon> daemon;
  std::string address;
  std::chrono::steady_clock::duration to_serving{};
  std::unique_ptr<std::jthread> log_reader;

  // Stops reading the log and sends SIGTERM; the exit status.
  std::optional<int> Stop();
};

// Starts the daemon and waits until /livez answers 200; with a backup
// repository of its own (restic, in the setting's directory) when asked.
Result<RunningDaemon> StartDaemon(bool with_backups = false);

// The tenant database secret the daemon runs with; its stored secrets are
// sealed under a key derived from it.
inline constexpr std::string_view kTenantDbSecret = "bench-tenant-db-secret";

// The connection string of the daemon's control database.
const std::string& ControlDSN();

// Resident memory of a process now, and at its peak so far, in megabytes; 0
// when unknown.
double ResidentMB(pid_t pid);
double PeakResidentMB(pid_t pid);

// The median and 99th percentile of the milliseconds, as counters.
struct Spread {
  double median = 0, p99 = 0, max = 0;
};
Spread SpreadOf(std::vector<double> ms);

}  // namespace steerd::bench
