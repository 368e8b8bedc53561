/*
 * Settings pairs each environment name with its trimmed value, and everything else derives from
 * it: Missing and Entries walk the pairs, while Complete, EnvFile and the warning build on those
 * two. A value of blanks alone therefore counts as missing throughout.
 */
#include "edge/netcup.h"

#include <fmt/core.h>

#include <array>
#include <string_view>
#include <utility>

#include "core/text.h"

namespace steerd::edge {
namespace {

// The values are views into the strings of c, which must outlive the returned array.
std::array<std::pair<std::string_view, std::string_view>, 3> Settings(const NetcupCredentials& c) {
  return {{{"NETCUP_CUSTOMER_NUMBER", TrimSpace(c.CustomerNumber)},
           {"NETCUP_API_KEY", TrimSpace(c.APIKey)},
           {"NETCUP_API_PASSWORD", TrimSpace(c.APIPassword)}}};
}

}  // namespace

bool NetcupCredentials::Complete() const { return Missing().empty(); }

std::vector<std::string> NetcupCredentials::Missing() const {
  std::vector<std::string> out;
  for (const auto& [name, value] : Settings(*this)) {
    if (value.empty()) out.emplace_back(name);
  }
  return out;
}

std::vector<std::string> NetcupCredentials::Entries() const {
  std::vector<std::string> out;
  for (const auto& [name, value] : Settings(*this)) {
    // A blank setting still gives an entry, such as "NETCUP_API_KEY=", so there are three whatever
    // is set.
    out.push_back(std::string(name) + "=" + std::string(value));
  }
  return out;
}

std::string NetcupCredentials::EnvFile() const {
  std::string out;
  for (const auto& entry : Entries()) out += entry + "\n";
  return out;
}

std::string AcmeWithoutDnsWarning(const NetcupCredentials& credentials) {
  const auto missing = credentials.Missing();
  if (missing.empty()) return {};
  std::string names = missing.front();
  for (size_t i = 1; i < missing.size(); ++i) {
    // Only the last name is joined with "and": two give "A and B", three give "A, B and C".
    names += (i + 1 == missing.size() ? " and " : ", ") + missing[i];
  }
  return fmt::format(
      "WARNING: the edge issues with ACME but {} {} not set; the wildcard, base host, *.bak and "
      "profile-sign certificates cannot be issued",
      names, missing.size() == 1 ? "is" : "are");
}

}  // namespace steerd::edge
