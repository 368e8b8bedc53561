#include "backup/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "backup/file_io.h"
#include "crypto/encoding.h"

namespace steerd::backup {
namespace {

using Json = nlohmann::json;

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveCloser>;

std::string ArchiveText(archive* a) {
  const char* s = archive_error_string(a);
  return s != nullptr ? s : "unknown archive error";
}

// A refusal of what the archive holds: its sender's fault, not this host's.
std::unexpected<Error> Refuse(std::string message) {
  return Fail(Error(std::move(message)).As(ErrorKind::kValidation));
}
Error Refusal(const Error& e) { return e.As(ErrorKind::kValidation); }

// Whether the reader failed on this host (the file cannot be opened or
// read) rather than on the bytes it found.
bool HostFailure(archive* a) {
  switch (archive_errno(a)) {
    case ENOENT:
    case EACCES:
    case EPERM:
    case EIO:
    case ENOMEM:
    case EMFILE:
    case ENFILE:
    case EISDIR:
      return true;
    default:
      return false;
  }
}

// libarchive refuses a ZIP without members as an unknown format; such a file
// is a well-formed archive, and it must be told apart from a damaged one.
// It is nothing but the end-of-directory record, possibly with a comment, so
// no more than that is ever read of a file that failed to open.
bool IsEmptyZip(const std::string& path) {
  constexpr size_t kLargest = 22 + 65535;
  auto bytes = ReadFileUpTo(path, kLargest + 1);
  if (!bytes || bytes->size() < 22 || bytes->size() > kLargest) return false;
  const std::string& b = *bytes;
  if (b.compare(0, 4, "PK\x05\x06") != 0) return false;
  auto u16 = [&](size_t at) {
    return static_cast<unsigned>(static_cast<unsigned char>(b[at])) |
           static_cast<unsigned>(static_cast<unsigned char>(b[at + 1])) << 8;
  };
  return u16(8) == 0 && u16(10) == 0 && 22 + u16(20) == b.size();
}

// Opens the ZIP through its central directory, so "first" and "second"
// member mean what the directory lists, not what happens to lead the file.
// A null archive stands for a ZIP without members.
Result<ArchivePtr> OpenZip(const std::string& path) {
  ArchivePtr a(archive_read_new());
  if (!a) throw std::bad_alloc();
  archive_read_support_format_zip_seekable(a.get());
  if (archive_read_open_filename(a.get(), path.c_str(), 64 * 1024) != ARCHIVE_OK) {
    if (IsEmptyZip(path)) return ArchivePtr();
    if (HostFailure(a.get())) return Fail(fmt::format("read archive: {}", ArchiveText(a.get())));
    // The reader's own words do not say why a sender's file is no ZIP: it
    // was empty, or it lacks the directory at its end, as a cut one does.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && st.st_size == 0) {
      return Refuse("read archive: the file is empty");
    }
    return Refuse(
        fmt::format("read archive: not a ZIP file, or one cut short: {}", ArchiveText(a.get())));
  }
  return a;
}

struct Member {
  std::string name;
  // The uncompressed size the central directory declares, when it does.
  std::optional<int64_t> size;
};

// The next member; empty optional at the end of the archive.
Result<std::optional<Member>> NextMember(archive* a) {
  archive_entry* e = nullptr;
  int rc = archive_read_next_header(a, &e);
  if (rc == ARCHIVE_EOF) return std::optional<Member>();
  if (rc < ARCHIVE_WARN) return Refuse(fmt::format("read archive: {}", ArchiveText(a)));
  Member m;
  const char* name = archive_entry_pathname(e);
  m.name = name != nullptr ? name : "";
  if (archive_entry_size_is_set(e) != 0) m.size = archive_entry_size(e);
  return std::optional<Member>(std::move(m));
}

std::unexpected<Error> TooLarge(std::string_view name, int64_t limit) {
  return Refuse(fmt::format("{} is larger than {} bytes", name, limit));
}

// The current member whole, refused when it is larger than limit: by the
// size the directory declares before anything is inflated, and by the bytes
// that actually come out, which a damaged or hostile archive may make more.
// A read failure reads "<verb> <name>: <cause>".
Result<std::string> ReadMember(archive* a, const Member& m, int64_t limit, std::string_view verb) {
  if (m.size && *m.size > limit) return TooLarge(m.name, limit);
  std::string bytes;
  char buf[64 * 1024];
  while (static_cast<int64_t>(bytes.size()) <= limit) {
    la_ssize_t n = archive_read_data(a, buf, sizeof buf);
    if (n < 0) return Refuse(fmt::format("{} {}: {}", verb, m.name, ArchiveText(a)));
    if (n == 0) break;
    size_t room = static_cast<size_t>(limit + 1) - bytes.size();
    bytes.append(buf, std::min<size_t>(static_cast<size_t>(n), room));
  }
  if (static_cast<int64_t>(bytes.size()) > limit) return TooLarge(m.name, limit);
  return bytes;
}

// Lenient decoding: a missing or null key keeps the zero value; a value of
// another JSON type is refused.
class Decoder {
 public:
  explicit Decoder(const nlohmann::json& j) : j_(j) {}
  const std::string& error() const { return error_; }

