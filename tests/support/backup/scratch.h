#pragma once

// A private scratch directory per test and a real restic repository inside
// it, so parallel runs never share state.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "backup/restic.h"

namespace steerd::backuptest {

class Scratch {
 public:
  Scratch() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::temp_directory_path() /
           ("steerd-backup-" + std::to_string(::getpid()) + "-" + info->test_suite_name() + "-" +
            info->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  ~Scratch() { std::filesystem::remove_all(dir_); }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  // A repository location that does not exist yet; restic's cache stays in
  // the scratch directory too.
  backup::ResticSettings Repo() const {
    backup::ResticSettings s;
    s.repository = Path("repo");
    s.password = "test-repository-password";
    s.env = {"RESTIC_CACHE_DIR=" + Path("cache")};
    return s;
  }

 private:
  std::filesystem::path dir_;
};

}  // namespace steerd::backuptest
