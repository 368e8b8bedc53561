#include <gtest/gtest.h>

#include <string>

#include "hostfiles/bundle.h"
#include "tool_run.h"

namespace steerd::hostfiles {
namespace {

using testing::RunTool;
using testing::TempDir;

// Known answer computed with sha256sum: lines "a.txt <sha of "x">\n"
// and "dir/b.txt <sha of "">\n", hashed.
TEST(HashFS, KnownAnswerIndependentOfListingOrder) {
  const std::string want = "5dfe59fd21817f9356d64acaf23c1d32a6fca3fe8289416b5b043ac30cbbbc69";
  Tree sorted{{{"a.txt", "x"}, {"dir/b.txt", ""}}};
  Tree reversed{{{"dir/b.txt", ""}, {"a.txt", "x"}}};
  EXPECT_EQ(HashFS(sorted), want);
  EXPECT_EQ(HashFS(reversed), want);
  EXPECT_EQ(HashFS(Tree{}).size(), 64u);
}

// Any change to any file of the bundle, the unit templates and the offline
// page included, must change the hash: that is what re-applies every node.
TEST(HashFS, EveryBundleFileMoves) {
  const Tree& bundle = Bundle();
  const std::string base = HashFS(bundle);
  ASSERT_FALSE(bundle.files.empty());
  for (size_t i = 0; i < bundle.files.size(); ++i) {
    const std::string edited = std::string(bundle.files[i].bytes) + " ";
    Tree changed = bundle;
    changed.files[i].bytes = edited;
    EXPECT_NE(HashFS(changed), base) << "content of " << bundle.files[i].path;

    const std::string renamed = std::string(bundle.files[i].path) + ".old";
    Tree moved = bundle;
    moved.files[i].path = renamed;
    EXPECT_NE(HashFS(moved), base) << "path of " << bundle.files[i].path;

    Tree fewer = bundle;
    fewer.files.erase(fewer.files.begin() + static_cast<long>(i));
    EXPECT_NE(HashFS(fewer), base) << "without " << bundle.files[i].path;
  }
}

// The hash of the carried bundle equals the one a shell computes over the
// repository's hostfiles/, so it depends only on the files, never on the
// build that carried them.
TEST(HashFS, CarriedBundleMatchesTheRepositoryTree) {
  TempDir tmp;
  const auto run = RunTool(
      tmp.path(), "cd '" STEERD_SOURCE_DIR
                  "/hostfiles' && find . -type f | sed 's|^\\./||' | LC_ALL=C sort | "
                  "while IFS= read -r p; do printf '%s %s\\n' \"$p\" "
                  "\"$(sha256sum < \"$p\" | cut -d' ' -f1)\"; done | sha256sum | cut -d' ' -f1");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(HashFS(Bundle()) + "\n", run.out);
}

}  // namespace
}  // namespace steerd::hostfiles
