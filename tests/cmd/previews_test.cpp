/*
 * Checks that PreviewPackage reduces a repository path to its last element, dropping surrounding
 * blanks and any number of trailing slashes on the way.
 */
#include "cmd/steerd/previews.h"

#include <gtest/gtest.h>

namespace steerd::cmd {
namespace {

TEST(PreviewPackage, TheLastPathElement) {
  for (auto [repo, want] : std::vector<std::pair<std::string, std::string>>{
           {"owner/previews/", "previews"},
           {" reg.test:5000/own/previews// ", "previews"},
           {"previews", "previews"},
       }) {
    EXPECT_EQ(PreviewPackage(repo), want) << repo;
  }
}

}  // namespace
}  // namespace steerd::cmd
