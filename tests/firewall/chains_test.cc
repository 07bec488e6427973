// SPDX-License-Identifier: GPL-2.0-or-later
#include "firewall/chains.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "base/settings.h"
#include "firewall/marks.h"
#include "support/expected_layout.h"
#include "support/test_support.h"

namespace {

class Chains : public testing::Test {
 protected:
  void SetUp() override { use_layout_settings(); }
};

// The build is one restore; where it fails, each rule runs in its place with its own result.
TEST_F(Chains, BuildIssuesPairsBaseRulesAndDropInOrder) {
  const Runs expected = v4_build(false);
  EXPECT_EQ(recorded(chain_build_commands(layout_spec(settings, std::string(lo_subnet)))),
            expected);
  for (int restore_status : {0, 2}) {
    SCOPED_TRACE(restore_status);
    RecordingIptables iptables(0, restore_status);
    testing::internal::CaptureStderr();
    build_chains();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(iptables.runs(), restore_status == 0
                                   ? as_build_restore(expected)
                                   : joined({as_build_restore(expected), expected}));
    EXPECT_EQ(log.find("gave status 2 for 36 rules of the layout: one at a time") !=
                  std::string::npos,
              restore_status != 0)
        << log;
  }
}

TEST_F(Chains, FilterPortAddsTheMarkOneRulesBeforeTheDrop) {
  settings.filter_port = "3128";
  const Runs expected = v4_build(true);
  RecordingIptables iptables;
  build_chains();
  EXPECT_EQ(iptables.runs(), as_build_restore(expected));
}

TEST_F(Chains, WithoutSubnetOnlyTheClosedLayoutIsBuilt) {
  settings.internal_if = "qeldnone0";
  settings.filter_port = "3128";
  const Runs expected = joined(
      {pairs,
       {"quiet -t filter -N QEL_Refuse", "loud -t filter -F QEL_Refuse",
        "loud -t filter -A QEL_Refuse ! -i qeldnone0 -j RETURN"},
       {refusals[0], refusals[1], refusals[2], refusals[3], refusals[4],
        "loud -t filter -A QEL -i qeldnone0 -j DROP"}});
  RecordingIptables iptables;
  testing::internal::CaptureStderr();
  build_chains();
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(iptables.runs(), as_build_restore(expected));
  EXPECT_EQ(recorded(chain_build_commands(layout_spec(settings, std::nullopt))), expected);
  EXPECT_NE(log.find("No subnet for internal interface qeldnone0: rules that need it skipped"),
            std::string::npos)
      << log;
}

TEST_F(Chains, TeardownIssuesQuietCommandsOnly) {
  const Runs expected = {
      "quiet -t filter -F QEL_Refuse",
      "quiet -t filter -D FORWARD -j QEL_Refuse",
      "quiet -t filter -X QEL_Refuse",
      "quiet -t filter -F QEL",
      "quiet -t filter -D FORWARD -j QEL",
      "quiet -t filter -X QEL",
      "quiet -t filter -F QEL_Inbound",
      "quiet -t filter -D QEL -j QEL_Inbound",
      "quiet -t filter -X QEL_Inbound",
      "quiet -t nat -F QEL_Inspect",
      "quiet -t nat -D PREROUTING -j QEL_Inspect",
      "quiet -t nat -X QEL_Inspect",
      "quiet -t nat -F QEL_NAT",
      "quiet -t nat -D POSTROUTING -j QEL_NAT",
      "quiet -t nat -X QEL_NAT",
      "quiet -t mangle -F QEL",
      "quiet -t mangle -D PREROUTING -j QEL",
      "quiet -t mangle -X QEL",
  };
  RecordingIptables iptables;
  teardown_chains();
  // One restore; the deletion of the jump from filter QEL, which the restore has just emptied,
  // would find nothing there and fail it.
  EXPECT_EQ(iptables.runs(), as_restore(without(expected, "quiet -t filter -D QEL -j QEL_Inbound")));
  EXPECT_EQ(recorded(chain_teardown_commands()), expected);
}

// A rebuild (a reset, a heal that cannot restore in place) goes from the old layout to the new in
// one restore, each table at once, so no moment lacks the redirect or the refusal; where it
// fails, the teardown and then the build run rule by rule.
TEST_F(Chains, RebuildIsTheTeardownAndTheBuildInOneRestore) {
  const Runs teardown = recorded(chain_teardown_commands());
  const Runs build = v4_build(false);
  for (int restore_status : {0, 2}) {
    SCOPED_TRACE(restore_status);
    RecordingIptables iptables(0, restore_status);
    testing::internal::CaptureStderr();
    rebuild_chains();
    testing::internal::GetCapturedStderr();
    Runs runs = iptables.runs();
    ASSERT_FALSE(runs.empty());
    EXPECT_EQ(runs[0], "restore --noflush");
    size_t end = 1;
    while (end < runs.size() && runs[end].compare(0, 2, "| ") == 0) ++end;
    Runs restore(runs.begin() + 1, runs.begin() + end);
    // Each table once, its teardown before its build.
    EXPECT_EQ(std::count(restore.begin(), restore.end(), "| *filter"), 1);
    EXPECT_EQ(std::count(restore.begin(), restore.end(), "| COMMIT"), 3);
    auto at = [&](const char* line) { return std::find(restore.begin(), restore.end(), line); };
    EXPECT_LT(at("| -X QEL_Refuse"), at("| -N QEL_Refuse"));
    EXPECT_LT(at("| -D FORWARD -j QEL_Refuse"), at("| -I FORWARD -j QEL_Refuse"));
    EXPECT_EQ(std::count(restore.begin(), restore.end(), "| -D FORWARD -j QEL_Refuse"), 1)
        << "the build's deletion of the jump is left out";
    EXPECT_EQ(Runs(runs.begin() + end, runs.end()),
              restore_status == 0 ? Runs{} : joined({teardown, build}));
  }
}

TEST_F(Chains, DeviceMarkFollowsTheFilterPortAndPassesOnlyTheMac) {
  struct Case {
    const char* op;
    const char* id;
    int unlimited;
    bool filter_port;
    std::string run;  // empty: refused, nothing run
  };
  const std::string rule = " QEL -m mac --mac-source 00:1a:2b:3c:4d:99 -j MARK --set-mark ";
  const std::string full = "0x20000000/0x30000000", filtered = "0x30000000/0x30000000";
  const Case cases[] = {
      {"-A", "00:1a:2b:3c:4d:99", 0, false, "loud -t mangle -A" + rule + full},
      {"-A", "00:1a:2b:3c:4d:99", 0, true, "loud -t mangle -A" + rule + filtered},
      {"-A", "00:1a:2b:3c:4d:99", 1, false, "loud -t mangle -A" + rule + full},
      {"-A", "00:1a:2b:3c:4d:99", 1, true, "loud -t mangle -A" + rule + full},
      {"-D", "00:1a:2b:3c:4d:99", 0, true, "loud -t mangle -D" + rule + filtered},
      {"-A", "00:1a:2b:3c:4d:99 tablet", 1, false, "loud -t mangle -A" + rule + full},
      {"-A", "00:1a:2b:3c:4d:99;-j ACCEPT", 0, false, "loud -t mangle -A" + rule + full},
      {"-A", "tablet 00:1a:2b:3c:4d:99", 1, false, ""},
      {"-A", "00:1a:2b:3c:4d", 0, false, ""},
  };
  for (const Case& c : cases) {
    settings.filter_port = c.filter_port ? std::optional<std::string>("3128") : std::nullopt;
    RecordingIptables iptables;
    testing::internal::CaptureStderr();
    int result = set_device_mark(c.op, c.id, c.unlimited);
    std::string log = testing::internal::GetCapturedStderr();
    if (c.run.empty()) {
      EXPECT_EQ(iptables.runs(), Runs{}) << c.id;
      EXPECT_EQ(result, -1) << c.id;
      EXPECT_NE(log.find(std::string("Device id ") + c.id + " does not begin with a MAC address"),
                std::string::npos)
          << log;
    } else {
      EXPECT_EQ(iptables.runs(), Runs{c.run}) << c.id;
      EXPECT_EQ(result, 0) << c.id;
    }
  }
}

// With IPv6 controlled, every step of the IPv4 layout has its IPv6 counterpart after it.
TEST_F(Chains, Ipv6LayerFollowsBuildTeardownAndHold) {
  set_ipv6_controlled(true, "");
  const Runs ipv6_build = {
      "quiet v6 -t mangle -N QEL",
      "loud v6 -t mangle -F QEL",
      "quiet v6 -t mangle -D FORWARD -j QEL",
      "loud v6 -t mangle -A FORWARD -j QEL",
      "quiet v6 -t filter -N QEL",
      "loud v6 -t filter -F QEL",
      "loud v6 -t mangle -A QEL -i lo ! -o lo -j MARK --set-mark 0x10000000/0x30000000",
      "loud v6 -t filter -A QEL -i lo ! -o lo -m mark --mark 0x20000000/0x20000000 -j RETURN",
      "loud v6 -t filter -A QEL -i lo ! -o lo -p tcp -j REJECT --reject-with tcp-reset",
      "loud v6 -t filter -A QEL -i lo ! -o lo -j REJECT --reject-with icmp6-adm-prohibited",
      "quiet v6 -t filter -D FORWARD -j QEL",
      "loud v6 -t filter -I FORWARD -j QEL",
  };
  const char* hold = " -t filter -%s FORWARD -i lo -m comment --comment qeld-rebuilding -j DROP";
  auto hold_run = [&](const char* q, const char* family, const char* op) {
    char text[160];
    std::snprintf(text, sizeof text, hold, op);
    return std::string(q) + family + text;
  };
  RecordingIptables iptables;
  {
    ForwardingHold h;
    build_chains();
  }
  teardown_chains();
  Runs expected = {hold_run("quiet", "", "D"), hold_run("loud", "", "I"),
                   hold_run("quiet", " v6", "D"), hold_run("loud", " v6", "I")};
  expected = joined({expected,
                     as_build_restore(v4_build(false)),
                     as_build_restore(ipv6_build),
                     {hold_run("loud", "", "D"), hold_run("loud", " v6", "D")}});
  Runs v4_teardown, v6_teardown;
  for (const RuleCommand& c : chain_teardown_commands()) v4_teardown.push_back("quiet " + c.text);
  for (const RuleCommand& c : ipv6_teardown_commands()) v6_teardown.push_back("quiet v6 " + c.text);
  expected = joined({expected, as_restore(without(v4_teardown, "quiet -t filter -D QEL -j QEL_Inbound")),
                     as_restore(v6_teardown)});
  EXPECT_EQ(iptables.runs(), expected);
}

// The IPv6 rule of an admission follows its IPv4 one, and never outlives it.
TEST_F(Chains, Ipv6MarkFollowsOnlyAnIpv4RuleStillInPlace) {
  set_ipv6_controlled(true, "");
  auto run = [](const char* family, const char* op, const char* mac) {
    return std::string("loud") + family + " -t mangle " + op + " QEL -m mac --mac-source " + mac +
           set_mark_text(MARK_FULL);
  };
  const char* mac = "00:1a:2b:3c:4d:99";
  RecordingIptables iptables;
  set_family_mark(Family::ipv4, "-A", mac, 0);
  follow_with_ipv6(mac, 0);
  follow_with_ipv6(mac, 0);  // one IPv6 rule per IPv4 rule
  set_device_mark("-D", "00:1A:2B:3C:4D:99", 0);
  set_family_mark(Family::ipv4, "-A", mac, 0);
  set_device_mark("-D", mac, 0);  // swept before its IPv6 rule followed
  follow_with_ipv6(mac, 0);
  EXPECT_EQ(iptables.runs(),
            (Runs{run("", "-A", mac), run(" v6", "-A", mac), run("", "-D", "00:1A:2B:3C:4D:99"),
                  run(" v6", "-D", "00:1A:2B:3C:4D:99"), run("", "-A", mac), run("", "-D", mac)}));
  EXPECT_TRUE(placed_marks().empty());
}

// A batch leaves the record, and runs the rules, as the same changes one by one would: an IPv6
// rule that never followed is not deleted, a device added and taken away again in one batch is
// gone, copies go one at a time. That holds whether the restore works or falls back.
TEST_F(Chains, BatchOfMarkChangesKeepsTheRecordOfOneByOne) {
  set_ipv6_controlled(true, "");
  const char* a = "02:00:00:00:00:0a";
  const char* b = "02:00:00:00:00:0b";
  const char* c = "02:00:00:00:00:0c";
  const std::vector<MarkChange> changes = {{"-D", a, 0}, {"-A", c, 0}, {"-A", b, 0},
                                           {"-D", b, 0}, {"-D", c, 0}, {"-A", a, 1}};
  auto place = [&] {
    forget_marks();
    set_family_mark(Family::ipv4, "-A", a, 0);  // its IPv6 rule has not followed
    set_device_mark("-A", b, 0);
    set_device_mark("-A", b, 0);
  };
  RecordingIptables one_by_one;
  place();
  size_t start = one_by_one.runs().size();
  // The record in each family's order (a batch runs the families one after the other).
  auto record = [] {
    Runs out;
    for (Family family : {Family::ipv4, Family::ipv6})
      for (const PlacedMark& m : placed_marks())
        if (m.family == family)
          out.push_back(std::string(rule_program(family)) + " " + m.mac + " " +
                        std::to_string(m.mark));
    return out;
  };
  for (const MarkChange& m : changes) set_device_mark(m.op, m.id.c_str(), m.unlimited);
  const Runs expected = record();
  EXPECT_EQ(expected, (Runs{"iptables 02:00:00:00:00:0b 0", "iptables 02:00:00:00:00:0b 0",
                            "iptables 02:00:00:00:00:0a 0", "ip6tables 02:00:00:00:00:0b 0",
                            "ip6tables 02:00:00:00:00:0b 0", "ip6tables 02:00:00:00:00:0a 0"}));
  Runs runs = one_by_one.runs();
  Runs v4, v6;
  for (size_t i = start; i < runs.size(); ++i)
    (runs[i].compare(0, 8, "loud v6 ") == 0 ? v6 : v4).push_back(runs[i]);
  EXPECT_EQ(v4.size(), changes.size());
  EXPECT_EQ(v6.size(), changes.size() - 1) << "no deletion of the rule that never followed";

  for (int restore_status : {0, 1}) {
    SCOPED_TRACE(restore_status);
    RecordingIptables iptables(0, restore_status);
    place();
    size_t first = iptables.runs().size();
    testing::internal::CaptureStderr();
    change_device_marks(changes);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(record(), expected);
    Runs batch = joined({as_mark_restore(v4), as_mark_restore(v6)});
    if (restore_status != 0) batch = joined({as_mark_restore(v4), v4, as_mark_restore(v6), v6});
    runs = iptables.runs();
    EXPECT_EQ(Runs(runs.begin() + first, runs.end()), batch);
  }
  set_ipv6_controlled(false, "not in this test");
}

// A sweep of thousands goes a slice per turn of the loop; nothing overtakes what waits (a device
// admitted again keeps its new admission), and a teardown drops it.
TEST_F(Chains, LargeQueuedBatchGoesInSlicesThatNothingOvertakes) {
  RecordingIptables iptables;
  forget_marks();
  std::vector<std::string> macs;
  const size_t count = 5 * mark_slice;
  for (size_t i = 0; i < count; ++i) {
    char mac[18];
    std::snprintf(mac, sizeof mac, "02:00:00:00:%02x:%02x", static_cast<unsigned>(i >> 8),
                  static_cast<unsigned>(i & 0xff));
    macs.push_back(mac);
  }
  auto deletions = [&] {
    finish_queued_commands();
    Runs runs = iptables.runs();
    return std::count_if(runs.begin(), runs.end(),
                         [](const std::string& r) { return r.rfind("| -D QEL", 0) == 0; });
  };
  testing::internal::CaptureStderr();
  set_device_marks("-A", macs, 0);
  queue_device_marks("-D", macs, 0);
  EXPECT_EQ(deletions(), static_cast<long>(mark_slice));
  EXPECT_TRUE(mark_changes_wait());
  EXPECT_TRUE(run_later_mark_changes());
  EXPECT_EQ(deletions(), static_cast<long>(2 * mark_slice));

  // The device of the last slice is admitted again before its slice's turn.
  set_device_mark("-A", macs.back().c_str(), 0);
  EXPECT_FALSE(mark_changes_wait());
  EXPECT_EQ(deletions(), static_cast<long>(count));
  Runs runs = iptables.runs();
  EXPECT_EQ(runs.back(), "loud -t mangle -A QEL -m mac --mac-source " + macs.back() +
                             " -j MARK --set-mark 0x20000000/0x30000000")
      << "after its deletion, not before";
  std::vector<PlacedMark> placed = placed_marks();
  ASSERT_EQ(placed.size(), 1u);
  EXPECT_EQ(placed[0].mac, macs.back());

  // What waits when the layout goes would delete records that are no longer there.
  queue_device_marks("-A", macs, 0);
  EXPECT_TRUE(mark_changes_wait());
  forget_marks();
  EXPECT_FALSE(mark_changes_wait());
  EXPECT_FALSE(run_later_mark_changes());
  EXPECT_TRUE(placed_marks().empty());
  finish_queued_commands();
  testing::internal::GetCapturedStderr();
}

// Where IPv6 cannot be controlled, one warning says why and the layout stays IPv4 only.
TEST_F(Chains, Ipv6ProbeThatFailsWarnsOnceAndBuildsNoIpv6Layer) {
  bool kernel_has_ipv6 = access("/proc/net/if_inet6", F_OK) == 0;
  RecordingIptables iptables(3);
  testing::internal::CaptureStderr();
  probe_ipv6();
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(ipv6_controlled());
  const std::string why =
      kernel_has_ipv6 ? "ip6tables fails (status 3)" : "IPv6 is off in the kernel";
  EXPECT_NE(log.find("IPv6 is not controlled: " + why + "\n"), std::string::npos) << log;
  EXPECT_EQ(ipv6_state(), why);
  build_chains();
  for (const std::string& run : iptables.runs())
    EXPECT_EQ(run.find(" v6 -t mangle -A"), std::string::npos) << run;
}

}  // namespace

namespace {

// The meanings under any two-bit mask: refused the low bit, admitted the high one, filtered
// both; what nothing marked (neither bit) and other programs' bits mean nothing of the daemon's.
TEST(MarkBits, MeaningsUnderTheMaskAndBack) {
  for (uint32_t mask : {0x30000000u, 0x80000001u}) {
    SCOPED_TRACE(mask);
    uint32_t low = mask & (~mask + 1), high = mask & ~low;
    EXPECT_EQ(mark_bits(MARK_INSPECT, mask), low);
    EXPECT_EQ(mark_bits(MARK_FULL, mask), high);
    EXPECT_EQ(mark_bits(MARK_FILTERED, mask), mask);
    EXPECT_EQ(admitted_bit(mask), high);
    for (int mark : {MARK_FULL, MARK_FILTERED, MARK_INSPECT}) {
      EXPECT_EQ(mark_meaning(mark_bits(mark, mask), mask), mark);
      EXPECT_EQ(mark_meaning(mark_bits(mark, mask) | (0x3f00 & ~mask), mask), mark);
    }
    EXPECT_EQ(mark_meaning(0, mask), -1);
    EXPECT_EQ(mark_meaning(0x3f00 & ~mask, mask), -1);
  }
}

}  // namespace
