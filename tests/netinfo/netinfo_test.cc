// SPDX-License-Identifier: GPL-2.0-or-later
#include "netinfo/netinfo.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/settings.h"
#include "support/test_support.h"

namespace {

std::string fixture(const char* name) {
  return std::string(QELD_SOURCE_DIR "/tests/netinfo/fixtures/") + name;
}

uint32_t ip(const char* dotted) {
  struct in_addr a;
  inet_pton(AF_INET, dotted, &a);
  return a.s_addr;
}

// A neighbour lookup: the address, the interface (any when null) and the answer.
struct LookupCase {
  const char* peer;
  const char* device;
  std::optional<std::string> mac;
};

// Runs a query with its log going to standard error, and returns what it logged.
template <typename Query>
std::string logged_by(Query query) {
  settings.debug_to_stderr = 1;
  testing::internal::CaptureStderr();
  query();
  return testing::internal::GetCapturedStderr();
}

// Both queries find no address for `name`, and each logs its own message with `why`.
void expect_no_interface(const char* name, const std::string& why) {
  std::optional<std::string> address, subnet;
  EXPECT_EQ(logged_by([&] { address = interface_address(name); }),
            "Error opening if device: " + why + "\n");
  EXPECT_EQ(logged_by([&] { subnet = interface_subnet(name); }),
            "Error opening interface device: " + why + "\n");
  EXPECT_FALSE(address);
  EXPECT_FALSE(subnet);
}

}  // namespace

