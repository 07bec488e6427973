// SPDX-License-Identifier: GPL-2.0-or-later
// The daemon's nftables table against the real kernel, each case in a network namespace of its
// own (the process moves into it, and the table dies with the process), listed with the real
// nft program so that what is checked is what an administrator sees.
#include "firewall/nft_table.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/settings.h"
#include "firewall/chains.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

std::string fixture(const std::string& name) {
  return read_file(std::string(QELD_SOURCE_DIR "/tests/firewall/fixtures/") + name);
}

std::string listing() {
  return output_of("nft list table inet qeld 2>&1");
}

std::string set_listing(int mark) {
  return output_of(std::string("nft list set inet qeld ") + nft_set_of(mark) + " 2>&1");
}

bool listed(const NftTableState& state, const std::string& mac, int mark) {
  for (const NftElement& e : state.elements)
    if (e.mac == mac && e.mark == mark) return true;
  return false;
}

LayoutSpec spec_of(const char* lan, const char* wan, int portal, std::optional<std::string> filter,
                   std::optional<std::string> subnet, uint32_t mask) {
  LayoutSpec spec;
  spec.internal_if = lan;
  spec.external_if = wan;
  spec.portal_port = portal;
  spec.filter_port = std::move(filter);
  spec.subnet = std::move(subnet);
  spec.mark_mask = mask;
  return spec;
}

// Every part of the layout that a spec turns on or off, and what the rules take from it.
struct Layout {
  const char* what;
  LayoutSpec spec;
  bool ipv6;
  std::vector<NftElement> elements;
  const char* expected;  // fixture file
};

const Layout layouts[] = {
    {"subnet, filter port, IPv6, an element",
     spec_of("lan7", "wan7", 2480, "3128", "10.9.8.0/255.255.255.0", 0x30000000),
     true,
     {{"3c:22:fb:12:34:56", MARK_FULL, 0}},
     "nft_table_full.txt"},
    {"a subnet of part of a byte, another mask and port, no filter port, no IPv6",
     spec_of("br-lan", "eth1", 8080, std::nullopt, "192.168.4.0/22", 0x00c00000),
     false,
     {},
     "nft_table_plain.txt"},
    {"no subnet: closed",
     spec_of("lan7", "wan7", 2480, "3128", std::nullopt, 0x30000000),
     true,
     {},
     "nft_table_closed.txt"},
};

class NftTable : public testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PRIVATE_NETWORK();
    settings = Settings{};
    settings.debug_to_stderr = 1;
  }
  const Layout& full = layouts[0];
};

TEST_F(NftTable, BuildGivesExactlyTheDocumentedTable) {
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.what);
    ASSERT_TRUE(nft_build_table(layout.spec, layout.ipv6, layout.elements));
    EXPECT_EQ(listing(), fixture(layout.expected));
  }
}

// A killed daemon's table, of another configuration and with its elements, that other programs
// added to, goes whole: chains (a drop-all one among them), sets, rules and elements, in the
// one transaction that builds the new one.
TEST_F(NftTable, BuildReplacesATableOfTheNameWhole) {
  const Layout& other = layouts[1];
  ASSERT_TRUE(nft_build_table(
      other.spec, other.ipv6,
      {{"02:00:00:00:00:01", MARK_FULL, 3600 * 1000}, {"02:00:00:00:00:02", MARK_FILTERED, 0}}));
  ASSERT_EQ(shell("nft add rule inet qeld forward ether saddr @admitted accept && "
                  "nft insert rule inet qeld inspect tcp dport 443 redirect to :1 && "
                  "nft add set inet qeld stale '{ type ipv4_addr; elements = { 10.1.1.1 }; }' && "
                  "nft add chain inet qeld blackhole "
                  "'{ type filter hook forward priority 0; policy drop; }' && "
                  "nft add element inet qeld admitted '{ 02:00:00:00:00:03 }'"),
            0);
  ASSERT_TRUE(nft_build_table(full.spec, full.ipv6, full.elements));
  EXPECT_EQ(listing(), fixture(full.expected));
}

