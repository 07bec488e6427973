// SPDX-License-Identifier: GPL-2.0-or-later
#include "policy/access.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/settings.h"
#include "firewall/marks.h"
#include "firewall/runner.h"
#include "support/expected_layout.h"
#include "support/test_support.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

constexpr const char* mark_a = "02:00:00:00:00:0a";
constexpr const char* mark_b = "02:00:00:00:00:0b";
constexpr const char* mark_c = "02:00:00:00:00:0c";

class AccessListTest : public testing::Test {
 protected:
  void SetUp() override {
    settings = Settings{};
    settings.debug_to_stderr = 1;
    settings.internal_if = "lo";
    settings.external_if = "lo";
    settings.profile_path = dir_.write("profiles.json", R"({"policy":"allow"})");
    access_list_clear();
    tick_count = 0;
  }

  std::vector<std::string> macs() const {
    std::vector<std::string> out;
    for (const AccessEntry& e : access_list) out.push_back(e.mac);
    return out;
  }

  TempDir dir_;
};

std::string delete_rule(const char* mac) {
  return std::string("loud -t mangle -D QEL -m mac --mac-source ") + mac +
         " -j MARK --set-mark 0x20000000/0x30000000";
}

}  // namespace

TEST_F(AccessListTest, AddKeepsOneEntryPerMacInFirstAdmissionOrder) {
  EXPECT_EQ(access_list_add(mark_a, 1000), 1);
  EXPECT_EQ(access_list_add(mark_b, 2000), 1);
  CaptureStderr();
  EXPECT_EQ(access_list_add(mark_a, 500), 0);  // an earlier expiry replaces a later one too
  EXPECT_EQ(GetCapturedStderr(), std::string("Peer ") + mark_a + " already has access.\n");
  EXPECT_EQ(macs(), (std::vector<std::string>{mark_a, mark_b}));
  EXPECT_EQ(access_list[0].expires, 500);

  // The comparison is exact: a MAC text in other letter case is another device.
  EXPECT_EQ(access_list_add("02:00:00:00:00:0A", 3000), 1);
  EXPECT_EQ(access_list.size(), 3u);
}

TEST_F(AccessListTest, SweepRemovesExpiredEntriesWithTheirRulesAndKeepsOrder) {
  RecordingIptables iptables;
  time_t now = time(nullptr);
  struct Case {
    const char* name;
    std::vector<bool> expired;
  };
  for (const Case& c : std::vector<Case>{{"head", {true, false, false}},
                                         {"tail", {false, false, true}},
                                         {"in a row", {false, true, true, false}},
                                         {"all", {true, true, true}},
                                         {"none", {false, false}}}) {
    SCOPED_TRACE(c.name);
    access_list_clear();
    std::vector<std::string> kept, removed_rules;
    for (size_t i = 0; i < c.expired.size(); ++i) {
      std::string mac = "02:00:00:00:00:0" + std::to_string(i);
      // An expiry equal to the sweep's moment counts as run out.
      access_list_add(mac, c.expired[i] ? now - static_cast<time_t>(i) : now + 3600);
      if (c.expired[i])
        removed_rules.push_back(delete_rule(mac.c_str()));
      else
        kept.push_back(mac);
    }
    size_t runs_before = iptables.runs().size();
    CaptureStderr();
    sweep_expired(now);
    finish_queued_commands();  // the sweep's rules are queued
    std::string log = GetCapturedStderr();
    EXPECT_EQ(macs(), kept);
    for (const std::string& mac : kept) {
      const AccessEntry* found = access_list_find(mac);
      ASSERT_NE(found, nullptr) << mac;
      EXPECT_EQ(found->mac, mac) << "the lookup follows the entries that moved up";
    }
    for (size_t i = 0; i < c.expired.size(); ++i) {
      std::string mac = "02:00:00:00:00:0" + std::to_string(i);
      EXPECT_EQ(access_list_find(mac) == nullptr, c.expired[i]) << mac;
    }
    std::vector<std::string> runs = iptables.runs();
    // One expired rule is one command; more are one restore of them all, each logged as the
    // command it stands for.
    std::vector<std::string> expected = removed_rules;
    if (removed_rules.size() > 1) {
      expected = {"restore --noflush", "| *mangle"};
      for (const std::string& rule : removed_rules) {
        expected.push_back("| " + rule.substr(std::strlen("loud -t mangle ")));
        EXPECT_NE(log.find("Executing command iptables " + rule.substr(5) + "\n"),
                  std::string::npos)
            << log;
      }
      expected.push_back("| COMMIT");
    }
    EXPECT_EQ(std::vector<std::string>(runs.begin() + runs_before, runs.end()), expected);
    EXPECT_EQ(log.rfind("Checking for expirations...\n", 0), 0u) << log;
  }
}

