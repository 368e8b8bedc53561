/*
 * Keeps the broker's RSA signing key in a PEM file. LoadBrokerKey reads it and turns to
 * CreateBrokerKey only when the file does not exist; other failures are errors, so a damaged or
 * unreadable key is not replaced by a new one. Creation writes and syncs a neighbouring candidate
 * file and renames it into place, so the real path does not show a partly written key. BrokerKeyID
 * derives a stable ID from the public half.
 */
#include "broker/key_file.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/fd.h"
#include "core/log.h"
#include "core/quote.h"
#include "crypto/encoding.h"
#include "crypto/hmac.h"

namespace steerd::broker {
namespace {

constexpr std::string_view kPkcs1Type = "RSA PRIVATE KEY";
constexpr std::string_view kPkcs8Type = "PRIVATE KEY";

Error Errno(std::string_view what, const std::string& path, int err) {
  return Error(fmt::format("{} {}: {}", what, path, std::strerror(err)));
}

struct PemBlock {
  std::string type;
  std::string der;
};

// The first PEM block of the text, or nothing.
std::optional<PemBlock> FirstPemBlock(const std::string& text) {
  // The BIO reads the string's memory in place, so the text must outlive it.
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (bio == nullptr) return std::nullopt;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  int ok = PEM_read_bio(bio, &name, &header, &data, &len);
  BIO_free(bio);
  std::optional<PemBlock> out;
  // DER may contain zero bytes, so the length is passed along instead of relying on a terminator.
  if (ok == 1) out = PemBlock{name, std::string(reinterpret_cast<char*>(data), len)};
  // The pointers start as null and OPENSSL_free accepts null, so these calls also fit a failed
  // read.
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return out;
}

std::string PemEncode(std::string_view type, std::string_view der) {
  std::string b64 = crypto::Base64Encode(der);
  std::string out = fmt::format("-----BEGIN {}-----\n", type);
  // PEM wraps its base64 at 64 characters: 100 characters give lines of 64 and 36, as substr stops
  // at the end.
  for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  out += fmt::format("-----END {}-----\n", type);
  return out;
}

// Creates the missing directories of the path with mode 0700, leaving
// existing ones as they are.
Status MakeDirs(const std::filesystem::path& dir) {
  // A bare file name has no parent, so there is nothing to create.
  if (dir.empty()) return {};
  std::filesystem::path sofar;
  // Grows the path one part at a time, since mkdir makes a single level: "a/b" tries "a", then
  // "a/b". EEXIST counts as done.
  for (const auto& part : dir) {
    sofar /= part;
    if (::mkdir(sofar.c_str(), 0700) != 0 && errno != EEXIST) {
      return Fail(Errno("mkdir", sofar.string(), errno));
    }
  }
  return {};
}

// A rename is only sure to survive a crash once its directory is synced. This is best effort: the
// key is already in place, so failures are not reported.
void SyncDir(const std::filesystem::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

Result<jose::RsaKey> LoadBrokerKey(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return CreateBrokerKey(path);
    return Fail(Errno("broker key: open", path, errno));
  }
  auto read = ReadToEnd(fd);
  ::close(fd);
  if (!read) return Fail(Errno("broker key: read", path, read.error()));
  const std::string& text = *read;
  auto block = FirstPemBlock(text);
  if (!block) return Fail(fmt::format("broker key {} is not PEM", path));
  if (block->type == kPkcs1Type) return jose::RsaKey::FromPkcs1PrivateDer(block->der);
  if (block->type == kPkcs8Type) {
    auto key = jose::RsaKey::FromPkcs8PrivateDer(block->der);
    // Two layers again: an error when the DER cannot be read, an empty value when it holds another
    // kind of key.
    if (!key) return Fail(key.error());
    if (!key->has_value()) return Fail(fmt::format("broker key {} is not RSA", path));
    return std::move(**key);
  }
  return Fail(fmt::format("broker key {} has unsupported PEM type {}", path, Quote(block->type)));
}

Result<jose::RsaKey> CreateBrokerKey(const std::string& path) {
  const std::string context = fmt::format("broker key {}", path);
  const std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (auto st = MakeDirs(dir); !st) return Wrap(st.error(), context);
  auto key = jose::RsaKey::Generate(kBrokerKeyBits);
  if (!key) return Wrap(key.error(), context);
  // Written as PKCS#1, which LoadBrokerKey reads back through its first branch.
  const std::string pem = PemEncode(kPkcs1Type, key->Pkcs1PrivateDer());
  // Being in the same directory keeps the rename within one file system, where it replaces the
  // name in one step.
  const std::string candidate = path + ".candidate";
  Status written = WriteBrokerKeyFile(candidate, pem);
  if (written && ::rename(candidate.c_str(), path.c_str()) != 0) {
    written = Fail(Errno("rename", candidate, errno));
  }
  // After a rename nothing is left to remove; after a failure the candidate
  // goes, so a half-written key never lingers.
  ::unlink(candidate.c_str());
  if (!written) return Wrap(written.error(), context);
  SyncDir(dir);
  Logf("broker: generated a signing key in {}", path);
  return key;
}

Status WriteBrokerKeyFile(const std::string& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Errno("open", path, errno));
  // A file left by an earlier run keeps its mode through O_TRUNC; the key is
  // for the daemon's eyes only whatever was there before.
  Status st;
  if (::fchmod(fd, 0600) != 0) st = Fail(Errno("chmod", path, errno));
  // write may take fewer bytes than asked, so each round continues where the last one stopped:
  // after 1000 of 1700 bytes, 700 remain. An interrupted call is repeated, and any other failure
  // ends the loop through st.
  for (size_t done = 0; st && done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      st = Fail(Errno("write", path, errno));
    } else {
      done += static_cast<size_t>(n);
    }
  }
  // The bytes must reach the disk before the caller renames the file, or a crash could leave the
  // final name on an incomplete key.
  if (st && ::fsync(fd) != 0) st = Fail(Errno("sync", path, errno));
  // close runs whatever happened before, so the descriptor is not leaked, but its error counts
  // only if nothing failed earlier.
  if (::close(fd) != 0 && st) st = Fail(Errno("close", path, errno));
  return st;
}

std::string BrokerKeyID(const jose::RsaKey& key) {
  std::string der = key.PkixPublicDer();
  if (der.empty()) return "broker";
  // Eight bytes of the hash make 16 hex characters. The ID depends on the public key alone, so it
  // stays the same across restarts with the same file.
  return crypto::HexEncode(crypto::Sha256(der).substr(0, 8));
}

}  // namespace steerd::broker