// An administrator's save of the ruleset (nft list ruleset > file) loads back with nft -f:
// every name in the table must be one that nft's own language can write.
TEST_F(NftTable, ListingLoadsBackWithNft) {
  ASSERT_TRUE(nft_build_table(full.spec, full.ipv6, full.elements));
  TempDir dir;
  std::string saved = dir.write("saved.nft", output_of("nft list ruleset"));
  ASSERT_EQ(shell("nft flush ruleset"), 0);
  EXPECT_EQ(shell("nft -f " + saved), 0);
  EXPECT_EQ(listing(), fixture(full.expected));
}

// A table of the name that another program owns cannot be replaced: the kernel refuses the
// whole transaction, the refusal is counted and logged, and nothing of it took effect.
TEST_F(NftTable, RefusedBuildChangesNothingAndSaysSo) {
  struct Pclose {
    void operator()(FILE* f) const { pclose(f); }
  };
  // The owner flag ties the table to nft's socket: it goes when nft ends with its input.
  std::unique_ptr<FILE, Pclose> owner(popen("nft -i >/dev/null 2>&1", "w"));
  ASSERT_TRUE(owner);
  fputs("add table inet qeld { flags owner; }\n", owner.get());
  fflush(owner.get());
  for (int i = 0; i < 100 && shell("nft list table inet qeld >/dev/null 2>&1") != 0; ++i)
    std::this_thread::sleep_for(10ms);
  const std::string before = listing();
  ASSERT_NE(before.find("table inet qeld"), std::string::npos) << before;

  unsigned long refusals = nft_refusals();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(nft_build_table(full.spec, full.ipv6, full.elements));
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("nftables refused the table: Operation not permitted"), std::string::npos)
      << log;
  EXPECT_EQ(nft_refusals(), refusals + 1);
  EXPECT_EQ(listing(), before);
}

// Elements of both sets, with and without a timeout, as the marks layer places them.
class NftElements : public NftTable {
 protected:
  void SetUp() override {
    NftTable::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(nft_build_table(full.spec, full.ipv6, {}));
  }
  const NftElement trusted{"02:00:00:00:00:0a", MARK_FULL, 0};
  const NftElement timed{"02:00:00:00:00:0b", MARK_FULL, 3600 * 1000};
  const NftElement filtered{"02:00:00:00:00:0c", MARK_FILTERED, 3600 * 1000};
};

// The safety net: an element ends by itself at its timeout, whether or not the daemon lives.
TEST_F(NftElements, ElementEndsByItselfAtItsTimeout) {
  // Two seconds: long enough to be listed first on a busy machine under a sanitizer.
  const NftElement brief{"02:00:00:00:00:0d", MARK_FULL, 2000};
  std::string error;
  ASSERT_TRUE(nft_change_elements({}, {trusted, brief, filtered}, &error)) << error;
  auto start = std::chrono::steady_clock::now();
  std::string now = set_listing(MARK_FULL);
  EXPECT_NE(now.find(brief.mac + " timeout 2s"), std::string::npos) << now;
  EXPECT_NE(now.find(trusted.mac), std::string::npos) << now;
  EXPECT_NE(set_listing(MARK_FILTERED).find(filtered.mac + " timeout 1h"), std::string::npos);

  while (set_listing(MARK_FULL).find(brief.mac) != std::string::npos &&
         std::chrono::steady_clock::now() - start < 10s)
    std::this_thread::sleep_for(20ms);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1900ms);
  now = set_listing(MARK_FULL);
  EXPECT_EQ(now.find(brief.mac), std::string::npos) << now;
  EXPECT_NE(now.find(trusted.mac), std::string::npos) << now;
}

