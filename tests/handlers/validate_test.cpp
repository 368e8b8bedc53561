/*
 * Runs two table-driven tests, one pinning which strings count as a bare email address and how
 * they are normalised, the other pinning the default and the limits applied to a page request.
 */
#include "handlers/validate.h"

#include <gtest/gtest.h>

namespace steerd::handlers {
namespace {

TEST(NormalizeEmail, BareAddressesOnlyTrimmedAndLowerCased) {
  struct Case {
    std::string in;
    // An empty optional means the input is refused, which keeps refusal distinct from a normalised
    // empty string.
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"admin@acme.example", "admin@acme.example"},
      {"  Admin@ACME.Example\t", "admin@acme.example"},
      {"first.last+tag@sub.acme.example", "first.last+tag@sub.acme.example"},
      {"o'brien@acme.example", "o'brien@acme.example"},
      {"a@[192.0.2.1]", "a@[192.0.2.1]"},
      {"a@localhost", "a@localhost"},
      {"Admin <admin@acme.example>", std::nullopt},
      {"<admin@acme.example>", std::nullopt},
      {"a@acme.example, b@acme.example", std::nullopt},
      {"a@acme.example (comment)", std::nullopt},
      {"group: a@acme.example;", std::nullopt},
      {"\"a b\"@acme.example", std::nullopt},
      {"a b@acme.example", std::nullopt},
      {"a..b@acme.example", std::nullopt},
      {".a@acme.example", std::nullopt},
      {"a@acme..example", std::nullopt},
      {"a@", std::nullopt},
      {"@acme.example", std::nullopt},
      {"acme.example", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeEmail(c.in), c.want) << c.in;
}

TEST(Paginate, DefaultsAndBounds) {
  struct Case {
    std::optional<int32_t> limit, offset;
    int32_t want_limit, want_offset;
  };
  // A missing or zero limit becomes 50 and a limit of 1000 is cut to 500, while 1 and 500 pass
  // unchanged. A negative offset becomes 0, but 7 is kept even when the limit beside it is cut.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, 50, 0},
      {0, -5, 50, 0},
      {1000, 7, 500, 7},
      {500, 0, 500, 0},
      {1, 1, 1, 1},
  };
  for (const auto& c : cases) {
    Page p = Paginate(c.limit, c.offset);
    EXPECT_EQ(p.limit, c.want_limit);
    EXPECT_EQ(p.offset, c.want_offset);
  }
}

}  // namespace
}  // namespace steerd::handlers