// A stale lookup would admit a device no longer listed; a stale earliest end would end a
// manual admission late.
TEST_F(AccessListTest, LookupAndNextManualEndFollowEveryChange) {
  RecordingIptables iptables;
  pauses.clear();
  auto make_manual = [](const char* mac) {
    access_list.edit(mac, [](AccessEntry& e) { e.how = Admission::manual; });
  };
  access_list_add(mark_a, 5000);
  access_list_add(mark_b, 3000);
  access_list_add(mark_c, 4000);
  EXPECT_FALSE(next_timed_end()) << "time-block admissions end at the sweeps";
  make_manual(mark_b);
  make_manual(mark_c);
  EXPECT_EQ(next_timed_end(), 3000);
  access_list_add(mark_b, 6000);  // extended
  EXPECT_EQ(next_timed_end(), 4000);

  ASSERT_TRUE(end_admission(mark_a));  // the others move up
  EXPECT_EQ(access_list_find(mark_a), nullptr);
  EXPECT_EQ(access_list_find(mark_c)->expires, 4000);
  end_timed_admissions(4000);
  finish_queued_commands();
  EXPECT_EQ(macs(), (std::vector<std::string>{mark_b}));
  EXPECT_EQ(access_list_find(mark_b)->expires, 6000);
  EXPECT_EQ(next_timed_end(), 6000);

  access_list.edit(mark_b, [](AccessEntry& e) { e.how = Admission::time_block; });
  EXPECT_FALSE(next_timed_end());
  make_manual(mark_b);
  access_list_clear();
  EXPECT_FALSE(next_timed_end());
  EXPECT_EQ(access_list_find(mark_b), nullptr);
  EXPECT_EQ(access_list_add(mark_b, 7000), 1);
}

// A half-hour where thousands of blocks end is swept a slice per turn of the loop; a device that
// asks again before its slice keeps its extended admission, rule and all.
TEST_F(AccessListTest, LargeSweepGoesInSlicesAndKeepsAnEntryExtendedMeanwhile) {
  RecordingIptables iptables;
  const time_t now = time(nullptr);
  std::vector<std::string> expired;
  const size_t count = 2 * sweep_slice + sweep_slice / 2;
  for (size_t i = 0; i < count; ++i) {
    char mac[18];
    std::snprintf(mac, sizeof mac, "02:00:00:00:%02x:%02x", static_cast<unsigned>(i >> 8),
                  static_cast<unsigned>(i & 0xff));
    expired.push_back(mac);
    access_list_add(mac, now - 1);
  }
  const std::string kept = "02:00:aa:00:00:01";
  access_list_add(kept, now + 3600);
  CaptureStderr();
  sweep_expired(now);
  EXPECT_EQ(access_list.size(), count - sweep_slice + 1);
  EXPECT_TRUE(sweep_continues());
  const std::string& asks_again = expired.back();
  access_list_add(asks_again, now + 1800);
  continue_sweep();
  EXPECT_EQ(access_list.size(), count - 2 * sweep_slice + 1);
  EXPECT_TRUE(sweep_continues());
  continue_sweep();
  EXPECT_FALSE(sweep_continues());
  EXPECT_EQ(macs(), (std::vector<std::string>{asks_again, kept}));
  finish_queued_commands();
  GetCapturedStderr();
  Runs runs = iptables.runs();
  long deleted = std::count_if(runs.begin(), runs.end(), [](const std::string& r) {
    return r.rfind("| -D QEL", 0) == 0;
  });
  EXPECT_EQ(deleted, static_cast<long>(count - 1));
  for (const std::string& r : runs) EXPECT_EQ(r.find(asks_again), std::string::npos) << r;
}

