/*
 * Answers a tenant's admin requests for backup, restore, erasure ledger and replay from a plain
 * directory of files in place of a real tenant daemon. Serve matches the route, checks the service
 * token and then holds one mutex for the whole request, so the helpers that touch the directory
 * run one at a time. A backup packs every file of the directory into one payload of a ZIP, and a
 * restore unpacks that payload, swaps the directory and compares the loaded row counts with the
 * manifest. The database, if one is configured, gets only the import tables.
 */
#include "support/runtime/standin_admin.h"

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "core/context.h"
#include "crypto/encoding.h"
#include "dbx/conn.h"
#include "support/backup/service_token.h"
#include "support/backup/zip_writer.h"

namespace steerd::standin {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Files = std::map<std::string, std::string>;  // relative path -> bytes

constexpr char kLedger[] = "erasures.json";
constexpr char kReplays[] = "replays.json";
constexpr char kPayload[] = "db.dump";
// Stands in wherever the ledger file is absent, so a fresh data directory still backs up, with an
// erasure_max_seq of 0.
constexpr char kEmptyLedger[] = "{\"items\":[]}";
constexpr uint64_t kArchiveLimit = 1ull << 30;
constexpr uint64_t kLedgerLimit = 16ull << 20;

// The part of the tenant's schema the control plane reads and writes
// itself: the import bookkeeping it carries across a promote.
constexpr const char* kImportTables[] = {
    "CREATE TABLE IF NOT EXISTS import_session (id text PRIMARY KEY, name text NOT NULL, "
    "created_at bigint NOT NULL)",
    "CREATE TABLE IF NOT EXISTS import_file (id text PRIMARY KEY, session_id text NOT NULL, "
    "name text NOT NULL)",
    "CREATE TABLE IF NOT EXISTS import_run (id text PRIMARY KEY, session_id text NOT NULL, "
    "status text NOT NULL)",
};

const std::vector<std::string> kBackupClaims = {"backup:write"};
const std::vector<std::string> kReplayClaims = {"projects:write", "worktime:write", "people:write",
                                                "finance:write",  "settings:write", "backup:write"};

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Keeps an absent file apart from an empty one: nullopt lets callers fall back to a default, while
// an empty file comes back as an empty string and is judged as content.
std::optional<std::string> ReadIfPresent(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  return ReadFile(path);
}

bool WriteFile(const fs::path& path, std::string_view bytes) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so a write that fails only then still shows in the stream state
  // returned below.
  out.close();
  return static_cast<bool>(out);
}

// Replaces the file whole, so a reader never sees half of it.
bool ReplaceFile(const fs::path& path, std::string_view bytes) {
  // The new file lies in the same directory as its target, so the rename stays within one file
  // system, where it replaces the target in one step.
  const fs::path tmp = path.string() + ".new";
  if (!WriteFile(tmp, bytes)) return false;
  std::error_code ec;
  fs::rename(tmp, path, ec);
  return !ec;
}

// Every regular file below the directory; links and other kinds are no data.
Files ReadTree(const fs::path& dir) {
  Files out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // is_regular_file follows links, so a link to a file would pass without the second test.
    if (it->is_regular_file() && !it->is_symlink()) {
      // Keys use forward slashes and are relative to the directory, the form in which SafeRelative
      // checks them and CountTables looks for "v1/".
      out[fs::relative(it->path(), dir).generic_string()] = ReadFile(it->path());
    }
  }
  return out;
}

// A path a restore may write: relative, no empty, "." or ".." component.
bool SafeRelative(const std::string& rel) {
  if (rel.empty() || rel.front() == '/') return false;
  std::stringstream parts(rel);
  for (std::string part; std::getline(parts, part, '/');) {
    if (part.empty() || part == "." || part == "..") return false;
  }
  // getline yields no empty last part for "a/b/", so the loop passes it and the trailing slash has
  // to be caught here; "a//b" already fails in the loop on its empty middle part.
  return rel.back() != '/';
}

