#pragma once

// The tenant archive as the control plane sees it: a ZIP file the tenant
// daemon writes, whose first member is the manifest and whose second is the
// erasure ledger. The control plane never writes an archive; it checks one,
// copies the ledger out of it and pins the release it was taken on.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace steerd::backup {

inline constexpr std::string_view kArchiveName = "backup.zip";
inline constexpr std::string_view kManifestName = "manifest.json";
inline constexpr std::string_view kLedgerName = "erasures.json";
inline constexpr std::string_view kReleaseName = "release.json";
inline constexpr std::string_view kDumpPayload = "db.dump";

// The ledger is read whole into memory, so it is capped; a ledger fetched
// live from a tenant has the same cap.
inline constexpr int64_t kLedgerLimit = 16 * 1024 * 1024;
// The manifest and the release pin are read whole into memory too. A
// manifest names one count per table and sequence, a few kilobytes for any
// real tenant; a pin holds two short texts.
inline constexpr int64_t kManifestLimit = 1024 * 1024;
inline constexpr int64_t kReleaseLimit = 64 * 1024;

inline constexpr int kMinRetentionYears = 1;
inline constexpr int kMaxRetentionYears = 30;

struct Manifest {
  int format_version = 0;
  std::string tenant_slug;
  int64_t created_at = 0;
  int64_t goose_version = 0;
  int64_t pg_major = 0;
  std::vector<std::string> payloads;
  std::string binary_version;
  std::map<std::string, int64_t> table_counts;
  std::map<std::string, int64_t> sequences;
  int64_t audit_max_seq = 0;
  int64_t active_employees = 0;
  int64_t issued_documents = 0;
  int64_t blobs_referenced = 0;
  int64_t blobs_missing = 0;
  std::string secret_key_fingerprint;
  int64_t erasure_max_seq = 0;
  int retention_years = 0;
};

// Every refusal of what an archive holds (damaged, empty, too large, out of
// order, unfit to restore) carries ErrorKind::kValidation, its words
// unchanged; a failure of this host to open, read or write a file does not.

// Reads the manifest member; judges nothing (see Restorable). Keys it does
// not know are ignored, missing keys stay zero, a value of the wrong JSON
// type fails.
Result<Manifest> ReadArchiveManifest(const std::string& archive_path);

// The manifest's members under the archive's own snake-case names, or the
// camel-case names of the tenant daemon's restore report, which writes
// createdAt as RFC 3339 text: that is handed back unconverted.
enum class ManifestKeys { kArchive, kCamelCase };
Result<Manifest> ParseManifestJSON(std::string_view json, ManifestKeys keys,
                                   std::string* created_at_text = nullptr);

// Whether a restore of the archive could succeed: it carries the database
// dump, lacks no blob and asks for a retention this platform honours.
Status Restorable(const Manifest& m);

// SHA-256 of the whole file, lower-case hex, read in blocks.
Result<std::string> FileDigest(const std::string& path);
// The same digest of the bytes a producer hands, piece by piece, to the
// writer it is given; the producer's failure is returned unchanged.
using DigestWriter = std::function<Status(std::string_view piece)>;
Result<std::string> StreamDigest(const std::function<Status(const DigestWriter& write)>& produce);

// Copies the ledger member byte for byte to dest (mode 0600) after checking
// it ends at the manifest's sequence.
Status ExtractLedger(const std::string& archive_path, const std::string& dest,
                     int64_t erasure_max_seq);

// Parses a ledger and checks its highest "seq" equals want.
Status CheckLedger(std::string_view bytes, int64_t want);

// The release pin: which image the tenant ran when the archive was taken.
Status WriteRelease(const std::string& path, std::string_view image_ref, std::string_view digest);

struct ReleasePin {
  std::string image_ref;
  std::string digest;
};
Result<ReleasePin> ReadRelease(const std::string& path);
// Missing keys give empty values; callers decide whether an empty pin will do.
Result<ReleasePin> ParseRelease(std::string_view bytes);

}  // namespace steerd::backup