// A sweep whose restore fails takes its rules away one at a time, with their own results.
TEST_F(AccessListTest, SweepFallsBackToOneRuleAtATimeWhenTheRestoreFails) {
  RecordingIptables iptables(0, 2);
  time_t now = time(nullptr);
  access_list_add(mark_a, now - 1);
  access_list_add("02:00:00:00:00:0b", now - 1);
  CaptureStderr();
  sweep_expired(now);
  finish_queued_commands();  // the sweep's rules are queued
  std::string log = GetCapturedStderr();
  std::vector<std::string> runs = iptables.runs();
  ASSERT_GE(runs.size(), 2u);
  EXPECT_EQ(runs[runs.size() - 2], delete_rule(mark_a));
  EXPECT_EQ(runs.back(), delete_rule("02:00:00:00:00:0b"));
  EXPECT_NE(log.find("iptables-restore --noflush gave status 2 for 2 mark rules: one at a time"),
            std::string::npos)
      << log;
  EXPECT_TRUE(access_list.empty());
}

TEST_F(AccessListTest, SweepLogsTheExpiryInCalendarForm) {
  RecordingIptables iptables;
  setenv("TZ", "UTC", 1);
  tzset();
  access_list_add(mark_a, 1766052000);  // Thu Dec 18 10:00:00 2025
  CaptureStderr();
  sweep_expired(time(nullptr));
  finish_queued_commands();  // the sweep's rules are queued
  EXPECT_EQ(GetCapturedStderr(), std::string("Checking for expirations...\n") + "remove peer " +
                                     mark_a + ", time has expired Thu Dec 18 10:00:00 2025\n\n" +
                                     "Executing command iptables " + delete_rule(mark_a).substr(5) +
                                     "\n");
}

TEST_F(AccessListTest, EmptySweepRunsNothingButCountsTowardsTheReset) {
  struct Case {
    int reset_ticks;
    std::vector<bool> resets;  // one entry per sweep
  };
  const Case cases[] = {
      // With 2, the firewall is rebuilt at every third sweep, not every second one.
      {2, {false, false, true, false, false, true}},
      {0, {true, true, true}},      // at every sweep
      {-1, {false, false, false}},  // never
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("reset_ticks " + std::to_string(c.reset_ticks));
    RecordingIptables iptables;
    settings.reset_ticks = c.reset_ticks;
    tick_count = 0;
    std::vector<bool> resets;
    for (size_t sweep = 0; sweep < c.resets.size(); ++sweep) {
      CaptureStderr();
      sweep_expired(time(nullptr));
      finish_queued_commands();  // the sweep's rules are queued
      std::string log = GetCapturedStderr();
      EXPECT_EQ(log.find("Checking for expirations"), std::string::npos);
      resets.push_back(log.find("Resetting qel firewall rules...\n") != std::string::npos);
    }
    EXPECT_EQ(resets, c.resets);
    for (const std::string& run : iptables.runs())
      EXPECT_EQ(run.find("-D QEL -m mac"), std::string::npos);
  }
}

TEST_F(AccessListTest, ResettingSweepLeavesNoEntryAndDeletesNoRuleOfItsOwn) {
  RecordingIptables iptables;
  settings.reset_ticks = 0;
  access_list_add(mark_a, 1);  // long expired
  sweep_expired(time(nullptr));
  finish_queued_commands();  // the sweep's rules are queued
  EXPECT_TRUE(access_list.empty());
  for (const std::string& run : iptables.runs()) EXPECT_NE(run, delete_rule(mark_a));
}