// The read API's tables: each JSON fixture below v1/ counts the items of its
// list (or its "items" list), any other JSON as one row; other files under
// v1/ are blobs.
struct Tables {
  std::map<std::string, int64_t> rows;
  int64_t blobs = 0;
};

// Counts by relative path: "v1/x.json" holding {"items":[1,2]} gives 2, a bare list of three gives
// 3, and {"a":1} gives 1. ArchiveOf puts these counts into the manifest and Restore counts the
// loaded files with the same function, so a change here shifts both sides alike, but not archives
// made earlier.
Tables CountTables(const Files& files) {
  Tables t;
  for (const auto& [rel, bytes] : files) {
    if (!rel.starts_with("v1/")) continue;
    if (!rel.ends_with(".json")) {
      ++t.blobs;
      continue;
    }
    // With exceptions off, malformed JSON yields a discarded value that is neither array nor
    // object, so the file counts as one row.
    auto j = Json::parse(bytes, nullptr, false);
    int64_t n = 1;
    if (j.is_array()) n = static_cast<int64_t>(j.size());
    if (j.is_object() && j.contains("items") && j["items"].is_array()) {
      n = static_cast<int64_t>(j["items"].size());
    }
    t.rows[rel] = n;
  }
  return t;
}

// The highest "seq" of a ledger, or nothing when it is not one.
std::optional<int64_t> LedgerTop(std::string_view bytes) {
  auto j = Json::parse(bytes, nullptr, false);
  if (!j.is_object() || !j.contains("items") || !j["items"].is_array()) return std::nullopt;
  // An empty ledger is valid and gives 0. Items without an integer "seq" are passed over, so seqs
  // 3 and 7 beside an item that has none give 7.
  int64_t top = 0;
  for (const auto& item : j["items"]) {
    if (item.is_object() && item.contains("seq") && item["seq"].is_number_integer()) {
      top = std::max(top, item["seq"].get<int64_t>());
    }
  }
  return top;
}

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string Rfc3339(int64_t millis) {
  int64_t rest = millis % 1000;
  // The remainder of a negative time is negative in C++; adding 1000 keeps the milliseconds in 0
  // to 999 and rounds the seconds down. For -1 the rest becomes 999 and the seconds -1, which
  // prints as 1969-12-31T23:59:59.999Z.
  if (rest < 0) rest += 1000;
  const std::time_t secs = static_cast<std::time_t>((millis - rest) / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  char out[48];
  std::snprintf(out, sizeof out, "%s.%03dZ", buf, static_cast<int>(rest));
  return out;
}

// Knows titles for 400 and 422 only and calls any other status an internal error, which is why
// Serve writes its 401 answer itself.
void Problem(http::ResponseWriter& w, int status, const std::string& detail) {
  const char* title = status == 400   ? "Bad Request"
                      : status == 422 ? "Unprocessable Entity"
                                      : "Internal Server Error";
  w.Header().Set("Content-Type", "application/problem+json");
  w.WriteHeader(status);
  (void)w.Write(Json{{"title", title}, {"status", status}, {"detail", detail}}.dump());
}

// The archive of the data: manifest, ledger, then the db.dump payload that
// holds every file of the data directory.
std::optional<std::string> ArchiveOf(const fs::path& dir, std::string& why) {
  // The tree is read once, and the ledger, the payload and the counts all come from that one copy,
  // so they agree with each other. On success the result names a temporary file that the caller
  // must remove; on failure it is nullopt, with the reason in `why`.
  const Files files = ReadTree(dir);
  const std::string ledger = files.count(kLedger) ? files.at(kLedger) : kEmptyLedger;
  auto top = LedgerTop(ledger);
  if (!top) {
    why = std::string(kLedger) + " is not a ledger";
    return std::nullopt;
  }
  Json dump{{"files", Json::object()}};
  // JSON strings must be valid UTF-8 while files may hold arbitrary bytes, hence Base64. The
  // ledger travels twice, here and as its own member; Restore lets the separate member win.
  for (const auto& [rel, bytes] : files) dump["files"][rel] = crypto::Base64Encode(bytes);
  const Tables tables = CountTables(files);
  Json manifest{{"format_version", 1},
                {"tenant_slug", ""},
                {"created_at", NowMillis()},
                {"goose_version", 1},
                {"pg_major", 15},
                {"payloads", {kPayload}},
                {"binary_version", "standin"},
                {"table_counts", tables.rows},
                {"sequences", Json::object()},
                {"audit_max_seq", 0},
                {"active_employees", 0},
                {"issued_documents", 0},
                {"blobs_referenced", tables.blobs},
                {"blobs_missing", 0},
                {"secret_key_fingerprint", ""},
                {"erasure_max_seq", *top},
                {"retention_years", 10}};
  char name[] = "/tmp/standin-archive-XXXXXX";
  // mkstemp creates the file under a unique name. Only the name is needed, since WriteZip opens it
  // by path, so the descriptor is closed at once.
  const int fd = ::mkstemp(name);
  if (fd < 0) {
    why = "cannot create a temporary file";
    return std::nullopt;
  }
  ::close(fd);
  try {
    backuptest::WriteZip(
        name, {{"manifest.json", manifest.dump()}, {kLedger, ledger}, {kPayload, dump.dump()}});
  } catch (const std::exception& e) {
    ::unlink(name);
    why = e.what();
    return std::nullopt;
  }
  return std::string(name);
}

// The members of a ZIP held in memory, in the order of its directory.
std::optional<std::vector<std::pair<std::string, std::string>>> Members(const std::string& zip,
                                                                        std::string& why) {
  archive* a = archive_read_new();
  // The seekable reader goes by the ZIP's central directory, and it can because the whole archive
  // lies in memory. `zip` must stay alive until the reader is freed.
  archive_read_support_format_zip_seekable(a);
  std::vector<std::pair<std::string, std::string>> out;
  if (archive_read_open_memory(a, zip.data(), zip.size()) != ARCHIVE_OK) {
    why = std::string("read archive: ") + archive_error_string(a);
    archive_read_free(a);
    return std::nullopt;
  }
  archive_entry* e = nullptr;
  int rc;
  // A warning still delivers a usable entry, so reading goes on; any other result but the end of
  // the archive is a failure.
  while ((rc = archive_read_next_header(a, &e)) == ARCHIVE_OK || rc == ARCHIVE_WARN) {
    std::string bytes;
    char buf[64 * 1024];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) bytes.append(buf, n);
    // Leaves rc at OK or WARN, which is not ARCHIVE_EOF, so an entry whose data cannot be read
    // fails the whole archive below rather than coming back short.
    if (n < 0) break;
    const char* name = archive_entry_pathname(e);
    out.emplace_back(name ? name : "", std::move(bytes));
  }
  const bool ok = rc == ARCHIVE_EOF;
  // The error text belongs to the reader, so it is copied before the reader is freed.
  if (!ok) why = std::string("read archive: ") + archive_error_string(a);
  archive_read_free(a);
  if (!ok) return std::nullopt;
  return out;
}

