// SPDX-License-Identifier: GPL-2.0-or-later
#include "firewall/nft_notices.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <vector>

#include "firewall/runner.h"
#include "support/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Datagrams as the kernel sent them for `nft add table inet x`: the new table, then the new
// generation (id 2), committed by pid 19707, "nft".
const Bytes new_table = {0x38, 0x00, 0x00, 0x00, 0x00, 0x0a, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
                         0xfb, 0x4c, 0x00, 0x00, 0x01, 0x00, 0x00, 0x02, 0x06, 0x00, 0x01, 0x00,
                         0x78, 0x00, 0x00, 0x00, 0x08, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00,
                         0x0c, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,
                         0x08, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00};
const Bytes new_generation = {0x2c, 0x00, 0x00, 0x00, 0x0f, 0x0a, 0x00, 0x00, 0x01, 0x00, 0x00,
                              0x00, 0xfb, 0x4c, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x08, 0x00,
                              0x01, 0x00, 0x00, 0x00, 0x00, 0x02, 0x08, 0x00, 0x02, 0x00, 0x00,
                              0x00, 0x4c, 0xfb, 0x08, 0x00, 0x03, 0x00, 0x6e, 0x66, 0x74, 0x00};
constexpr pid_t committer = 19707;

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The generation notice without its pid attribute (an older kernel's), length fixed up.
Bytes generation_without_pid() {
  Bytes b = new_generation;
  b.erase(b.begin() + 28, b.begin() + 36);
  b[0] = static_cast<uint8_t>(b.size());
  return b;
}

TEST(RulesetNotices, FindsTheCommitterOfEachGeneration) {
  Bytes bad_attribute = new_generation;
  bad_attribute[28] = 0x40;  // the pid attribute claims more than the message holds
  Bytes short_length = new_generation;
  short_length[0] = 0x08;  // shorter than a netlink header
  const struct {
    const char* what;
    Bytes datagram;
    std::vector<pid_t> commits;
    bool malformed;
  } cases[] = {
      {"a generation", new_generation, {committer}, false},
      {"a table alone: its generation follows", new_table, {}, false},
      {"coalesced with the objects before it",
       join({new_table, new_generation}),
       {committer},
       false},
      {"two transactions",
       join({new_generation, new_table, new_generation}),
       {committer, committer},
       false},
      {"no pid named", generation_without_pid(), {0}, false},
      {"cut in the middle", Bytes(new_generation.begin(), new_generation.begin() + 30), {}, true},
      {"a message length below its header", short_length, {}, true},
      {"an attribute beyond its message", bad_attribute, {0}, true},
      {"empty", {}, {}, false},
  };
  for (const auto& c : cases) {
    RulesetNotices n = parse_ruleset_notices(c.datagram.data(), c.datagram.size());
    EXPECT_EQ(n.commits, c.commits) << c.what;
    EXPECT_EQ(n.malformed, c.malformed) << c.what;
  }
}

// Waits up to `ms` for the listener's socket, then reads what is there.
PendingChanges read_within(RulesetListener& listener, int ms) {
  pollfd p{listener.fd(), POLLIN, 0};
  poll(&p, 1, ms);
  return listener.read_pending();
}

TEST(RulesetListener, TellsAnotherProgramsCommitFromTheRunnersOwn) {
  REQUIRE_PRIVATE_NETWORK();
  RulesetListener listener;
  ASSERT_GE(listener.fd(), 0) << strerror(listener.error());

  ASSERT_EQ(shell("iptables-nft -I FORWARD 1 -j ACCEPT"), 0);
  PendingChanges foreign = read_within(listener, 100);
  EXPECT_GE(foreign.foreign, 1);
  EXPECT_FALSE(foreign.lost);

  ASSERT_EQ(spawn_and_wait("iptables-nft -I FORWARD 1 -j DROP", 0), 0);
  PendingChanges own = read_within(listener, 100);
  EXPECT_EQ(own.own, 1);
  EXPECT_EQ(own.foreign, 0);

  // A listing commits nothing.
  std::string listing;
  ASSERT_EQ(shell("iptables-nft -S >/dev/null"), 0);
  PendingChanges none = read_within(listener, 50);
  EXPECT_EQ(none.own + none.foreign, 0);
}

}  // namespace