TEST_F(AccessListTest, DumpWritesOneRecordPerEntryInListOrder) {
  setenv("TZ", "UTC", 1);
  tzset();
  CaptureStderr();
  access_list_dump(SIGUSR1);
  EXPECT_EQ(GetCapturedStderr(), "Caught signal SIGUSR1...\nAccess list is empty\n");

  access_list_add(mark_b, 1766052000);
  access_list_add(mark_c, 1767225599);
  CaptureStderr();
  access_list_dump(SIGUSR1);
  EXPECT_EQ(GetCapturedStderr(), std::string("Caught signal SIGUSR1...\n") + "Peer " + mark_b +
                                     " expires Thu Dec 18 10:00:00 2025\n (1766052000)\n" +
                                     "Peer " + mark_c +
                                     " expires Wed Dec 31 23:59:59 2025\n (1767225599)\n");

  // A manual admission says so, and the pauses follow the list, an empty one included.
  access_list.edit(mark_c, [](AccessEntry& e) { e.how = Admission::manual; });
  pauses["02:00:00:00:00:0e"] = 1766052000;
  CaptureStderr();
  access_list_dump(SIGUSR1);
  EXPECT_EQ(GetCapturedStderr(), std::string("Caught signal SIGUSR1...\n") + "Peer " + mark_b +
                                     " expires Thu Dec 18 10:00:00 2025\n (1766052000)\n" +
                                     "Peer " + mark_c +
                                     " expires Wed Dec 31 23:59:59 2025\n (1767225599), manual\n" +
                                     "Peer 02:00:00:00:00:0e paused until Thu Dec 18 10:00:00 "
                                     "2025\n (1766052000)\n");
  access_list_clear();
  CaptureStderr();
  access_list_dump(SIGUSR1);
  EXPECT_EQ(GetCapturedStderr(),
            "Caught signal SIGUSR1...\nAccess list is empty\n"
            "Peer 02:00:00:00:00:0e paused until Thu Dec 18 10:00:00 "
            "2025\n (1766052000)\n");
}

TEST_F(AccessListTest, ResetKeepsForwardingClosedFromTeardownToTheLastGrant) {
  RecordingIptables iptables;
  settings.profile_path = dir_.write(
      "trusted.json", R"({"policy":"deny","profiles":[{"id":"02:00:00:00:00:0d printer"}]})");
  access_list_add(mark_a, 1);
  CaptureStderr();
  reset_firewall();
  EXPECT_FALSE(queued_commands_idle()) << "the reset waits for no command";
  finish_queued_commands();
  run_queued_commands(std::chrono::steady_clock::now());  // the built layout is remembered
  EXPECT_TRUE(queued_commands_idle());
  GetCapturedStderr();
  std::vector<std::string> runs = iptables.runs();
  const std::string hold =
      " -t filter %s FORWARD -i lo -m comment --comment qeld-rebuilding -j DROP";
  auto with = [&](const char* prefix, const char* op) {
    char text[256];
    snprintf(text, sizeof text, hold.c_str(), op);
    return prefix + std::string(text);
  };
  ASSERT_GE(runs.size(), 4u);
  EXPECT_EQ(runs[0], with("quiet", "-D")) << "a hold left by a killed daemon goes first";
  EXPECT_EQ(runs[1], with("loud", "-I"));
  EXPECT_EQ(runs[2], "restore --noflush");
  EXPECT_EQ(runs[4], "| -F QEL_Refuse") << "the teardown starts behind the hold";
  EXPECT_EQ(runs[runs.size() - 2],
            "loud -t mangle -A QEL -m mac --mac-source 02:00:00:00:00:0d -j MARK --set-mark "
            "0x20000000/0x30000000");
  EXPECT_EQ(runs.back(), with("loud", "-D"));
  EXPECT_TRUE(access_list.empty());
}

