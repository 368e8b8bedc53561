/*
 * Exercises a channel listener against a live PostgreSQL server. Notifications go out through the
 * fixture's pool, while the listener is opened from the DSN and polled with short waits. The tests
 * check order, empty payloads and channel separation, and that a killed session or a refused
 * connection comes back as an error.
 */
#include "dbx/notify.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/pg/database_test.h"

namespace steerd::dbx {
namespace {

using namespace std::chrono_literals;

class NotifyTest : public testpg::DatabaseTest<testpg::kEmpty> {
 protected:
  // Waits until the payloads arrived or five seconds passed.
  static std::vector<std::string> Collect(ChannelListener& l, size_t want) {
    std::vector<std::string> got;
    // The time is checked only between waits, and a batch is appended whole, so the result can
    // hold more than want.
    for (auto start = std::chrono::steady_clock::now();
         got.size() < want && std::chrono::steady_clock::now() - start < 5s;) {
      auto more = l.Wait(50ms);
      EXPECT_TRUE(more) << more.error().Message();
      if (!more) break;
      got.insert(got.end(), more->begin(), more->end());
    }
    return got;
  }
};

TEST_F(NotifyTest, HearsItsOwnChannelOnlyInOrder) {
  // A channel name that would end the statement if it were not quoted.
  const std::string channel = "odd; channel";
  auto listener = ChannelListener::Open(db_->DSN(), channel);
  ASSERT_TRUE(listener) << listener.error().Message();
  for (const char* payload : {"a", "", "b"}) {
    ASSERT_TRUE(pool_->ExecContext(ctx_, "SELECT pg_notify($1, $2)", Args(channel, payload)));
  }
  ASSERT_TRUE(pool_->ExecContext(ctx_, "SELECT pg_notify('other', 'x')"));
  EXPECT_EQ(Collect(**listener, 3), (std::vector<std::string>{"a", "", "b"}));
  auto quiet = (*listener)->Wait(100ms);
  ASSERT_TRUE(quiet) << quiet.error().Message();
  EXPECT_TRUE(quiet->empty());
}

TEST_F(NotifyTest, LostSessionAndUnreachableServerAreErrors) {
  auto listener = ChannelListener::Open(db_->DSN(), "lost");
  ASSERT_TRUE(listener) << listener.error().Message();
  // An idle session still shows its last statement here, which is how the listener's backend is
  // found.
  ASSERT_TRUE(pool_->ExecContext(
      ctx_,
      "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE query LIKE 'LISTEN%' AND "
      "datname = current_database()"));
  // A default Status counts as success, so the loop polls until a wait fails or five seconds pass.
  Status lost;
  for (auto start = std::chrono::steady_clock::now();
       lost && std::chrono::steady_clock::now() - start < 5s;) {
    auto r = (*listener)->Wait(50ms);
    if (!r) lost = Fail(r.error());
  }
  EXPECT_FALSE(lost);

  auto refused = ChannelListener::Open("host=127.0.0.1 port=1 dbname=x", "c");
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().Message().empty());
}

}  // namespace
}  // namespace steerd::dbx
