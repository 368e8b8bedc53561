#include "hostfiles/bundle.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace steerd::hostfiles {
namespace {

namespace fs = std::filesystem;

std::string ReadRepoFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The carried tree is the repository's hostfiles/ byte for byte: every file,
// nothing else, in path order.
TEST(Bundle, CarriesTheRepositoryTreeExactly) {
  const fs::path root = fs::path(STEERD_SOURCE_DIR) / "hostfiles";
  std::size_t on_disk = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    ++on_disk;
    const std::string rel = fs::relative(entry.path(), root).generic_string();
    auto bytes = Bundle().Read(rel);
    ASSERT_TRUE(bytes.has_value()) << rel;
    EXPECT_EQ(*bytes, ReadRepoFile(entry.path())) << rel;
  }
  EXPECT_EQ(Bundle().files.size(), on_disk);
  for (std::size_t i = 1; i < Bundle().files.size(); ++i) {
    EXPECT_LT(Bundle().files[i - 1].path, Bundle().files[i].path);
  }
}

TEST(Bundle, MissingFileIsNotFound) {
  auto r = Bundle().Read("units/absent.service");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrorKind::kNotFound));
  EXPECT_NE(r.error().Message().find("units/absent.service"), std::string::npos);
  EXPECT_TRUE(Bundle().Under("nothing-here/").empty());
}

TEST(Bundle, OfflinePageHasNoBraces) {
  auto page = Bundle().Read("offline.html");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->find_first_of("{}"), std::string_view::npos);
}

// The edge serves the page while the upstream is down, so it must stand
// alone: nothing it shows may be fetched from anywhere else.
TEST(Bundle, OfflinePageIsSelfContained) {
  auto page = Bundle().Read("offline.html");
  ASSERT_TRUE(page.has_value());
  for (std::string_view outside :
       {"http:", "https:", "//", "src=", "href=", "<link", "<script", "@import", "url("}) {
    EXPECT_EQ(page->find(outside), std::string_view::npos) << outside;
  }
  EXPECT_NE(page->find("http-equiv=\"refresh\" content=\"5\""), std::string_view::npos);
}

}  // namespace
}  // namespace steerd::hostfiles
