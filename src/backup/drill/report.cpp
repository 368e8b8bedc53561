/*
 * Turns a daemon's restore answer into a typed report and decides whether the archive was really
 * loaded. ParseRestoreReport checks only the JSON's shape; VerifyReport then judges the content,
 * going through ReportManifest, which alone turns the textual creation time into milliseconds. The
 * manifest VerifyReport hands back therefore has a usable created_at, while the one inside the
 * report does not promise it.
 */
#include "backup/drill/report.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "backup/drill/verdict.h"
#include "backup/rfc3339.h"
#include "core/json_depth.h"
#include "core/text.h"

namespace steerd::backup::drill {

namespace {

using Json = nlohmann::json;

std::string NotA(const char* key, const char* want) {
  return fmt::format("key {:?} is not {}", key, want);
}

// nlohmann keeps a non-negative integer as unsigned, so the upper bound needs its own test:
// 9223372036854775807 passes, 9223372036854775808 would turn negative in int64_t and is refused.
// 3.0 is a float here and is refused too.
bool WholeNumber(const Json& v) {
  return v.is_number_integer() &&
         !(v.is_number_unsigned() &&
           v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
}

}  // namespace

Result<RestoreReport> ParseRestoreReport(std::string_view body) {
  // The manifest inside is encoded again to be decoded as one, and encoding
  // recurses once per level.
  if (!JsonNestingWithin(body)) {
    return Fail(fmt::format("the body nests deeper than {} levels", kMaxJsonNesting));
  }
  const Json j = Json::parse(body, nullptr, false);
  if (j.is_discarded()) return Fail("the body is not JSON");
  if (!j.is_object()) return Fail("the body is not a JSON object");
  // A member set to null counts as missing, so it leaves the field's default instead of failing
  // the type check.
  auto member = [&j](const char* key) -> const Json* {
    auto it = j.find(key);
    return it == j.end() || it->is_null() ? nullptr : &*it;
  };
  RestoreReport r;
  if (const Json* v = member("payload")) {
    if (!v->is_string()) return Fail(NotA("payload", "a string"));
    r.payload = v->get<std::string>();
  }
  if (const Json* v = member("rowsLoaded")) {
    if (!v->is_object()) return Fail(NotA("rowsLoaded", "an object"));
    for (const auto& [table, n] : v->items()) {
      if (!WholeNumber(n)) return Fail(NotA("rowsLoaded", "an object of whole numbers"));
      r.rows_loaded[table] = n.get<int64_t>();
    }
  }
  if (const Json* v = member("blobsWritten")) {
    if (!WholeNumber(*v)) return Fail(NotA("blobsWritten", "a whole number"));
    r.blobs_written = v->get<int64_t>();
  }
  if (const Json* v = member("mismatches")) {
    if (!v->is_array()) return Fail(NotA("mismatches", "a list"));
    for (const auto& m : *v) {
      if (!m.is_string()) return Fail(NotA("mismatches", "a list of strings"));
      r.mismatches.push_back(m.get<std::string>());
    }
  }
  if (const Json* v = member("manifest")) {
    // The manifest's creation time comes out through the last argument as text; ReportManifest
    // reads it later.
    auto m = backup::ParseManifestJSON(v->dump(), backup::ManifestKeys::kCamelCase, &r.created_at);
    if (!m) return Wrap(m.error(), "manifest");
    r.manifest = std::move(*m);
  }
  return r;
}

Result<backup::Manifest> ReportManifest(const RestoreReport& report) {
  auto at = ParseRFC3339(TrimSpace(report.created_at));
  if (!at) {
    return Fail(
        fmt::format("restore report carries an unreadable createdAt {:?}", report.created_at));
  }
  backup::Manifest m = report.manifest;
  m.created_at =
      std::chrono::duration_cast<std::chrono::milliseconds>(at->time_since_epoch()).count();
  return m;
}

Result<backup::Manifest> VerifyReport(const RestoreReport& report) {
  auto m = ReportManifest(report);
  if (!m) return m;
  if (!report.mismatches.empty()) {
    // Quotes at most five mismatches but states the full number: with 7 of them the message says 7
    // and lists the first 5.
    const size_t shown = std::min<size_t>(report.mismatches.size(), 5);
    return Fail(
        fmt::format("restore reported {} mismatches: {}", report.mismatches.size(),
                    fmt::join(report.mismatches.begin(), report.mismatches.begin() + shown, "; ")));
  }
  // Only an archive that lists the dump payload obliges the daemon to have loaded it; the row and
  // blob counts are not judged here.
  const auto& payloads = m->payloads;
  if (std::find(payloads.begin(), payloads.end(), backup::kDumpPayload) != payloads.end() &&
      report.payload != backup::kDumpPayload) {
    return Fail(fmt::format("archive carries {} but the restore loaded {}", backup::kDumpPayload,
                            report.payload));
  }
  return m;
}

}  // namespace steerd::backup::drill