TEST(FormatSubnet, OctetsAreUnsignedAndTheLongestTextIsWhole) {
  const struct {
    const char* address;
    const char* netmask;
    const char* text;
  } cases[] = {
      {"10.1.2.3", "255.255.0.0", "10.1.0.0/255.255.0.0"},
      {"192.168.200.129", "255.255.255.128", "192.168.200.128/255.255.255.128"},
      {"172.16.5.4", "0.0.0.0", "0.0.0.0/0.0.0.0"},
      {"255.255.255.255", "255.255.255.255", "255.255.255.255/255.255.255.255"},  // 31 characters
      {"200.129.250.131", "255.255.255.255", "200.129.250.131/255.255.255.255"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_subnet(ip(c.address), ip(c.netmask)), c.text);
}

TEST(InterfaceQueries, Loopback) {
  EXPECT_EQ(interface_subnet("lo"), "127.0.0.0/255.0.0.0");
  EXPECT_EQ(interface_address("lo"), "127.0.0.1");
}

TEST(InterfaceQueries, InterfaceWithoutAddressIsAbsentWithTheExactMessage) {
  struct Case {
    const char* name;
    const char* setup;  // run in a private namespace first; nullptr: none needed
    const char* why;
  };
  const Case cases[] = {
      {"qeld-none0", nullptr, "No such device"},
      {"noaddr0", "ip link add noaddr0 type veth peer name noaddr1 && ip link set noaddr0 up",
       "Cannot assign requested address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.setup) {
      REQUIRE_PRIVATE_NETWORK();
      ASSERT_EQ(shell(c.setup), 0);
    }
    expect_no_interface(c.name, c.why);
  }
}

TEST(InterfaceQueries, AddressAndSubnetOfARealInterface) {
  REQUIRE_PRIVATE_NETWORK();
  ASSERT_EQ(
      shell("ip link add lan0 type veth peer name lan1 && ip addr add 10.1.2.3/16 dev lan0 && "
            "ip link add lan2 type veth peer name lan3 && ip addr add 192.168.200.201/25 dev lan2"),
      0);
  EXPECT_EQ(interface_address("lan0"), "10.1.2.3");
  EXPECT_EQ(interface_subnet("lan0"), "10.1.0.0/255.255.0.0");
  EXPECT_EQ(interface_address("lan2"), "192.168.200.201");
  EXPECT_EQ(interface_subnet("lan2"), "192.168.200.128/255.255.255.128");
}

// The kernel reads only the first 15 characters of a name, so a longer one would answer for
// the interface named by its prefix; such a name is no interface at all.
TEST(InterfaceQueries, NameTooLongForTheKernelIsNoInterface) {
  REQUIRE_PRIVATE_NETWORK();
  ASSERT_EQ(shell("ip link add abcdefghijklmno type veth peer name peer0 && "
                  "ip addr add 10.7.0.1/24 dev abcdefghijklmno"),
            0);
  EXPECT_EQ(interface_address("abcdefghijklmno"), "10.7.0.1");
  EXPECT_EQ(interface_subnet("abcdefghijklmno"), "10.7.0.0/255.255.255.0");
  for (const char* name :
       {"abcdefghijklmnop", "abcdefghijklmnoXYZ", "abcdefghijklmno-and-a-much-longer-tail"}) {
    SCOPED_TRACE(name);
    expect_no_interface(name, "No such device");
  }
}

TEST(ArpLookup, FixtureTable) {
  const std::string table = fixture("arp_table");
  const struct {
    const char* peer;
    std::optional<std::string> mac;
  } cases[] = {
      {"10.0.0.1", "02:00:00:00:00:01"},  // listed after 10.0.0.10, which it must not match
      {"10.0.0.10", "02:00:00:00:00:10"},
      {"10.0.0.2", "02:00:00:00:0a:02"},  // listed twice: the first line wins
      {"10.0.0.3", "00:00:00:00:00:00"},  // still being resolved: returned as it stands
      {"10.0.0.4", "AA:BB:CC:DD:EE:04"},  // upper case kept
      {"10.0.0.100", std::nullopt},
      {"10.0.0.", std::nullopt},
      {"10.0.0.11", std::nullopt},
      {"", std::nullopt},
      {"IP", std::nullopt},  // the header is no entry
  };
  for (const auto& c : cases) EXPECT_EQ(arp_lookup_mac_in(table.c_str(), c.peer), c.mac) << c.peer;

  // Asked for one interface, the entries of the others do not count.
  const LookupCase on_device[] = {
      {"10.0.0.2", "lan1", "02:00:00:00:0b:02"},
      {"10.0.0.2", "lan0", "02:00:00:00:0a:02"},
      {"10.0.0.1", "lan1", std::nullopt},
      {"10.0.0.1", "lan", std::nullopt},
  };
  for (const auto& c : on_device)
    EXPECT_EQ(arp_lookup_mac_in(table.c_str(), c.peer, c.device), c.mac)
        << c.peer << " " << c.device;
}

TEST(ArpLookup, LongHardwareAddressDoesNotHideTheEntriesAfterIt) {
  const std::string table = fixture("arp_table_long_hw");
  EXPECT_EQ(arp_lookup_mac_in(table.c_str(), "10.0.0.5"), "02:00:00:00:00:05");
  EXPECT_EQ(arp_lookup_mac_in(table.c_str(), "10.0.1.9"),
            "80:00:00:48:fe:80");  // its first 17 characters
}

TEST(ArpLookup, MissingOrEmptyTableIsAbsentAndSilent) {
  TempDir dir;
  const std::string empty = dir.write("empty", "");
  const std::string header_only = fixture("arp_table_empty");
  EXPECT_EQ(logged_by([&] {
              EXPECT_FALSE(arp_lookup_mac_in((dir.path() + "/missing").c_str(), "10.0.0.1"));
              EXPECT_FALSE(arp_lookup_mac_in(empty.c_str(), "10.0.0.1"));
              EXPECT_FALSE(arp_lookup_mac_in(header_only.c_str(), "10.0.0.1"));
            }),
            "");
}

// The kernel's table in a private namespace, asked both ways: over netlink by arp_lookup_mac and
// through /proc/net/arp by the file reader. lan0 and lan1 are the two ends of a veth pair.
TEST(ArpLookup, KernelNeighbourTable) {
  REQUIRE_PRIVATE_NETWORK();
  ASSERT_EQ(shell("ip link add lan0 type veth peer name lan1 && ip addr add 10.9.0.1/16 dev lan0 && "
                  "ip link set lan0 up && ip link set lan1 up"),
            0);
  // A thousand on lan0, 10.9.4.0 to 10.9.7.231, first: with that many the kernel's periodic
  // collection runs, and it removes a FAILED entry at its next pass; added last, just before
  // the lookups, the FAILED one is not left that long.
  std::string batch;
  for (int i = 0; i < 1000; ++i) {
    char line[96];
    snprintf(line, sizeof line,
             "neigh add 10.9.%d.%d lladdr 02:00:00:09:%02x:%02x dev lan0 nud permanent\n",
             4 + i / 256, i % 256, i / 256, i % 256);
    batch += line;
  }
  TempDir dir;
  ASSERT_EQ(shell("ip -batch " + dir.write("neighbours", batch)), 0);
  ASSERT_EQ(
      shell("ip neigh add 10.9.0.2 lladdr 02:00:00:09:00:02 dev lan0 nud permanent && "
            "ip neigh add 10.9.0.3 lladdr 02:00:00:09:00:03 dev lan0 nud reachable && "
            "ip neigh add 10.9.0.4 lladdr 02:00:00:09:00:04 dev lan0 nud stale && "
            "ip neigh add 10.9.0.5 dev lan0 nud incomplete && "
            "ip neigh add 10.9.0.6 dev lan0 nud failed && "
            "ip neigh add 10.9.0.7 lladdr 02:00:00:09:00:07 dev lan0 nud noarp && "
            "ip neigh add 10.9.0.9 lladdr 0A:BB:CC:DD:EE:09 dev lan0 nud permanent && "
            "ip neigh add 10.9.0.2 lladdr 02:00:00:09:01:02 dev lan1 nud permanent && "
            "ip neigh add 10.9.0.8 lladdr 02:00:00:09:01:08 dev lan1 nud permanent"),
      0);

  const LookupCase cases[] = {
      {"10.9.0.2", "lan0", "02:00:00:09:00:02"},
      {"10.9.0.2", "lan1", "02:00:00:09:01:02"},  // the same address on the other link
      {"10.9.0.3", "lan0", "02:00:00:09:00:03"},
      {"10.9.0.4", "lan0", "02:00:00:09:00:04"},
      {"10.9.0.5", "lan0", "00:00:00:00:00:00"},  // still being resolved
      {"10.9.0.6", "lan0", "00:00:00:00:00:00"},  // never resolved
      {"10.9.0.7", "lan0", std::nullopt},         // NOARP: not in the table file
      {"10.9.0.9", "lan0", "0a:bb:cc:dd:ee:09"},
      {"10.9.0.8", "lan0", std::nullopt},  // only on lan1
      {"10.9.0.8", nullptr, "02:00:00:09:01:08"},
      {"10.9.0.20", "lan0", std::nullopt},
      {"10.9.0.2", "lan2", std::nullopt},
      {"10.9.0.", "lan0", std::nullopt},
      {"", "lan0", std::nullopt},
      {"10.9.4.0", "lan0", "02:00:00:09:00:00"},
      {"10.9.5.244", "lan0", "02:00:00:09:01:f4"},
      {"10.9.7.231", "lan0", "02:00:00:09:03:e7"},
      {"10.9.7.232", "lan0", std::nullopt},
  };
  EXPECT_EQ(logged_by([&] {
              for (const auto& c : cases) {
                SCOPED_TRACE(std::string(c.peer) + " " + (c.device ? c.device : "(any)"));
                EXPECT_EQ(arp_lookup_mac(c.peer, c.device), c.mac);
                EXPECT_EQ(arp_lookup_mac_in("/proc/net/arp", c.peer, c.device), c.mac);
              }
            }),
            "");

  // An entry that failed after it was resolved: the file still shows its last address, which
  // the kernel no longer vouches for; the netlink answer counts it as unresolved.
  ASSERT_EQ(shell("ip neigh change 10.9.0.3 dev lan0 nud failed"), 0);
  EXPECT_EQ(arp_lookup_mac_in("/proc/net/arp", "10.9.0.3", "lan0"), "02:00:00:09:00:03");
  EXPECT_EQ(arp_lookup_mac("10.9.0.3", "lan0"), "00:00:00:00:00:00");
}

// The socket stays open between lookups; the table and the interfaces behind it do not.
TEST(ArpLookup, ChangesShowAtTheNextLookup) {
  REQUIRE_PRIVATE_NETWORK();
  ASSERT_EQ(shell("ip link add lan0 type veth peer name lan1 && ip link set lan0 up"), 0);
  EXPECT_FALSE(arp_lookup_mac("10.9.0.2", "lan0"));
  ASSERT_EQ(shell("ip neigh add 10.9.0.2 lladdr 02:00:00:09:00:02 dev lan0 nud reachable"), 0);
  EXPECT_EQ(arp_lookup_mac("10.9.0.2", "lan0"), "02:00:00:09:00:02");
  ASSERT_EQ(shell("ip neigh replace 10.9.0.2 lladdr 02:00:00:09:00:22 dev lan0"), 0);
  EXPECT_EQ(arp_lookup_mac("10.9.0.2", "lan0"), "02:00:00:09:00:22");

  // An interface made anew has another index.
  ASSERT_EQ(shell("ip link del lan0 && ip link add lan0 type veth peer name lan1 && "
                  "ip link set lan0 up && "
                  "ip neigh add 10.9.0.2 lladdr 02:00:00:09:00:32 dev lan0 nud permanent"),
            0);
  EXPECT_EQ(arp_lookup_mac("10.9.0.2", "lan0"), "02:00:00:09:00:32");
  ASSERT_EQ(shell("ip neigh del 10.9.0.2 dev lan0"), 0);
  EXPECT_FALSE(arp_lookup_mac("10.9.0.2", "lan0"));

  // The programs the daemon runs (iptables) do not inherit it.
  EXPECT_EQ(shell("ls -l /proc/self/fd | grep -q socket:"), 1);
}
