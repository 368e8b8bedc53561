#pragma once

#include <string>
#include <vector>

namespace steerd::edge {

// The DNS provider's settings with which an edge answers the DNS-01
// challenges of the base host's certificates. The edge document names them
// only as environment placeholders; each edge receives them in its own
// environment.
struct NetcupCredentials {
  std::string CustomerNumber;
  std::string APIKey;
  std::string APIPassword;

  bool Complete() const;
  // The environment names of the settings that are blank, in the order
  // customer number, key, password.
  std::vector<std::string> Missing() const;
  // "NAME=value" for each setting, trimmed, in the same order.
  std::vector<std::string> Entries() const;
  // The body of an edge node's credential file: the entries, one line each.
  std::string EnvFile() const;
};

// What to log for an edge that issues with ACME without all the settings:
// the missing ones named; empty when none is missing.
std::string AcmeWithoutDnsWarning(const NetcupCredentials& credentials);

}  // namespace steerd::edge
