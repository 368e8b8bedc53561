// The throwaway test server of scripts/pg-test, as two checkouts on one
// machine run it: each run of scripts/test stops and removes its server when
// it ends, so a server shared between checkouts was pulled from under the
// tests of whichever run was still going.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace steerd::testing {
namespace {

namespace fs = std::filesystem;

int Shell(const std::string& cmd, std::string* out = nullptr) {
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return -1;
  char buf[1024];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) {
    if (out) out->append(buf, n);
  }
  int rc = pclose(p);
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// A checkout of its own: the script and the files it copies, in a folder of
// the test's.
class Checkout {
 public:
  explicit Checkout(const fs::path& dir) : dir_(dir) {
    fs::create_directories(dir_ / "scripts");
    const fs::path src = fs::path(STEERD_SOURCE_DIR) / "scripts";
    fs::copy_file(src / "pg-test", dir_ / "scripts" / "pg-test");
    fs::copy(src / "pg", dir_ / "scripts" / "pg", fs::copy_options::recursive);
  }
  ~Checkout() { Shell(Script("stop")); }

  // Runs the script as scripts/test does: no root of its own chosen.
  std::string Script(const std::string& verb) const {
    return "env -u STEERD_PG_ROOT -u STEERD_TEST_PG_DSN " + (dir_ / "scripts" / "pg-test").string() +
           " " + verb;
  }

 private:
  fs::path dir_;
};

std::string Env(const std::string& env, const std::string& name) {
  const std::string key = "export " + name + "='";
  const auto at = env.find(key);
  if (at == std::string::npos) return {};
  const auto begin = at + key.size();
  return env.substr(begin, env.find('\'', begin) - begin);
}

TEST(PgServersTest, TwoCheckoutsRunServersOfTheirOwnAndOneStoppingLeavesTheOther) {
  const fs::path top = fs::temp_directory_path() / ("steerd-pg-checkouts-" + std::to_string(getpid()));
  struct Remove {
    fs::path dir;
    ~Remove() { fs::remove_all(dir); }
  } remove{top};
  // The folders of the checkouts outlive the servers, whose destructors run
  // first.
  Checkout first(top / "first");
  Checkout second(top / "second");

  std::string env_first, env_second;
  ASSERT_EQ(Shell(first.Script("start"), &env_first), 0) << env_first;
  ASSERT_EQ(Shell(second.Script("start"), &env_second), 0) << env_second;
  const std::string host_first = Env(env_first, "STEERD_TEST_PG_HOST");
  const std::string host_second = Env(env_second, "STEERD_TEST_PG_HOST");
  ASSERT_FALSE(host_first.empty()) << env_first;
  ASSERT_FALSE(host_second.empty()) << env_second;
  EXPECT_NE(host_first, host_second) << "both checkouts were given one server";
  EXPECT_NE(Env(env_first, "STEERD_TEST_PG_DSN"), Env(env_second, "STEERD_TEST_PG_DSN"));

  // As the first run of scripts/test ends.
  std::string out;
  ASSERT_EQ(Shell(first.Script("stop"), &out), 0) << out;
  const std::string dsn = Env(env_second, "STEERD_TEST_PG_DSN");
  out.clear();
  EXPECT_EQ(Shell("psql '" + dsn + "' -Atc 'SELECT 1'", &out), 0) << out;
  EXPECT_EQ(out, "1\n");
  EXPECT_TRUE(fs::exists(host_second));
  EXPECT_FALSE(fs::exists(host_first));
}

}  // namespace
}  // namespace steerd::testing
