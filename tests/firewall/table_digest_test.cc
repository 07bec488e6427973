// SPDX-License-Identifier: GPL-2.0-or-later
#include "firewall/table_digest.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// After the C library's headers, so that the kernel's leave out what those define.
// clang-format off
#include <linux/netfilter_ipv4/ip_tables.h>
#include <linux/netfilter_ipv6/ip6_tables.h>
// clang-format on

#include <cstring>
#include <vector>

#include "support/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A table of `n` bare entries of `extra` bytes past the header each, as the kernel lays them out.
template <typename Entry>
Bytes table_of(int n, uint16_t extra) {
  Bytes out;
  for (int i = 0; i < n; ++i) {
    Entry e{};
    // The target starts right after the header, so an entry has no matches and its extra bytes are
    // all target. next_offset is the entry's full length, by which a reader steps to the next one.
    e.target_offset = sizeof e;
    e.next_offset = static_cast<uint16_t>(sizeof e + extra);
    e.counters.pcnt = 100 + i;
    e.counters.bcnt = 6000 + i;
    Bytes bytes(e.next_offset, 0);
    std::memcpy(bytes.data(), &e, sizeof e);
    // The fill shifts by one per entry: with 40 extra bytes, entry 0 holds 0 to 39 and entry 2
    // holds 2 to 41.
    for (uint16_t k = 0; k < extra; ++k) bytes[sizeof e + k] = static_cast<uint8_t>(k + i);
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  return out;
}

// `at` must be the start of an entry with its full header inside the table. The header is copied
// out and back because a byte vector promises no alignment for Entry.
template <typename Entry>
void set_counters(Bytes& table, size_t at, uint64_t packets) {
  Entry e;
  std::memcpy(&e, table.data() + at, sizeof e);
  e.counters.pcnt = packets;
  e.counters.bcnt = packets * 1500;
  std::memcpy(table.data() + at, &e, sizeof e);
}

// A failed ASSERT here returns from this helper alone, so the other family's run still goes ahead.
template <typename Entry>
void expect_counters_ignored_and_rules_seen(Family family) {
  const Bytes base = table_of<Entry>(3, 40);
  const std::optional<uint64_t> digest = digest_entries(family, base.data(), base.size(), 1);
  ASSERT_TRUE(digest);

  Bytes traffic = base;
  set_counters<Entry>(traffic, 0, 123456);
  // The second entry starts here, as each is a header plus 40 bytes. The third keeps its counters.
  set_counters<Entry>(traffic, sizeof(Entry) + 40, 7);
  EXPECT_EQ(digest_entries(family, traffic.data(), traffic.size(), 1), digest) << "counters";

  Bytes changed = base;
  changed.back() ^= 1;  // a byte of the last entry's target
  EXPECT_NE(digest_entries(family, changed.data(), changed.size(), 1), digest) << "target";
  Bytes matched = base;
  matched[0] ^= 1;  // a byte of the first entry's addresses
  EXPECT_NE(digest_entries(family, matched.data(), matched.size(), 1), digest) << "match";
  EXPECT_NE(digest_entries(family, base.data(), base.size(), 2), digest) << "seed";
  // These two entries equal the first two of `base` byte for byte, so the missing third is all
  // that can change the digest.
  const Bytes shorter = table_of<Entry>(2, 40);
  EXPECT_NE(digest_entries(family, shorter.data(), shorter.size(), 1), digest) << "removed";

  // One byte short, the last entry's next_offset points past the end, and the result must be
  // empty, not a digest of what is left.
  EXPECT_FALSE(digest_entries(family, base.data(), base.size() - 1, 1)) << "cut";
  Bytes looping = base;
  Entry e;
  std::memcpy(&e, looping.data(), sizeof e);
  // A walk that steps by next_offset would stay on this entry forever, so a zero has to be
  // refused.
  e.next_offset = 0;
  std::memcpy(looping.data(), &e, sizeof e);
  EXPECT_FALSE(digest_entries(family, looping.data(), looping.size(), 1)) << "next_offset 0";
}

TEST(TableDigest, IgnoresCountersAndSeesEveryOtherByte) {
  expect_counters_ignored_and_rules_seen<ipt_entry>(Family::ipv4);
  expect_counters_ignored_and_rules_seen<ip6t_entry>(Family::ipv6);
}

// Datagrams to a closed port of 127.0.0.1: both rules count them on the way in.
void send_to_loopback(int count) {
  // The socket is left unconnected, so the port-unreachable reply to one datagram does not make a
  // later sendto fail.
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < count; ++i)
    sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  close(fd);
}

TEST(TableDigest, RealLegacyTablesMoveWithRulesNotWithTraffic) {
  // This has to come before the first iptables-legacy call, as the rules below go into whatever
  // network the test runs in.
  REQUIRE_PRIVATE_NETWORK();
  TableDigests digests;
  ASSERT_EQ(digests.error(), 0) << strerror(digests.error());
  const std::vector<const char*> tables = {"mangle", "nat", "filter"};
  ASSERT_EQ(shell("iptables-legacy -A INPUT -j ACCEPT && iptables-legacy -t mangle -A PREROUTING "
                  "-j MARK --set-mark 1"),
            0);
  // Taken once both rules are in place, so that only traffic lies between this digest and the
  // next.
  const std::optional<uint64_t> before = digests.digest(Family::ipv4, tables);
  ASSERT_TRUE(before);
  send_to_loopback(3);
  // With -v, -S prints counters as "-c packets bytes". Without a nonzero count, the equality below
  // would hold without proving anything.
  ASSERT_EQ(shell("iptables-legacy -S INPUT -v | grep -q -- '-c [1-9]'"), 0)
      << "no traffic counted";
  EXPECT_EQ(digests.digest(Family::ipv4, tables), before);
  const std::optional<uint64_t> outline = digests.outline(Family::ipv4, tables);
  ASSERT_EQ(shell("iptables-legacy -I FORWARD 1 -j ACCEPT"), 0);
  const std::optional<uint64_t> added = digests.digest(Family::ipv4, tables);
  EXPECT_NE(added, before);
  EXPECT_NE(digests.outline(Family::ipv4, tables), outline);

  // A verdict replaced in place: the same outline, another digest.
  const std::optional<uint64_t> added_outline = digests.outline(Family::ipv4, tables);
  // ACCEPT and DROP are both standard verdicts of the same size, so the replacement moves no entry
  // and changes only the verdict's value.
  ASSERT_EQ(shell("iptables-legacy -R FORWARD 1 -j DROP"), 0);
  EXPECT_EQ(digests.outline(Family::ipv4, tables), added_outline);
  EXPECT_NE(digests.digest(Family::ipv4, tables), added);
}

}  // namespace