// A deletion of an element that is not there fails the whole change: what it would have added
// is not added, what it would have deleted beside it is still there.
TEST_F(NftElements, DeletionOfAMissingElementIsRefusedWithNothingApplied) {
  std::string error;
  ASSERT_TRUE(nft_change_elements({}, {trusted, timed}, &error)) << error;
  const NftElement newcomer{"02:00:00:00:00:0e", MARK_FULL, 0};
  const struct {
    const char* what;
    NftElement missing;
  } cases[] = {
      {"in neither set", {"02:00:00:00:00:99", MARK_FULL, 0}},
      {"only in the other set", {trusted.mac, MARK_FILTERED, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    error.clear();
    EXPECT_FALSE(nft_change_elements({timed, c.missing}, {newcomer}, &error));
    EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
    std::optional<NftTableState> state = nft_read_table();
    ASSERT_TRUE(state && state->present);
    EXPECT_TRUE(listed(*state, trusted.mac, MARK_FULL));
    EXPECT_TRUE(listed(*state, timed.mac, MARK_FULL));
    EXPECT_FALSE(listed(*state, newcomer.mac, MARK_FULL));
    EXPECT_FALSE(listed(*state, trusted.mac, MARK_FILTERED));
  }
  // The same change without the missing one goes through.
  EXPECT_TRUE(nft_change_elements({timed}, {newcomer}, &error)) << error;
  std::optional<NftTableState> state = nft_read_table();
  ASSERT_TRUE(state);
  EXPECT_FALSE(listed(*state, timed.mac, MARK_FULL));
  EXPECT_TRUE(listed(*state, newcomer.mac, MARK_FULL));
}

// The read back: elements with whether they have a timeout, and an outline that stays the same
// across builds with other elements and moves with any foreign change inside the table.
TEST_F(NftElements, ReadTableListsElementsAndAnOutlineThatMovesWithForeignChanges) {
  std::string error;
  ASSERT_TRUE(nft_change_elements({}, {trusted, timed, filtered}, &error)) << error;
  std::optional<NftTableState> built = nft_read_table();
  ASSERT_TRUE(built && built->present);
  EXPECT_EQ(built->elements.size(), 3u);
  for (const NftElement& e : built->elements)
    EXPECT_EQ(e.timeout_ms != 0, e.mac != trusted.mac) << e.mac;

  ASSERT_TRUE(nft_build_table(full.spec, full.ipv6, {timed}));
  std::optional<NftTableState> rebuilt = nft_read_table();
  ASSERT_TRUE(rebuilt && rebuilt->present);
  EXPECT_EQ(rebuilt->outline, built->outline);
  EXPECT_EQ(rebuilt->elements.size(), 1u);

  const struct {
    const char* what;
    const char* command;
  } changes[] = {
      {"a rule appended", "nft add rule inet qeld forward accept"},
      {"a rule inserted first", "nft insert rule inet qeld inspect meta mark set 0x20000000"},
      {"a chain flushed", "nft flush chain inet qeld forward"},
      {"a chain's policy", "nft chain inet qeld forward '{ policy drop; }'"},
      {"a chain added", "nft add chain inet qeld extra"},
      {"a set added", "nft add set inet qeld extra '{ type ipv4_addr; }'"},
      {"a rule deleted",
       "nft delete rule inet qeld forward handle $(nft -a list chain inet qeld forward | "
       "sed -n 's/.*drop # handle //p' | tail -1)"},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(nft_build_table(full.spec, full.ipv6, {}));
    ASSERT_EQ(shell(std::string(c.command) + " 2>&1"), 0);
    std::optional<NftTableState> changed = nft_read_table();
    ASSERT_TRUE(changed && changed->present);
    EXPECT_NE(changed->outline, built->outline);
  }

  ASSERT_EQ(shell("nft delete table inet qeld"), 0);
  std::optional<NftTableState> gone = nft_read_table();
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->present);
  EXPECT_TRUE(gone->elements.empty());
}

TEST_F(NftElements, RemoveTableLeavesOtherTablesAlone) {
  ASSERT_EQ(shell("nft add table inet fw4 && nft add chain inet fw4 forward "
                  "'{ type filter hook forward priority filter; }'"),
            0);
  EXPECT_TRUE(nft_remove_table());
  EXPECT_EQ(shell("nft list table inet qeld >/dev/null 2>&1"), 1);
  EXPECT_EQ(shell("nft list chain inet fw4 forward >/dev/null"), 0);
  // Where there is none, the deletion still succeeds: a stop after a foreign delete is clean.
  EXPECT_TRUE(nft_remove_table());
}

}  // namespace
