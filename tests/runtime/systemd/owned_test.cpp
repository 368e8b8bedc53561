/*
 * Checks on a real file system how private files are written and recognised, and which arguments a
 * unit can take. WriteOwned creates the files, and CheckOwned must accept a fresh one but refuse
 * it once a second name is linked to it. ValidArgs touches no files and is tested by its messages.
 */
#include "runtime/systemd/owned.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/runtime/temp_dir.h"

using namespace steerd::runtime::systemd;
namespace fs = std::filesystem;

namespace {

// The mask drops the file type but keeps the setuid, setgid and sticky bits, so a stray special
// bit fails the comparison too.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(WriteOwnedTest, CreatesMissingDirectoriesAndReplacesAtomically) {
  steerd::testing::TempDir dir;
  const std::string path = dir / "creds/deep/unit.env";
  ASSERT_TRUE(WriteOwned(path, "A=\"1\"\n"));
  EXPECT_EQ(steerd::testing::ReadWholeFile(path), "A=\"1\"\n");
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ModeOf(dir / "creds"), 0700u);
  EXPECT_EQ(ModeOf(dir / "creds/deep"), 0700u);

  // An existing directory keeps its mode; an existing file is replaced and
  // loses the wider mode it had.
  ::chmod((dir / "creds/deep").c_str(), 0750);
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(WriteOwned(path, "B"));
  EXPECT_EQ(steerd::testing::ReadWholeFile(path), "B");
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ModeOf(dir / "creds/deep"), 0750u);
  // One entry means that the replacement left no temporary file beside unit.env.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "creds/deep"), {}), 1);
}

TEST(WriteOwnedTest, FailureLeavesNoTemporaryFile) {
  steerd::testing::TempDir dir;
  // The target is a directory: the rename fails after the write.
  fs::create_directories(dir / "target/child");
  // A file cannot be renamed over a directory, so the failure comes at the last step, when the
  // temporary file already exists and has to be removed.
  auto s = WriteOwned(dir / "target", "x");
  ASSERT_FALSE(s);
  for (const auto& e : fs::directory_iterator(dir.path())) {
    EXPECT_EQ(e.path().filename(), "target") << e.path();
  }
}

TEST(CheckOwnedTest, RefusesLinksHardLinksAndOtherTypes) {
  steerd::testing::TempDir dir;
  const std::string good = dir / "good";
  ASSERT_TRUE(WriteOwned(good, "x"));
  EXPECT_TRUE(CheckOwned(good));

  const std::string symlink = dir / "symlink";
  // The link's target would pass the check, so the refusal shows that the link itself is examined
  // and not followed.
  fs::create_symlink(good, symlink);
  const std::string second = dir / "second";
  ASSERT_TRUE(WriteOwned(second, "y"));
  // The new name raises the link count of `second` to 2. A separate file is used so that `good`
  // keeps its single link.
  fs::create_hard_link(second, dir / "second-link");
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string uid = std::to_string(::getuid());
  for (const std::string& path : {symlink, second, fifo, dir.path()}) {
    auto s = CheckOwned(path);
    ASSERT_FALSE(s) << path;
    EXPECT_EQ(s.error().Message(),
              path + " is not a regular file owned by uid " + uid + " with one link");
  }
  EXPECT_FALSE(CheckOwned(dir / "missing"));
}

// systemd splits an unbraced $WORKLOAD_ARGS at whitespace, so "a b" would reach the program as two
// arguments and an empty one would vanish. An empty list is fine.
TEST(ValidArgsTest, RefusesEmptyAndBlankHoldingArguments) {
  EXPECT_TRUE(
      ValidArgs({"-listen", "127.0.0.1:8101", "--config", "/run/credentials/x/config.ini"}));
  EXPECT_TRUE(ValidArgs({}));
  struct Case {
    std::vector<std::string> args;
    std::string quoted;  // the first bad argument as the message quotes it
  } cases[] = {
      {{"-listen", ""}, R"("")"},
      {{"a b"}, R"("a b")"},
      {{"ok", "tab\there"}, R"("tab\there")"},
      {{"ok", "cr\rhere", "x y"}, R"("cr\rhere")"},
      {{"line\nbreak"}, R"("line\nbreak")"},
  };
  // The message names the first bad argument: in the fourth case it quotes the one with the
  // carriage return, not "x y" after it.
  for (const auto& c : cases) {
    auto s = ValidArgs(c.args);
    ASSERT_FALSE(s) << c.quoted;
    EXPECT_EQ(s.error().Message(),
              "argument " + c.quoted +
                  " is empty or holds whitespace, which a unit's $WORKLOAD_ARGS cannot carry");
  }
}

}  // namespace
