// SPDX-License-Identifier: GPL-2.0-or-later
#include "daemon/listener.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/settings.h"
#include "support/socket_pair.h"
#include "support/test_support.h"

namespace {

// A LAN interface 10.9.0.1 beside a second host address on lo, in a namespace of the test's own.
class ListenerTest : public testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PRIVATE_NETWORK();
    ASSERT_EQ(shell("ip link add lan0 type veth peer name lan1 && ip addr add 10.9.0.1/24 dev lan0 && "
                    "ip link set lan0 up && ip link set lan1 up && ip addr add 10.8.0.1/32 dev lo"),
              0);
    settings = Settings{};
    settings.debug_to_stderr = 1;
    settings.internal_if = "lan0";
    settings.portal_port = 2480;
  }
};

}  // namespace

TEST_F(ListenerTest, BindsTheInternalAddressOnly) {
  testing::internal::CaptureStderr();
  int listener = open_listener();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Listening on 10.9.0.1 port 2480\n");
  EXPECT_TRUE(connect_tcp("10.9.0.1", 2480).valid());
  EXPECT_FALSE(connect_tcp("10.8.0.1", 2480).valid()) << "another address of the host must refuse";
  close(listener);
}

TEST_F(ListenerTest, RebindsAtOnceAfterAStopButNotBesideARunningListener) {
  int first = open_listener();
  // A connection that lingers from the previous run must not block the next one's bind.
  ASSERT_TRUE(connect_tcp("10.9.0.1", 2480).valid());
  EXPECT_EXIT(open_listener(), testing::ExitedWithCode(1), "Address already in use");
  close(first);
  int again = open_listener();
  EXPECT_GE(again, 0);
  close(again);
}

TEST_F(ListenerTest, InterfaceWithoutAddressEndsTheDaemon) {
  ASSERT_EQ(shell("ip addr flush dev lan0"), 0);
  EXPECT_EXIT(open_listener(), testing::ExitedWithCode(1),
              "Error opening if device: .*\nUnable to obtain ip address for internal interface\n");
}