// The manifest in the restore report's spelling.
Json ReportManifest(const Json& m) {
  static const std::pair<const char*, const char*> kKeys[] = {
      {"format_version", "formatVersion"},
      {"tenant_slug", "tenantSlug"},
      {"goose_version", "gooseVersion"},
      {"pg_major", "pgMajor"},
      {"payloads", "payloads"},
      {"binary_version", "binaryVersion"},
      {"table_counts", "tableCounts"},
      {"sequences", "sequences"},
      {"audit_max_seq", "auditMaxSeq"},
      {"active_employees", "activeEmployees"},
      {"issued_documents", "issuedDocuments"},
      {"blobs_referenced", "blobsReferenced"},
      {"blobs_missing", "blobsMissing"},
      {"secret_key_fingerprint", "secretKeyFingerprint"},
      {"erasure_max_seq", "erasureMaxSeq"},
      {"retention_years", "retentionYears"},
  };
  Json out = Json::object();
  for (const auto& [snake, camel] : kKeys) {
    if (m.contains(snake) && !m[snake].is_null()) out[camel] = m[snake];
  }
  const Json created = m.value("created_at", Json(0));
  // The manifest holds milliseconds while the report wants text: 1500 becomes
  // 1970-01-01T00:00:01.500Z. A missing or non-integer time is reported as the epoch.
  out["createdAt"] = Rfc3339(created.is_number_integer() ? created.get<int64_t>() : 0);
  return out;
}

}  // namespace

