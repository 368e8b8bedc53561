#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

struct ssh_key_struct;

namespace steerd::ssh {

// The node key: the ed25519 key with which the control plane signs in on
// every node. The private half never leaves the process.
class Signer {
 public:
  explicit Signer(ssh_key_struct* key) : key_(key) {}
  ~Signer();
  Signer(const Signer&) = delete;
  Signer& operator=(const Signer&) = delete;

  // The public half in authorized_keys form, without comment or line end.
  std::string PublicKey() const;
  ssh_key_struct* Raw() const { return key_; }

 private:
  ssh_key_struct* key_;
};

// Reads and checks the node key file: an unencrypted ed25519 private key
// (OpenSSH or PEM encoding) in a file of mode 0600 owned by this process's
// user. The daemon never creates it; the host's bootstrap does.
Result<std::shared_ptr<const Signer>> LoadSigner(const std::string& path);

// "SHA256:<unpadded base64>" of an authorized_keys line, or the text itself
// when it is no parsable key.
std::string Fingerprint(std::string_view key_text);

}  // namespace steerd::ssh
