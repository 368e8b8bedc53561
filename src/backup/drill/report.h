#pragma once

// The restore report a drilled daemon answers after loading an archive, and
// the check that it loaded what the archive holds.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "backup/archive.h"
#include "core/error.h"

namespace steerd::backup::drill {

struct RestoreReport {
  std::string payload;  // the payload the daemon loaded
  // The archive's manifest as the daemon read it; created_at stays text
  // until the check converts it.
  backup::Manifest manifest;
  std::string created_at;
  std::map<std::string, int64_t> rows_loaded;
  int64_t blobs_written = 0;
  std::vector<std::string> mismatches;
};

// Reads the report's JSON; members of the wrong type fail, missing ones stay
// empty.
Result<RestoreReport> ParseRestoreReport(std::string_view body);

// The report's manifest with createdAt as Unix milliseconds.
Result<backup::Manifest> ReportManifest(const RestoreReport& report);

// The archive's manifest when the daemon reports a clean load of it.
Result<backup::Manifest> VerifyReport(const RestoreReport& report);

}  // namespace steerd::backup::drill