  template <typename T>
  void Int(const char* key, T& out) {
    const nlohmann::json* v = Find(key);
    if (v == nullptr) return;
    if (!v->is_number_integer()) return Bad(key, "a whole number");
    if (v->is_number_unsigned() &&
        v->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
      return Bad(key, "a number in range");
    }
    int64_t x = v->get<int64_t>();
    if (x < std::numeric_limits<T>::min() || x > std::numeric_limits<T>::max()) {
      return Bad(key, "a number in range");
    }
    out = static_cast<T>(x);
  }
  void Text(const char* key, std::string& out) {
    const nlohmann::json* v = Find(key);
    if (v == nullptr) return;
    if (!v->is_string()) return Bad(key, "a string");
    out = v->get<std::string>();
  }
  void Texts(const char* key, std::vector<std::string>& out) {
    const nlohmann::json* v = Find(key);
    if (v == nullptr) return;
    if (!v->is_array()) return Bad(key, "a list");
    for (const auto& x : *v) {
      if (!x.is_string()) return Bad(key, "a list of strings");
      out.push_back(x.get<std::string>());
    }
  }
  void Counts(const char* key, std::map<std::string, int64_t>& out) {
    const nlohmann::json* v = Find(key);
    if (v == nullptr) return;
    if (!v->is_object()) return Bad(key, "an object");
    for (const auto& [k, x] : v->items()) {
      if (!x.is_number_integer() ||
          (x.is_number_unsigned() &&
           x.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))) {
        return Bad(key, "an object of whole numbers");
      }
      out[k] = x.get<int64_t>();
    }
  }

 private:
  const nlohmann::json* Find(const char* key) {
    if (!error_.empty()) return nullptr;
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void Bad(const char* key, const char* want) {
    error_ = fmt::format("key {:?} is not {}", key, want);
  }

  const nlohmann::json& j_;
  std::string error_;
};

Result<Manifest> DecodeManifest(const Json& j, ManifestKeys keys, std::string* created_at_text) {
  if (!j.is_object()) return Fail("manifest is not a JSON object");
  const bool camel = keys == ManifestKeys::kCamelCase;
  auto key = [camel](const char* snake, const char* camel_name) {
    return camel ? camel_name : snake;
  };
  Manifest m;
  Decoder d(j);
  d.Int(key("format_version", "formatVersion"), m.format_version);
  d.Text(key("tenant_slug", "tenantSlug"), m.tenant_slug);
  if (camel) {
    std::string text;
    d.Text("createdAt", text);
    if (created_at_text != nullptr) *created_at_text = std::move(text);
  } else {
    d.Int("created_at", m.created_at);
  }
  d.Int(key("goose_version", "gooseVersion"), m.goose_version);
  d.Int(key("pg_major", "pgMajor"), m.pg_major);
  d.Texts("payloads", m.payloads);
  d.Text(key("binary_version", "binaryVersion"), m.binary_version);
  d.Counts(key("table_counts", "tableCounts"), m.table_counts);
  d.Counts("sequences", m.sequences);
  d.Int(key("audit_max_seq", "auditMaxSeq"), m.audit_max_seq);
  d.Int(key("active_employees", "activeEmployees"), m.active_employees);
  d.Int(key("issued_documents", "issuedDocuments"), m.issued_documents);
  d.Int(key("blobs_referenced", "blobsReferenced"), m.blobs_referenced);
  d.Int(key("blobs_missing", "blobsMissing"), m.blobs_missing);
  d.Text(key("secret_key_fingerprint", "secretKeyFingerprint"), m.secret_key_fingerprint);
  d.Int(key("erasure_max_seq", "erasureMaxSeq"), m.erasure_max_seq);
  d.Int(key("retention_years", "retentionYears"), m.retention_years);
  if (!d.error().empty()) return Fail(d.error());
  return m;
}

}  // namespace

Result<Manifest> ParseManifestJSON(std::string_view json, ManifestKeys keys,
                                   std::string* created_at_text) {
  const Json j = Json::parse(json, nullptr, false);
  if (j.is_discarded()) return Fail("manifest is not JSON");
  return DecodeManifest(j, keys, created_at_text);
}

