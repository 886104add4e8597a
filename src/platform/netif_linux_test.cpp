#include "platform/netif.h"

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace platform {
namespace {

// Every Linux system has the loopback interface, which is enough to see the table read right.
TEST(ListInterfaces, ReportsTheLoopbackInterfaceWithItsNetwork) {
  auto interfaces = ListInterfaces();
  ASSERT_TRUE(interfaces.has_value()) << interfaces.error().message();
  auto lo = std::find_if(interfaces->begin(), interfaces->end(), [](const auto& i) { return i.Name == "lo"; });
  ASSERT_NE(lo, interfaces->end());

  EXPECT_TRUE(lo->Up);
  EXPECT_TRUE(lo->Loopback);
  EXPECT_THAT(lo->Addresses, testing::Contains(InterfaceAddress{"127.0.0.1", 8}));
}

}  // namespace
}  // namespace platform
