#include "backup/drill/report.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "backup/drill/verdict.h"
#include "backup/json_fields.h"
#include "core/text.h"

namespace steerd::drill {

Result<RestoreReport> ParseRestoreReport(std::string_view body) {
  const nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) return Fail("the body is not JSON");
  if (!j.is_object()) return Fail("the body is not a JSON object");
  RestoreReport r;
  backup::JsonFields d(j);
  d.Text("payload", r.payload);
  d.Counts("rowsLoaded", r.rows_loaded);
  d.Int("blobsWritten", r.blobs_written);
  d.Texts("mismatches", r.mismatches);
  if (!d.error().empty()) return Fail(d.error());
  if (auto it = j.find("manifest"); it != j.end() && !it->is_null()) {
    auto m = backup::DecodeManifest(*it, backup::ManifestKeys::kCamelCase, &r.created_at);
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
    const size_t shown = std::min<size_t>(report.mismatches.size(), 5);
    return Fail(
        fmt::format("restore reported {} mismatches: {}", report.mismatches.size(),
                    fmt::join(report.mismatches.begin(), report.mismatches.begin() + shown, "; ")));
  }
  const auto& payloads = m->payloads;
  if (std::find(payloads.begin(), payloads.end(), backup::kDumpPayload) != payloads.end() &&
      report.payload != backup::kDumpPayload) {
    return Fail(fmt::format("archive carries {} but the restore loaded {}", backup::kDumpPayload,
                            report.payload));
  }
  return m;
}

}  // namespace steerd::drill
