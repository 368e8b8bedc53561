/*
 * Builds archives with TarFS from an in-memory tree and reads the bytes back at the fixed offsets
 * of the ustar header. Walk hands out the listed entries and Read makes up a body from the path,
 * so no files are needed.
 */
#include "ssh/tar.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace steerd::ssh {
namespace {

// A tree held in memory.
class MemTree final : public FileTree {
 public:
  std::vector<TreeEntry> entries;
  Result<std::vector<TreeEntry>> Walk(std::string_view) const override { return entries; }
  Result<std::string> Read(std::string_view path) const override {
    if (path == "bad") return Fail("read bad: gone");
    return "body of " + std::string(path);
  }
};

// Cuts a text field at its first NUL. A field filled to its full width has none, and is returned
// whole.
std::string Field(const std::string& block, size_t at, size_t len) {
  std::string f = block.substr(at, len);
  return f.substr(0, f.find('\0'));
}

// A numeric header field: octal digits, ended by a blank or NUL.
size_t Octal(const std::string& block, size_t at, size_t len) {
  return std::stoul(Field(block, at, len), nullptr, 8);
}

TEST(TarFS, UstarHeadersWithAnExtendedHeaderOnlyForALongPath) {
  using K = TreeEntry::Kind;
  const std::string long_name = "d/" + std::string(150, 'n');
  MemTree tree;
  tree.entries = {
      {"d", K::kDirectory}, {"d/f", K::kFile}, {"d/link", K::kOther}, {long_name, K::kFile}};
  auto tar = TarFS(tree);
  ASSERT_TRUE(tar) << tar.error().Message();
  ASSERT_EQ(tar->size() % 512, 0u);

  struct Header {
    char type;
    std::string name;
  };
  std::vector<Header> headers;
  size_t at = 0;
  // at stands on a header at the start of each round. The body adds the contents rounded up to
  // whole blocks, and the loop adds the header: the 11 bytes of "body of d/f" take 512, so the
  // next header is 1024 further on.
  for (; at + 512 <= tar->size(); at += 512) {
    std::string block = tar->substr(at, 512);
    if (block == std::string(512, '\0')) break;
    // The literal is split because "\000" would be read as one octal escape. The length is given
    // because the text contains a NUL.
    EXPECT_EQ(block.substr(257, 8), std::string("ustar\0"
                                                "00",
                                                8));
    const char type = block[156];
    if (type != 'x') {
      EXPECT_EQ(Octal(block, 100, 8), 0755u);  // mode
      EXPECT_EQ(Octal(block, 108, 8), 0u);     // uid
      EXPECT_EQ(Octal(block, 116, 8), 0u);     // gid
      EXPECT_EQ(Octal(block, 136, 12), 0u);    // mtime
      EXPECT_EQ(Field(block, 265, 32), "");    // no owner name
    }
    // Joins the prefix and name fields with a bar, so "|d/" means that the prefix is empty.
    headers.push_back({type, Field(block, 345, 155) + "|" + Field(block, 0, 100)});
    size_t size = Octal(block, 124, 12);
    at += (size + 511) / 512 * 512;
  }
  // Two zero blocks end the stream, and nothing follows them.
  EXPECT_EQ(tar->size(), at + 1024);
  // Four entries give four headers: d/link is neither file nor directory and is dropped, while the
  // long path takes two.
  ASSERT_EQ(headers.size(), 4u);
  EXPECT_EQ(headers[0].type, '5');
  EXPECT_EQ(headers[0].name, "|d/");
  EXPECT_EQ(headers[1].type, '0');
  EXPECT_EQ(headers[1].name, "|d/f");
  EXPECT_EQ(headers[2].type, 'x');  // the long path's extended header
  EXPECT_EQ(headers[3].type, '0');
}

TEST(TarFS, ReadFailureNamesTheArchive) {
  MemTree tree;
  tree.entries = {{"bad", TreeEntry::Kind::kFile}};
  auto tar = TarFS(tree);
  ASSERT_FALSE(tar);
  EXPECT_EQ(tar.error().Message(), "archive embedded bundle: read bad: gone");
}

}  // namespace
}  // namespace steerd::ssh
