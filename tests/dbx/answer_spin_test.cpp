#include "dbx/answer_spin.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace steerd::dbx {
namespace {

using namespace std::chrono_literals;

struct SocketPair {
  SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
  ~SocketPair() {
    for (int f : fd) {
      if (f >= 0) close(f);
    }
  }
  void Send() { ASSERT_EQ(write(fd[1], "x", 1), 1); }
  int fd[2] = {-1, -1};
};

TEST(SpinGateTest, AdmitsItsNumberOfWatchersAtOnce) {
  SpinGate gate(2);
  EXPECT_TRUE(gate.TryEnter());
  EXPECT_TRUE(gate.TryEnter());
  EXPECT_FALSE(gate.TryEnter());
  gate.Leave();
  EXPECT_TRUE(gate.TryEnter());
  EXPECT_FALSE(gate.TryEnter());
  EXPECT_GE(SpinGate::DefaultSpinners(), 1);
}

TEST(SpinUntilReadableTest, AnAnswerAlreadyThereOrComingWhileWatchedEndsTheWatch) {
  SpinGate gate(1);
  {
    SocketPair s;
    s.Send();
    std::chrono::nanoseconds budget = 10s;
    EXPECT_TRUE(SpinUntilReadable(s.fd[0], gate, budget));
    EXPECT_GT(budget, 9s);
  }
  {
    SocketPair s;
    std::thread later([&] {
      std::this_thread::sleep_for(20ms);
      s.Send();
    });
    std::chrono::nanoseconds budget = 10s;
    EXPECT_TRUE(SpinUntilReadable(s.fd[0], gate, budget));
    later.join();
    EXPECT_GT(budget, 0s);
    EXPECT_LT(budget, 10s);
  }
  {
    // A hang-up is for the driver to read and report.
    SocketPair s;
    close(s.fd[1]);
    s.fd[1] = -1;
    std::chrono::nanoseconds budget = 10s;
    EXPECT_TRUE(SpinUntilReadable(s.fd[0], gate, budget));
  }
  // Every watch left the gate.
  EXPECT_TRUE(gate.TryEnter());
}

TEST(SpinUntilReadableTest, ASilentSocketSpendsTheBudgetOnceAndAFullGateGivesItUp) {
  SocketPair s;
  SpinGate gate(1);
  std::chrono::nanoseconds budget = 2ms;
  EXPECT_FALSE(SpinUntilReadable(s.fd[0], gate, budget));
  EXPECT_EQ(budget, 0ns);
  // Spent: the next wait for the same answer does not watch again, even
  // once the answer is there.
  s.Send();
  EXPECT_FALSE(SpinUntilReadable(s.fd[0], gate, budget));

  ASSERT_TRUE(gate.TryEnter());
  budget = 10s;
  EXPECT_FALSE(SpinUntilReadable(s.fd[0], gate, budget));
  EXPECT_EQ(budget, 0ns);
  gate.Leave();
}

}  // namespace
}  // namespace steerd::dbx
