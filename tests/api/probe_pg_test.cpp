// The readiness probes against real PostgreSQL: the shared test server, and
// a private one that is stopped and started again under the probes.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "core/log.h"
#include "support/api/api_server.h"
#include "support/api/pq_pinger.h"

namespace steerd::api {
namespace {

using steerd::testing::ApiServer;
using steerd::testing::PqPinger;

// Supplies the control database to the server under test. The pinger is borrowed, not owned, so
// the tests declare it before this object and it is destroyed after it.
class WithDatabase : public Operations {
 public:
  explicit WithDatabase(Pinger* db) : db_(db) {}
  Pinger* ControlDatabase() override { return db_; }

 private:
  Pinger* db_;
};

// Merges stderr into the captured text and appends to out without clearing it. The pipe is read to
// its end even with no out, so a command that prints a lot is not stuck on a full pipe. A shell
// that does not exit normally gives -1.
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

TEST(ProbePgTest, SharedServerIsReady) {
  const char* dsn = std::getenv("STEERD_TEST_PG_DSN");
  ASSERT_NE(dsn, nullptr) << "STEERD_TEST_PG_DSN is not set (eval \"$(scripts/pg-test start)\")";
  PqPinger db(dsn);
  WithDatabase ops(&db);
  ApiServer s(ops);
  for (const char* probe : {"/healthz", "/readyz", "/livez"}) {
    auto r = s.Call("GET", probe);
    EXPECT_EQ(r.status, 200) << probe << " " << r.body;
    EXPECT_EQ(r.body, "{\"status\":\"ok\"}\n");
  }
}

TEST(ProbePgTest, ProbesFollowAServerStoppedAndStartedAgain) {
  std::string tool = std::string(STEERD_SOURCE_DIR) + "/tests/api/pg_private";
  std::string root = "/tmp/steerd-api-probe-pg-" + std::to_string(::getpid());
  std::string dsn;
  ASSERT_EQ(Shell(tool + " start " + root, &dsn), 0) << dsn;
  while (!dsn.empty() && dsn.back() == '\n') dsn.pop_back();
  // Declared after the start has succeeded and before the pinger and server, so its destructor
  // also runs when an ASSERT returns early, and runs after both are gone.
  struct Cleanup {
    std::string cmd;
    ~Cleanup() { Shell(cmd); }
  } cleanup{tool + " remove " + root};

  SetLogSink([](std::string_view) {});
  PqPinger db(dsn);
  WithDatabase ops(&db);
  ApiServer s(ops);
  EXPECT_EQ(s.Call("GET", "/readyz").status, 200);

  std::string out;
  ASSERT_EQ(Shell(tool + " halt " + root, &out), 0) << out;
  for (const char* probe : {"/healthz", "/readyz"}) {
    auto r = s.Call("GET", probe);
    EXPECT_EQ(r.status, 500) << probe;
    EXPECT_EQ(r.Header("Content-Type"), "application/problem+json");
    EXPECT_NE(r.body.find("\"detail\":\"internal error (request "), std::string::npos) << r.body;
  }
  // Liveness must not depend on the database, which is still halted here.
  EXPECT_EQ(s.Call("GET", "/livez").status, 200);

  ASSERT_EQ(Shell(tool + " resume " + root, &out), 0) << out;
  // The same pinger and server objects are probed, so they have to recover without being rebuilt.
  EXPECT_EQ(s.Call("GET", "/healthz").status, 200);
  EXPECT_EQ(s.Call("GET", "/readyz").status, 200);
  SetLogSink({});
}

}  // namespace
}  // namespace steerd::api