Result<Manifest> ReadArchiveManifest(const std::string& archive_path) {
  auto a = OpenZip(archive_path);
  if (!a) return std::unexpected(a.error());
  if (!*a) return Refuse("archive is empty");
  auto first = NextMember(a->get());
  if (!first) return std::unexpected(first.error());
  if (!*first) return Refuse("archive is empty");
  if ((*first)->name != kManifestName) {
    return Refuse(fmt::format("archive starts with {:?}, want {}", (*first)->name, kManifestName));
  }
  auto bytes = ReadMember(a->get(), **first, kManifestLimit, "read");
  if (!bytes) return std::unexpected(bytes.error());
  // Only the first JSON value counts; whatever follows it is not read.
  std::istringstream in(std::move(*bytes));
  Json j;
  try {
    in >> j;
  } catch (const Json::exception& e) {
    return Refuse(fmt::format("parse {}: {}", kManifestName, e.what()));
  }
  auto m = DecodeManifest(j, ManifestKeys::kArchive, nullptr);
  if (!m) return Fail(Refusal(m.error().Wrap(fmt::format("parse {}", kManifestName))));
  return m;
}

Status Restorable(const Manifest& m) {
  if (std::find(m.payloads.begin(), m.payloads.end(), kDumpPayload) == m.payloads.end()) {
    return Refuse(fmt::format("archive carries payloads [{}] and no {}, so it cannot be restored",
                              fmt::join(m.payloads, " "), kDumpPayload));
  }
  if (m.blobs_missing > 0) {
    return Refuse(fmt::format("archive is missing {} of {} referenced blobs", m.blobs_missing,
                              m.blobs_referenced));
  }
  if (m.retention_years < kMinRetentionYears || m.retention_years > kMaxRetentionYears) {
    return Refuse(fmt::format("archive asks for {} years of retention, want {} to {}",
                              m.retention_years, kMinRetentionYears, kMaxRetentionYears));
  }
  return {};
}

Result<std::string> StreamDigest(const std::function<Status(const DigestWriter& write)>& produce) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
    return Fail("sha256: cannot initialise digest");
  }
  auto st = produce([&](std::string_view piece) -> Status {
    EVP_DigestUpdate(md.get(), piece.data(), piece.size());
    return {};
  });
  if (!st) return std::unexpected(st.error());
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), out, &len);
  return crypto::HexEncode(std::string_view(reinterpret_cast<char*>(out), len));
}

Result<std::string> FileDigest(const std::string& path) {
  auto fd = OpenRead(path);
  if (!fd) return std::unexpected(fd.error());
  return StreamDigest([&](const DigestWriter& write) -> Status {
    std::string block(256 * 1024, '\0');
    for (;;) {
      auto n = fd->Read(block.data(), block.size());
      if (!n) return std::unexpected(n.error());
      if (*n == 0) return {};
      if (auto s = write(std::string_view(block.data(), *n)); !s) return s;
    }
  });
}

Status ExtractLedger(const std::string& archive_path, const std::string& dest,
                     int64_t erasure_max_seq) {
  auto a = OpenZip(archive_path);
  if (!a) return std::unexpected(a.error());
  const auto missing = fmt::format(
      "archive carries no {} as its second member, so erasures cannot be replayed onto it",
      kLedgerName);
  if (!*a) return Refuse(missing);
  std::optional<Member> second;
  for (int i = 0; i < 2; ++i) {
    auto m = NextMember(a->get());
    if (!m) return std::unexpected(m.error());
    if (!*m) return Refuse(missing);
    second = std::move(*m);
  }
  if (second->name != kLedgerName) return Refuse(missing);
  auto bytes = ReadMember(a->get(), *second, kLedgerLimit, "extract");
  if (!bytes) return std::unexpected(bytes.error());
  if (auto s = CheckLedger(*bytes, erasure_max_seq); !s) return Fail(Refusal(s.error()));
  return WritePrivateFile(dest, *bytes);
}

Status WriteRelease(const std::string& path, std::string_view image_ref, std::string_view digest) {
  // nlohmann sorts keys; "digest" < "image_ref" would put them the wrong way
  // round, so the two lines are written by hand from escaped values.
  auto text = fmt::format("{{\n  \"image_ref\": {},\n  \"digest\": {}\n}}",
                          Json(std::string(image_ref)).dump(), Json(std::string(digest)).dump());
  return WritePrivateFile(path, text);
}

Result<ReleasePin> ReadRelease(const std::string& path) {
  auto bytes = ReadFileUpTo(path, kReleaseLimit + 1);
  if (!bytes) return std::unexpected(bytes.error());
  return ParseRelease(*bytes);
}

Result<ReleasePin> ParseRelease(std::string_view bytes) {
  if (static_cast<int64_t>(bytes.size()) > kReleaseLimit)
    return TooLarge(kReleaseName, kReleaseLimit);
  Json j;
  try {
    j = Json::parse(bytes);
  } catch (const Json::exception& e) {
    return Fail(fmt::format("parse {}: {}", kReleaseName, e.what()));
  }
  if (!j.is_object()) return Fail(fmt::format("parse {}: not a JSON object", kReleaseName));
  ReleasePin pin;
  Decoder d(j);
  d.Text("image_ref", pin.image_ref);
  d.Text("digest", pin.digest);
  if (!d.error().empty()) return Fail(fmt::format("parse {}: {}", kReleaseName, d.error()));
  return pin;
}

}  // namespace steerd::backup
