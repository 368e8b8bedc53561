/*
 * Checks how pool limits are read from environment variables that share one prefix, and which
 * texts fall back to the defaults. The environment belongs to the whole process, so the fixture
 * removes the variables after each test.
 */
#include "dbx/pool_config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>

namespace steerd::dbx {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

class PoolConfigTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const char* v :
         {"_MAX_OPEN_CONNS", "_MAX_IDLE_CONNS", "_CONN_MAX_IDLE_TIME", "_CONN_MAX_LIFETIME"}) {
      unsetenv((std::string(kControlPoolEnvPrefix) + v).c_str());
    }
  }
  static void Set(const char* suffix, const char* value) {
    // The final 1 overwrites, which the loops need because they set the same variable once per
    // case.
    setenv((std::string(kControlPoolEnvPrefix) + suffix).c_str(), value, 1);
  }
};

TEST_F(PoolConfigTest, UnsetVariablesKeepTheDefaults) {
  PoolConfig c = kControlPoolDefaults.FromEnv(kControlPoolEnvPrefix);
  EXPECT_EQ(c.MaxOpenConns, 8);
  EXPECT_EQ(c.MaxIdleConns, 2);
  EXPECT_EQ(c.ConnMaxIdleTime, minutes(1));
  EXPECT_EQ(c.ConnMaxLifetime, minutes(30));
}

TEST_F(PoolConfigTest, IntegerSettings) {
  // Outer spaces and a sign are accepted, and -1 is passed on unclamped. Text that is not wholly
  // an integer, such as "5x", gives the default 8.
  struct Case {
    const char* value;
    int want;
  } cases[] = {
      {"12", 12},  {" 3 ", 3}, {"0", 0}, {"-1", -1}, {"+4", 4},
      {"many", 8}, {"   ", 8}, {"", 8},  {"5x", 8},  {"1.5", 8},
  };
  for (const auto& c : cases) {
    Set("_MAX_OPEN_CONNS", c.value);
    EXPECT_EQ(kControlPoolDefaults.FromEnv(kControlPoolEnvPrefix).MaxOpenConns, c.want)
        << "value " << c.value;
  }
  Set("_MAX_IDLE_CONNS", "0");
  EXPECT_EQ(kControlPoolDefaults.FromEnv(kControlPoolEnvPrefix).MaxIdleConns, 0);
}

TEST_F(PoolConfigTest, DurationSettings) {
  // A unit is required except for zero: "5" falls back to the default minute, while "1m30s" adds
  // up to 60 + 30 = 90 seconds.
  struct Case {
    const char* value;
    Duration want;
  } cases[] = {
      {" 5m ", minutes(5)}, {"90s", seconds(90)}, {"1m30s", seconds(90)}, {"0", Duration::zero()},
      {"-1s", -seconds(1)}, {"5", minutes(1)},    {"soon", minutes(1)},   {"", minutes(1)},
  };
  for (const auto& c : cases) {
    Set("_CONN_MAX_IDLE_TIME", c.value);
    EXPECT_EQ(kControlPoolDefaults.FromEnv(kControlPoolEnvPrefix).ConnMaxIdleTime, c.want)
        << "value " << c.value;
  }
  Set("_CONN_MAX_LIFETIME", "1.5h");
  EXPECT_EQ(kControlPoolDefaults.FromEnv(kControlPoolEnvPrefix).ConnMaxLifetime, minutes(90));
}

}  // namespace
}  // namespace steerd::dbx
