#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace steerd::testing {

// A private directory removed with everything below it when the test ends.
// The base defaults to the test framework's temporary directory; tests
// whose files a sandboxed unit reads give one outside /tmp.
class TempDir {
 public:
  explicit TempDir(std::string base = ::testing::TempDir()) {
    if (!base.empty() && base.back() != '/') base += '/';
    std::filesystem::create_directories(base);
    std::string tmpl = base + "steerd-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp " + tmpl);
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// The whole file, or empty when it cannot be read.
inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace steerd::testing
