// The vocabulary of remote commands: where a target is dialled and how a value
// is put on a remote command line.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ssh/shell.h"
#include "ssh/target.h"

namespace steerd::ssh {
namespace {

TEST(DialAddress, BracketsIPv6AndDefaultsThePort) {
  struct Case {
    std::string address;
    int port;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"10.0.0.5", 0, "10.0.0.5:22"},
      {"node1.example.net", 2201, "node1.example.net:2201"},
      {"2001:db8::7", 2222, "[2001:db8::7]:2222"},
      {"  [2001:db8::7] ", 0, "[2001:db8::7]:22"},
      {" 127.0.0.1\t", 22, "127.0.0.1:22"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DialAddress(Target{c.address, c.port, "root", "", nullptr}), c.want) << c.address;
  }
}

TEST(ShellQuote, KeepsEveryCharacterLiteral) {
  EXPECT_EQ(ShellQuote(""), "''");
  EXPECT_EQ(ShellQuote("a b$c"), "'a b$c'");
  EXPECT_EQ(ShellQuote("it's"), "'it'\\''s'");
}

}  // namespace
}  // namespace steerd::ssh
