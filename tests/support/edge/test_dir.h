/*
 * Gives a test a scratch directory whose name joins the kind, the process id and the test's name,
 * so parallel test processes stay apart.
 */
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace steerd::edge::testing {

// An empty directory of the running test's own, removed with the object.
class TestDir {
 public:
  // Must be constructed while a test runs: outside one, current_test_info() is null.
  explicit TestDir(const std::string& kind)
      : path_(std::filesystem::temp_directory_path() /
              ("steerd-" + kind + "-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name())) {
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TestDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace steerd::edge::testing
