// The erasure rules that need no database.

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

#include "tenant/lifecycle.h"

namespace steerd::tenant {
namespace {

// The path is resolved as text before its last element goes: "a/../../b/c" becomes "../b/c", then
// "../b". A ".." above the root vanishes, while a leading one in a relative path is kept.
TEST(StorageDirOf, CleansThenDropsTheLastElement) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "."},
      {"blobs", "."},
      {"/srv/tenants/acme/blobs", "/srv/tenants/acme"},
      {"/srv//tenants/./acme/../beta/blobs/", "/srv/tenants/beta"},
      {"/blobs", "/"},
      {"/../x/y", "/x"},
      {"a/b", "a"},
      {"../a/b", "../a"},
      {"a/../../b/c", "../b"},
  };
  for (const auto& [ref, want] : cases) EXPECT_EQ(StorageDirOf(ref), want) << ref;
}

}  // namespace
}  // namespace steerd::tenant