Admin::Admin(std::string dir, std::string key_hex, std::string database)
    : dir_(std::move(dir)), key_hex_(std::move(key_hex)), database_(std::move(database)) {
  std::error_code ec;
  fs::create_directories(dir_, ec);
}

// Does nothing without a database. Each statement creates its table only if it is absent, so this
// can run again on a database that has the tables, as it does after each restore.
Status Admin::Migrate() {
  if (database_.empty()) return {};
  auto conn = dbx::Conn::Connect(Context::Background(), database_);
  if (!conn) return Wrap(conn.error(), "open the database");
  for (const char* table : kImportTables) {
    auto r = (*conn)->ExecContext(Context::Background(), table);
    if (!r) return Wrap(r.error(), "create the import tables");
  }
  return {};
}

// Returns false, with nothing written, when method and path match no route, so the caller can try
// other handlers; true means the request was answered, even if with an error.
bool Admin::Serve(http::ResponseWriter& w, http::Request& r) {
  struct Route {
    const char* method;
    const char* path;
    std::vector<std::string> ids;
    const std::vector<std::string>* claims;
  };
  static const Route kRoutes[] = {
      {"GET", "/v1/admin/backup", {"control-backup"}, &kBackupClaims},
      {"POST", "/v1/admin/restore", {"control-restore", "control-drill"}, &kBackupClaims},
      {"GET", "/v1/admin/erasures", {"control-ledger"}, &kBackupClaims},
      {"POST", "/v1/admin/erasures/replay", {"control-replay"}, &kReplayClaims},
  };
  // Lets a test look at the state without a service token, so it is handled before the route table
  // and its token check.
  if (r.method == "GET" && r.path == "/standin/admin") {
    std::lock_guard lock(mu_);
    Show(w);
    return true;
  }
  const Route* route = nullptr;
  for (const auto& rt : kRoutes) {
    if (r.method == rt.method && r.path == rt.path) route = &rt;
  }
  if (route == nullptr) return false;
  if (auto why = backuptest::CheckServiceToken(key_hex_, r.headers.Get("Authorization"), route->ids,
                                               *route->claims);
      !why.empty()) {
    w.Header().Set("Content-Type", "application/problem+json");
    w.WriteHeader(401);
    (void)w.Write(Json{{"title", "Unauthorized"}, {"status", 401}, {"detail", why}}.dump());
    return true;
  }
  // Taken only after the token check and held until the answer is written. Backup, Restore, Replay
  // and Show rely on it and take no lock themselves, so the moment between a restore's two renames
  // is never seen by another request.
  std::lock_guard lock(mu_);
  if (r.path == "/v1/admin/backup") {
    Backup(w);
  } else if (r.path == "/v1/admin/restore") {
    Restore(w, r);
  } else if (r.path == "/v1/admin/erasures") {
    w.Header().Set("Content-Type", "application/json");
    (void)w.Write(ReadIfPresent(fs::path(dir_) / kLedger).value_or(kEmptyLedger));
  } else {
    Replay(w, r);
  }
  return true;
}

