// The loopback ports tests give the servers they start: a port handed out
// twice, or one another socket may take before the server binds it, fails a
// test only now and then, for a reason that is not the test's.

#include "support/net/free_port.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "support/runtime/port_block.h"

namespace steerd::testing {
namespace {

// More picks than a block holds, none of them bound in between, as the
// servers of one test pick theirs before any binds: each is free, handed
// out once, outside the workloads' block and below the ephemeral range.
TEST(FreeLoopbackPortTest, EachPickIsFreeDistinctAndOutsideWhatOthersBind) {
  int ephemeral_low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeral_low;
  const int workloads = PortBlock();
  std::set<int> picked;
  for (int i = 0; i < 3 * kPortBlockSize; i++) {
    const int port = FreeLoopbackPort();
    EXPECT_TRUE(picked.insert(port).second) << port << " handed out twice";
    EXPECT_TRUE(LoopbackPortFree(port)) << port;
    EXPECT_TRUE(port < workloads || port >= workloads + kPortBlockSize) << port;
    EXPECT_GE(port, kFirstBlockPort);
    EXPECT_LT(port, ephemeral_low);
  }
}

// The console's browser walk failed before its first page whenever its
// daemon was given the first port of the third block: Chromium refuses it.
TEST(FreeLoopbackPortTest, APortBrowsersRefuseIsPassedOver) {
  int next = 10080;
  EXPECT_EQ(TakeServerPort(next, 10081), 0);
  EXPECT_EQ(next, 10081);
}

}  // namespace
}  // namespace steerd::testing
