/*
 * Loads the node key from disk into a Signer and turns libssh keys into text. LoadSigner opens the
 * file once, checks owner and mode on that descriptor, reads from the same descriptor, parses the
 * text and hands the key to a Signer, which frees it. Signer's public key goes through
 * AuthorizedKey, while Fingerprint starts from text and falls back to that text when it cannot
 * parse or hash it.
 */
#include "ssh/signer.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <libssh/libssh.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/fd.h"
#include "core/text.h"
#include "ssh/keys.h"

namespace steerd::ssh {
namespace {

Result<std::string> ReadAll(int fd) {
  auto text = ReadToEnd(fd);
  if (!text) return Fail(std::strerror(text.error()));
  return std::move(*text);
}

// A key file others can read, or that another user could rewrite, is no
// secret of this daemon's any more. What the owner allows itself (0400 for
// a key nobody should edit, 0600) is the owner's business.
Status CheckKeyFile(const std::string& path, const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return Fail(fmt::format("node key {} is not a regular file", path));
  // Drops the file type bits and keeps the permission bits with setuid, setgid and sticky, so the
  // message below prints a mode such as 0640.
  const unsigned mode = st.st_mode & 07777;
  // The mask 077 covers group and others: 0640 leaves 040 and is refused, 0400 and 0600 leave 0
  // and pass.
  if (st.st_uid != ::geteuid() || (mode & 077) != 0) {
    return Fail(fmt::format(
        "node key {} must belong to the daemon's user (uid {}) and give group and others no "
        "access; it has mode {:04o} and belongs to uid {}",
        path, ::geteuid(), mode, st.st_uid));
  }
  return {};
}

}  // namespace

// The Signer owns the key given to its constructor; copying is deleted because two owners would
// free it twice.
Signer::~Signer() { ssh_key_free(key_); }

std::string Signer::PublicKey() const { return AuthorizedKey(key_); }

std::string AuthorizedKey(ssh_key key) {
  char* b64 = nullptr;
  // A failed export gives an empty string, the only sign of failure a caller gets.
  if (ssh_pki_export_pubkey_base64(key, &b64) != SSH_OK || b64 == nullptr) return {};
  std::string out = fmt::format("{} {}", ssh_key_type_to_char(ssh_key_type(key)), b64);
  ssh_string_free_char(b64);
  return std::string(TrimSpace(out));
}

Result<std::shared_ptr<const Signer>> LoadSigner(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      return Fail(fmt::format(
          "node key {0} does not exist; create it on the host with `ssh-keygen -t ed25519 -N \"\" "
          "-f {0}` and install the public key on the targets",
          path));
    }
    return Fail(Error(std::strerror(errno)).Wrap(fmt::format("read node key {}", path)));
  }
  struct stat st {};
  Status checked =
      ::fstat(fd, &st) == 0
          ? CheckKeyFile(path, st)
          : Fail(Error(std::strerror(errno)).Wrap(fmt::format("read node key {}", path)));
  // The content is read only after the check has passed, and neither result is returned until the
  // descriptor is closed, so no path leaks it.
  Result<std::string> text = checked ? ReadAll(fd) : Fail(checked.error());
  ::close(fd);
  if (!checked) return Fail(checked.error());
  if (!text) return Wrap(text.error(), fmt::format("read node key {}", path));

  ssh_key key = nullptr;
  if (ssh_pki_import_privkey_base64(text->c_str(), nullptr, nullptr, nullptr, &key) != SSH_OK ||
      key == nullptr) {
    return Fail(
        Error("not an unencrypted SSH private key").Wrap(fmt::format("parse node key {}", path)));
  }
  // The Signer takes ownership before the type check, so refusing another key type still frees the
  // key.
  auto signer = std::make_shared<const Signer>(key);
  if (ssh_key_type(key) != SSH_KEYTYPE_ED25519) {
    return Fail(fmt::format("node key {} is {}; steerd requires an ed25519 key", path,
                            ssh_key_type_to_char(ssh_key_type(key))));
  }
  return signer;
}

std::string Fingerprint(std::string_view key_text) {
  std::string line(TrimSpace(key_text));
  size_t blank = line.find(' ');
  // Text without a blank has no separate type and key; the fallbacks return the input as given,
  // not the trimmed line.
  if (blank == std::string::npos) return std::string(key_text);
  std::string type = line.substr(0, blank);
  std::string rest(TrimSpace(std::string_view(line).substr(blank + 1)));
  // Cuts off a trailing comment: "ssh-ed25519 AAAA me" gives the type "ssh-ed25519" and the data
  // "AAAA". Without a comment, find returns npos and the whole rest is kept.
  std::string b64 = rest.substr(0, rest.find(' '));
  ssh_key key = nullptr;
  if (ssh_pki_import_pubkey_base64(b64.c_str(), ssh_key_type_from_name(type.c_str()), &key) !=
          SSH_OK ||
      key == nullptr) {
    return std::string(key_text);
  }
  unsigned char* hash = nullptr;
  size_t hash_len = 0;
  // Starts as the input, so a failed hash or a failed formatting needs no branch of its own.
  std::string out(key_text);
  if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &hash_len) == 0) {
    char* printable = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, hash_len);
    if (printable != nullptr) {
      out = printable;
      ssh_string_free_char(printable);
    }
    ssh_clean_pubkey_hash(&hash);
  }
  ssh_key_free(key);
  return out;
}

}  // namespace steerd::ssh