void Admin::Backup(http::ResponseWriter& w) {
  // A slow tenant lets a test catch the control plane in the middle of a
  // backup.
  if (const char* ms = std::getenv("STANDIN_BACKUP_DELAY_MS")) {
    // Sleeps with the mutex held, so other admin requests wait out the delay as well, and before
    // the directory is read, so the archive shows the data as it is after the delay.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoll(ms)));
  }
  std::string why;
  auto path = ArchiveOf(dir_, why);
  if (!path) return Problem(w, 500, why);
  // The file is opened before its name is removed: the open stream keeps the data readable, and
  // the space is freed when the stream closes, whichever way this method returns.
  std::ifstream in(*path, std::ios::binary);
  ::unlink(path->c_str());
  w.Header().Set("Content-Type", "application/zip");
  w.WriteHeader(200);
  // A cut archive must never look whole to the control plane: a failure
  // half-way ends the connection without the final chunk.
  std::string buf(1 << 20, '\0');
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last read usually comes up short and sets the fail bit, yet its bytes still count. An
    // archive of 2.5 MiB goes out as 1, 1 and 0.5 MiB, and then the loop condition ends it.
    if (in.gcount() <= 0) break;
    if (!w.Write(std::string_view(buf.data(), static_cast<size_t>(in.gcount())))) {
      return w.Abort();
    }
  }
  if (in.bad()) w.Abort();
}

void Admin::Restore(http::ResponseWriter& w, http::Request& r) {
  auto body = http::ReadAll(*r.body, kArchiveLimit);
  if (!body) return Problem(w, 400, body.error().Message());
  std::string why;
  auto members = Members(*body, why);
  if (!members) return Problem(w, 422, why);
  // Order matters, not just presence: the manifest must be the first member and the ledger the
  // second, as ArchiveOf writes them. The size test comes first so that both indexes exist.
  if (members->size() < 2 || (*members)[0].first != "manifest.json" ||
      (*members)[1].first != kLedger) {
    return Problem(w, 422, "archive does not start with manifest.json and erasures.json");
  }
  const Json manifest = Json::parse((*members)[0].second, nullptr, false);
  if (!manifest.is_object()) return Problem(w, 422, "manifest.json is not a JSON object");
  const std::string& ledger = (*members)[1].second;
  if (!LedgerTop(ledger)) return Problem(w, 422, "erasures.json is not a ledger");
  const std::string* payload = nullptr;
  for (const auto& [name, bytes] : *members) {
    if (name == kPayload) payload = &bytes;
  }
  if (payload == nullptr) return Problem(w, 422, "archive carries no db.dump");

  // A dump of this stand-in's own form is its files; another daemon's dump
  // is kept as it came.
  Files files;
  bool own = false;
  // Another daemon's dump need not be JSON, so the parse must not throw; a discarded value simply
  // falls through to the branch that keeps the bytes.
  const Json dump = Json::parse(*payload, nullptr, false);
  if (dump.is_object() && dump.contains("files") && dump["files"].is_object()) {
    own = true;
    for (const auto& [rel, encoded] : dump["files"].items()) {
      auto bytes = encoded.is_string() ? crypto::Base64Decode(encoded.get<std::string>())
                                       : Result<std::string>(Fail("not a string"));
      // Every name is checked before anything is written, so a path such as "../x" rejects the
      // archive with 422 while the old data is still untouched.
      if (!SafeRelative(rel) || !bytes) {
        return Problem(w, 422, "db.dump names a file it cannot hold: " + rel);
      }
      files[rel] = std::move(*bytes);
    }
  } else {
    // The next backup wraps this file like any other, and restoring that backup yields the same
    // bytes again.
    files[kPayload] = *payload;
  }
  // Set after the payload's files so that the archive's own ledger member replaces any copy the
  // dump carried.
  files[kLedger] = ledger;

  // The new data is written beside the old and swapped in whole.
  const fs::path dir(dir_);
  const fs::path fresh = dir.string() + ".restoring";
  const fs::path old = dir.string() + ".replaced";
  std::error_code ec;
  // Clears what an interrupted restore may have left. Stale files in the first directory would
  // otherwise end up in the restored data, and a leftover second one would block the rename of the
  // old data.
  fs::remove_all(fresh, ec);
  fs::remove_all(old, ec);
  for (const auto& [rel, bytes] : files) {
    if (!WriteFile(fresh / rel, bytes)) return Problem(w, 500, "cannot write " + rel);
  }
  fs::create_directories(fresh, ec);
  // The control plane may have purged the storage, data directory and all.
  const bool had = fs::exists(dir, ec);
  // With no old directory the rename is skipped, and ec is clear because exists does not treat a
  // missing path as an error.
  if (had) fs::rename(dir, old, ec);
  if (ec) return Problem(w, 500, "cannot set the old data aside: " + ec.message());
  fs::rename(fresh, dir, ec);
  if (ec) {
    // A separate error code, so that putting the old data back does not overwrite the reason
    // reported below.
    std::error_code back;
    if (had) fs::rename(old, dir, back);
    return Problem(w, 500, "cannot put the restored data in place: " + ec.message());
  }
  fs::remove_all(old, ec);
  // A restore lands on a database the control plane has just created.
  if (auto st = Migrate(); !st) return Problem(w, 500, st.error().Message());

  const Tables loaded = CountTables(files);
  Json mismatches = Json::array();
  // Only this form of dump can be counted file by file; for any other, the list of mismatches
  // stays empty.
  if (own) {
    const Json counts = manifest.value("table_counts", Json::object());
    for (const auto& [table, rows] : loaded.rows) {
      // If the manifest counts 3 for "v1/x.json" and 2 were loaded, the line reads "v1/x.json:
      // manifest counts 3, loaded 2". Differences are reported in the answer and do not fail the
      // restore, and a table the manifest does not mention is passed over.
      if (counts.contains(table) && counts[table] != rows) {
        mismatches.push_back(table + ": manifest counts " + counts[table].dump() + ", loaded " +
                             std::to_string(rows));
      }
    }
    // The other direction: tables that the manifest counts but the dump did not bring.
    if (counts.is_object()) {
      for (const auto& [table, n] : counts.items()) {
        if (!loaded.rows.count(table)) mismatches.push_back(table + ": not in the dump");
      }
    }
  }
  w.Header().Set("Content-Type", "application/json");
  (void)w.Write(Json{
      {"payload", kPayload},
      {"manifest", ReportManifest(manifest)},
      {"rowsLoaded", loaded.rows},
      {"blobsWritten", loaded.blobs},
      {"mismatches",
       mismatches}}.dump());
}