// A heal puts the layout back at once, every mark rule in it and the list untouched; where the
// restore fails, or its effect does not show in the listing (this stand-in's listings are empty,
// as those of a restore program of the other backend would be), it rebuilds rule by rule behind
// the hold. A layout that is whole costs the saves and nothing else. The restore that works is
// held to the exact layout with the real iptables (firewall tests).
TEST_F(AccessListTest, HealRebuildsWithEveryAdmission) {
  for (int restore_status : {0, 2}) {
    SCOPED_TRACE(restore_status);
    RecordingIptables iptables(0,
                               restore_status);  // its saves print nothing: every rule looks gone
    forget_marks();
    access_list_clear();
    heal_count = 0;
    CaptureStderr();
    heal_firewall_if_damaged();
    settle_queued_commands();
    EXPECT_EQ(iptables.runs(), std::vector<std::string>{}) << "nothing placed, nothing missing";

    access_list_add(mark_a, 5000);
    set_device_mark("-A", mark_a, 0);
    set_device_mark("-A", "02:00:00:00:00:0d", 1);
    heal_firewall_if_damaged();
    settle_queued_commands();
    std::string log = GetCapturedStderr();
    EXPECT_NE(
        log.find("Firewall layout damaged (IPv4: missing the mark rule of " + std::string(mark_a) +
                 " (0x20000000/0x30000000)): rebuilding it with every admission\n"),
        std::string::npos)
        << log;
    std::vector<std::string> runs = iptables.runs();
    ASSERT_GE(runs.size(), 8u);
    const std::string grant = " -A QEL -m mac --mac-source ";
    const std::string mark_rule_a = grant + mark_a + set_mark_text(MARK_FULL);
    const std::string mark_rule_d = grant + "02:00:00:00:00:0d" + set_mark_text(MARK_FULL);
    EXPECT_EQ(runs[2], "restore --noflush");
    EXPECT_NE(log.find(restore_status == 0
                           ? "iptables-restore left the layout unlike the one built: rebuilding"
                           : "iptables-restore gave status 2: rebuilding rule by rule"),
              std::string::npos)
        << log;
    size_t after = 3;  // past the heal's restores (a failed one is tried once more)
    while (after < runs.size() &&
           (runs[after].compare(0, 1, "|") == 0 || runs[after] == "restore --noflush"))
      ++after;
    ASSERT_LT(after + 2, runs.size());
    EXPECT_EQ(runs[after],
              "quiet -t filter -D FORWARD -i lo -m comment --comment qeld-rebuilding -j DROP");
    EXPECT_EQ(runs[after + 1],
              "loud -t filter -I FORWARD -i lo -m comment --comment qeld-rebuilding -j DROP");
    EXPECT_EQ(runs[after + 2], "restore --noflush");
    EXPECT_EQ(runs[after + 4], "| -F QEL_Refuse") << "the teardown starts behind the hold";
    // The mark rules go back in one restore behind the hold; where restores fail, one by one.
    Runs back = as_mark_restore({"loud -t mangle" + mark_rule_a, "loud -t mangle" + mark_rule_d});
    if (restore_status != 0)
      back = joined({back, {"loud -t mangle" + mark_rule_a, "loud -t mangle" + mark_rule_d}});
    back.push_back("loud -t filter -D FORWARD -i lo -m comment --comment qeld-rebuilding -j DROP");
    ASSERT_GE(runs.size(), back.size());
    EXPECT_EQ(Runs(runs.end() - back.size(), runs.end()), back);
    EXPECT_EQ(access_list.size(), 1u);
    EXPECT_EQ(access_list[0].expires, 5000);
    EXPECT_EQ(placed_marks().size(), 2u);
    EXPECT_EQ(heal_count, 1);
  }
}

namespace {

// Two programs that both want the top of FORWARD rebuild each other: the log says so once and
// then stays quiet while the heals go on, until a whole window passes without one.
TEST(HealLines, AFightIsAnnouncedOnceAndQuietUntilAWindowWithoutHeals) {
  using namespace std::chrono;
  HealLines lines;
  steady_clock::time_point t{};
  bool announce = false;
  for (int i = 0; i < HealLines::heal_lines_per_window; ++i)
    EXPECT_TRUE(lines.write(t + seconds(i), &announce)) << i;
  EXPECT_FALSE(lines.write(t + seconds(30), &announce));
  EXPECT_TRUE(announce);
  EXPECT_FALSE(lines.write(t + seconds(80), &announce)) << "still within a window of the last";
  EXPECT_FALSE(announce);
  EXPECT_TRUE(lines.write(t + seconds(80) + HealLines::heal_line_window, &announce));
  EXPECT_FALSE(announce);
}

}  // namespace
