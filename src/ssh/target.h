#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace steerd::ssh {

// An SSH destination.
struct Target {
  // Host name or IP address, IPv6 with or without brackets; surrounding
  // blanks are ignored.
  std::string Address;
  int Port = 0;  // 0 means 22
  std::string User;
  // The pinned host key in authorized_keys form ("type base64"), or empty
  // while the host has not been contacted yet.
  std::string HostKey;
  // The one host this one is reached through; that host's own Jump is never
  // followed.
  std::shared_ptr<const Target> Jump;
};

// The "host:port" to open a TCP connection to, IPv6 literals in brackets.
std::string DialAddress(const Target& target);

}  // namespace steerd::ssh
