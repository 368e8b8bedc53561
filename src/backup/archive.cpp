#include "backup/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <istream>
#include <memory>
#include <nlohmann/json.hpp>
#include <streambuf>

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

// libarchive refuses a ZIP without members as an unknown format; such a file
// is a well-formed archive, and it must be told apart from a damaged one.
// It is nothing but the end-of-directory record, possibly with a comment.
bool IsEmptyZip(const std::string& path) {
  auto bytes = ReadWholeFile(path);
  if (!bytes || bytes->size() < 22 || bytes->size() > 22 + 65535) return false;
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
    return Fail(fmt::format("read archive: {}", ArchiveText(a.get())));
  }
  return a;
}

// The next member's name; empty optional at the end of the archive.
Result<std::optional<std::string>> NextName(archive* a) {
  archive_entry* e = nullptr;
  int rc = archive_read_next_header(a, &e);
  if (rc == ARCHIVE_EOF) return std::optional<std::string>();
  if (rc < ARCHIVE_WARN) return Fail(fmt::format("read archive: {}", ArchiveText(a)));
  const char* name = archive_entry_pathname(e);
  return std::optional<std::string>(name != nullptr ? name : "");
}

// Streams the current member, so a large manifest is parsed as it arrives.
class MemberBuf : public std::streambuf {
 public:
  explicit MemberBuf(archive* a) : a_(a) {}
  const std::string& error() const { return error_; }

 protected:
  int_type underflow() override {
    la_ssize_t n = archive_read_data(a_, buf_, sizeof buf_);
    if (n < 0) {
      error_ = ArchiveText(a_);
      return traits_type::eof();
    }
    if (n == 0) return traits_type::eof();
    setg(buf_, buf_, buf_ + n);
    return traits_type::to_int_type(buf_[0]);
  }

 private:
  archive* a_;
  char buf_[16 * 1024];
  std::string error_;
};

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
  if (!*a) return Fail("archive is empty");
  auto first = NextName(a->get());
  if (!first) return std::unexpected(first.error());
  if (!*first) return Fail("archive is empty");
  if (**first != kManifestName) {
    return Fail(fmt::format("archive starts with {:?}, want {}", **first, kManifestName));
  }
  MemberBuf buf(a->get());
  std::istream in(&buf);
  Json j;
  try {
    in >> j;
  } catch (const Json::exception& e) {
    if (!buf.error().empty()) return Fail(fmt::format("read {}: {}", kManifestName, buf.error()));
    return Fail(fmt::format("parse {}: {}", kManifestName, e.what()));
  }
  auto m = DecodeManifest(j, ManifestKeys::kArchive, nullptr);
  if (!m) return Wrap(m.error(), fmt::format("parse {}", kManifestName));
  return m;
}

Status Restorable(const Manifest& m) {
  if (std::find(m.payloads.begin(), m.payloads.end(), kDumpPayload) == m.payloads.end()) {
    return Fail(fmt::format("archive carries payloads [{}] and no {}, so it cannot be restored",
                            fmt::join(m.payloads, " "), kDumpPayload));
  }
  if (m.blobs_missing > 0) {
    return Fail(fmt::format("archive is missing {} of {} referenced blobs", m.blobs_missing,
                            m.blobs_referenced));
  }
  if (m.retention_years < kMinRetentionYears || m.retention_years > kMaxRetentionYears) {
    return Fail(fmt::format("archive asks for {} years of retention, want {} to {}",
                            m.retention_years, kMinRetentionYears, kMaxRetentionYears));
  }
  return {};
}

Result<std::string> FileDigest(const std::string& path) {
  auto fd = OpenRead(path);
  if (!fd) return std::unexpected(fd.error());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
    return Fail("sha256: cannot initialise digest");
  }
  std::string block(256 * 1024, '\0');
  for (;;) {
    auto n = fd->Read(block.data(), block.size());
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    EVP_DigestUpdate(md.get(), block.data(), *n);
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), out, &len);
  return crypto::HexEncode(std::string_view(reinterpret_cast<char*>(out), len));
}

Status ExtractLedger(const std::string& archive_path, const std::string& dest,
                     int64_t erasure_max_seq) {
  auto a = OpenZip(archive_path);
  if (!a) return std::unexpected(a.error());
  const auto missing = fmt::format(
      "archive carries no {} as its second member, so erasures cannot be replayed onto it",
      kLedgerName);
  if (!*a) return Fail(missing);
  for (int i = 0; i < 2; ++i) {
    auto name = NextName(a->get());
    if (!name) return std::unexpected(name.error());
    if (!*name) return Fail(missing);
    if (i == 1 && **name != kLedgerName) return Fail(missing);
  }
  std::string bytes;
  char buf[64 * 1024];
  while (static_cast<int64_t>(bytes.size()) <= kLedgerLimit) {
    la_ssize_t n = archive_read_data(a->get(), buf, sizeof buf);
    if (n < 0) return Fail(fmt::format("extract {}: {}", kLedgerName, ArchiveText(a->get())));
    if (n == 0) break;
    size_t room = static_cast<size_t>(kLedgerLimit + 1) - bytes.size();
    bytes.append(buf, std::min<size_t>(static_cast<size_t>(n), room));
  }
  if (static_cast<int64_t>(bytes.size()) > kLedgerLimit) {
    return Fail(fmt::format("{} is larger than {} bytes", kLedgerName, kLedgerLimit));
  }
  if (auto s = CheckLedger(bytes, erasure_max_seq); !s) return s;
  return WritePrivateFile(dest, bytes);
}

Status WriteRelease(const std::string& path, std::string_view image_ref, std::string_view digest) {
  // nlohmann sorts keys; "digest" < "image_ref" would put them the wrong way
  // round, so the two lines are written by hand from escaped values.
  auto text = fmt::format("{{\n  \"image_ref\": {},\n  \"digest\": {}\n}}",
                          Json(std::string(image_ref)).dump(), Json(std::string(digest)).dump());
  return WritePrivateFile(path, text);
}

Result<ReleasePin> ReadRelease(const std::string& path) {
  auto bytes = ReadWholeFile(path);
  if (!bytes) return std::unexpected(bytes.error());
  return ParseRelease(*bytes);
}

Result<ReleasePin> ParseRelease(std::string_view bytes) {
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
