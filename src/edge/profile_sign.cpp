#include "edge/profile_sign.h"

#include <fmt/core.h>
#include <grp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "core/labels.h"
#include "core/text.h"
#include "edge/files.h"

namespace steerd::edge {
namespace {

namespace fs = std::filesystem;

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

// The certificate's notBefore as seconds since the epoch, when the PEM holds
// a certificate that is valid now.
std::optional<int64_t> ValidSince(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())),
                                                &BIO_free);
  if (!bio) return std::nullopt;
  std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return std::nullopt;
  if (X509_cmp_current_time(X509_get0_notBefore(cert.get())) > 0) return std::nullopt;
  if (X509_cmp_current_time(X509_get0_notAfter(cert.get())) < 0) return std::nullopt;
  struct tm t {};
  if (ASN1_TIME_to_tm(X509_get0_notBefore(cert.get()), &t) != 1) return std::nullopt;
  return int64_t(timegm(&t));
}

Status Errno(std::string_view op, const std::string& path) {
  return Fail(fmt::format("{} {}: {}", op, path, std::strerror(errno)));
}

// The group id, or kKeepGroup when the host has no such group (a user-scope
// host, whose workloads run as the daemon's own user).
Result<gid_t> GroupID(const std::string& name) {
  std::vector<char> buf(4096);
  for (;;) {
    struct group grp {};
    struct group* found = nullptr;
    const int err = ::getgrnam_r(name.c_str(), &grp, buf.data(), buf.size(), &found);
    if (err == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (err != 0) {
      return Fail(fmt::format("look up group {}: {}", name, std::strerror(err)));
    }
    return found ? found->gr_gid : kKeepGroup;
  }
}

// Writes the source's bytes over the target unless it holds them already;
// the mode and group are set either way. Answers whether the target was
// written.
Result<bool> CopyIfChanged(const std::string& source, const std::string& target, mode_t mode,
                           gid_t group) {
  auto bytes = ReadWhole(source);
  if (!bytes) return Wrap(bytes.error(), "read " + source);
  if (auto current = ReadWhole(target); current && *current == *bytes) {
    // Group first: a key made group-readable must already belong to the
    // group meant to read it.
    if (group != kKeepGroup && ::chown(target.c_str(), static_cast<uid_t>(-1), group) != 0) {
      return std::unexpected(Errno("chown", target).error());
    }
    if (::chmod(target.c_str(), mode) != 0) return std::unexpected(Errno("chmod", target).error());
    return false;
  }
  if (auto s = Publish(target, *bytes, mode, group); !s) return std::unexpected(s.error());
  return true;
}

}  // namespace

std::optional<IssuedPair> ProfileSignSync::Issued() const {
  const std::string host = PlatformHost("profile-sign", o_.BaseHost);
  if (TrimSpace(o_.BaseHost).empty() || host.empty()) return std::nullopt;
  std::error_code ec;
  fs::path root = fs::path(std::string(TrimSpace(o_.StorageDir))) / "certificates";
  std::vector<fs::path> issuers;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    issuers.push_back(it->path());
  }
  std::sort(issuers.begin(), issuers.end());
  // An issuer directory may hold an expired or abandoned copy (a switch from
  // the internal issuer to ACME, say); the newest valid one is the one in
  // use. Equal ages keep the first in name order.
  std::optional<IssuedPair> best;
  int64_t best_since = 0;
  for (const auto& issuer : issuers) {
    IssuedPair pair{(issuer / host / (host + ".crt")).string(),
                    (issuer / host / (host + ".key")).string()};
    if (!fs::is_regular_file(pair.Key, ec)) continue;
    auto pem = ReadWhole(pair.Certificate);
    if (!pem) continue;
    auto since = ValidSince(*pem);
    if (!since || (best && *since <= best_since)) continue;
    best = std::move(pair);
    best_since = *since;
  }
  return best;
}

Status ProfileSignSync::Reconcile(const Context&) {
  auto pair = Issued();
  if (!pair) return {};
  const std::string dir(TrimSpace(o_.SignDir));
  // Tenant workloads run as dynamic users whose one shared trait is the
  // signing group: they must enter the directory and read the key through
  // it, while nobody else reads the key.
  const std::string group_name = TrimSpace(o_.SignGroup).empty()
                                     ? std::string(kSignGroup)
                                     : std::string(TrimSpace(o_.SignGroup));
  auto group = GroupID(group_name);
  if (!group) return std::unexpected(group.error());
  if (auto s = CreateDirs(dir, 0755); !s) return s;
  if (::chmod(dir.c_str(), 0755) != 0) return Errno("chmod", dir);
  auto cert = CopyIfChanged(pair->Certificate, (fs::path(dir) / "cert.pem").string(), 0644, *group);
  if (!cert) return std::unexpected(cert.error());
  auto key = CopyIfChanged(pair->Key, (fs::path(dir) / "key.pem").string(), 0640, *group);
  if (!key) return std::unexpected(key.error());
  if ((*cert || *key) && o_.Logger) {
    o_.Logger(fmt::format("profile-sign: installed {} into {}",
                          PlatformHost("profile-sign", o_.BaseHost), dir));
  }
  return {};
}

}  // namespace steerd::edge
