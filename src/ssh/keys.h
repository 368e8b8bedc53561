#pragma once

// libssh key helpers shared by the files of this module.

#include <libssh/libssh.h>

#include <string>

namespace steerd::ssh {

// The key in authorized_keys form ("type base64"), trimmed; empty when it
// cannot be rendered.
std::string AuthorizedKey(ssh_key key);

}  // namespace steerd::ssh