void Admin::Replay(http::ResponseWriter& w, http::Request& r) {
  auto body = http::ReadAll(*r.body, kLedgerLimit);
  if (!body) return Problem(w, 400, body.error().Message());
  const fs::path path = fs::path(dir_) / kReplays;
  // A missing, malformed or non-list file starts a new list rather than failing the request.
  Json replays = Json::parse(ReadIfPresent(path).value_or("[]"), nullptr, false);
  if (!replays.is_array()) replays = Json::array();
  // The body is kept as a JSON string, unparsed, so a test sees the exact text that was sent, in
  // order of arrival.
  replays.push_back(*body);
  if (!ReplaceFile(path, replays.dump())) return Problem(w, 500, "cannot record the replay");
  w.WriteHeader(200);
}

// Both the ledger and each replay appear as strings holding their original text, not as nested
// JSON, so a reader has to parse them once more.
void Admin::Show(http::ResponseWriter& w) {
  const fs::path dir(dir_);
  Json replays = Json::parse(ReadIfPresent(dir / kReplays).value_or("[]"), nullptr, false);
  w.Header().Set("Content-Type", "application/json");
  (void)w.Write(Json{{"ledger", ReadIfPresent(dir / kLedger).value_or(kEmptyLedger)},
                     {"replays", replays.is_array() ? replays : Json::array()}}
                    .dump());
}

}  // namespace steerd::standin
