// SPDX-License-Identifier: GPL-2.0-or-later
#include "daemon/firewall_watch.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <filesystem>

#include "firewall/chains.h"
#include "firewall/runner.h"
#include "support/test_support.h"

namespace {

using std::chrono::milliseconds;

TEST(ChangeDebounce, ChecksAfterAPauseButNeverLaterThanTheCap) {
  const Clock::time_point t0 = Clock::now();
  // Changes at these offsets (ms), with a pause of 30 and a cap of 80: the check is due at
  // `due`, and a change after the check starts a burst of its own.
  const struct {
    const char* what;
    std::vector<int> changes;
    int due;
  } cases[] = {
      {"one change", {0}, 30},
      {"a burst within the pause", {0, 5, 12, 20}, 50},
      {"a burst longer than the cap", {0, 25, 50, 75, 100}, 80},
      {"a change exactly at the end of the pause", {0, 30}, 60},
  };
  for (const auto& c : cases) {
    ChangeDebounce d(milliseconds(30), milliseconds(80));
    EXPECT_FALSE(d.pending());
    EXPECT_EQ(d.due(), Clock::time_point::max());
    int taken_at = -1;
    size_t next = 0;
    for (int ms = 0; ms <= 200 && taken_at < 0; ++ms) {
      Clock::time_point now = t0 + milliseconds(ms);
      // A change seen in the same turn as the due time still goes with this check.
      while (next < c.changes.size() && c.changes[next] == ms) d.changed(now), ++next;
      if (d.take(now)) taken_at = ms;
    }
    EXPECT_EQ(taken_at, c.due) << c.what;
    EXPECT_FALSE(d.pending()) << c.what;
    EXPECT_FALSE(d.take(t0 + milliseconds(500))) << c.what << ": a second check";
  }
}

// Checks wanted without pause (another program changing the tables all the time), each taking
// the time of its row, in turn: over a simulated ten minutes they take the share, not more, and
// not much less either, so that no check waits longer than the share needs.
TEST(CheckShare, KeepsChecksWantedWithoutPauseToTheirShare) {
  const struct {
    const char* what;
    std::vector<int> took_ms;
  } cases[] = {
      {"short checks", {2}},
      {"checks of ten thousand rules", {80}},
      {"a heal now and then", {80, 80, 600, 80}},
      {"a check longer than the safety net's minute times the share", {4000}},
  };
  for (const auto& c : cases) {
    CheckShare share(0.05);
    const Clock::time_point t0 = Clock::now();
    Clock::time_point now = t0;
    Clock::duration busy{};
    for (size_t i = 0; now < t0 + std::chrono::minutes(10); ++i) {
      now = std::max(now, share.not_before());
      const Clock::time_point start = now;
      now += milliseconds(c.took_ms[i % c.took_ms.size()]);
      share.ran(start, now);
      busy += now - start;
    }
    // The span runs until the next check may start: the last one has its pause too.
    const double used = std::chrono::duration<double>(busy).count() /
                        std::chrono::duration<double>(share.not_before() - t0).count();
    EXPECT_NEAR(used, 0.05, 1e-6) << c.what;
  }
}

// With a longest wait, no check waits longer than that after the one before: short checks keep
// to the share, longer ones take what the wait leaves.
TEST(CheckShare, NeverWaitsLongerThanItsLongestWait) {
  const struct {
    int took_ms;
    double used;
  } cases[] = {{2, 0.05}, {80, 80.0 / 330.0}};
  for (const auto& c : cases) {
    CheckShare share(0.05, milliseconds(250));
    const Clock::time_point start = Clock::now();
    const Clock::time_point end = start + milliseconds(c.took_ms);
    share.ran(start, end);
    EXPECT_LE(share.not_before() - end, milliseconds(250)) << c.took_ms;
    const double used = std::chrono::duration<double>(end - start).count() /
                        std::chrono::duration<double>(share.not_before() - start).count();
    EXPECT_NEAR(used, c.used, 1e-6) << c.took_ms;
  }
}

int checks = 0;
bool count_check() {
  ++checks;
  return false;
}

// Runs the watch as the event loop does for `ms`; the milliseconds until the first check, or -1.
int run_watch_for(int ms) {
  const int before = checks;
  const Clock::time_point start = Clock::now(), end = start + milliseconds(ms);
  while (Clock::now() < end) {
    Clock::time_point now = Clock::now();
    int wait = shorter_wait(firewall_watch_timeout(now), milliseconds_until(end, now));
    pollfd p{firewall_watch_fd(), POLLIN, 0};
    if (poll(&p, p.fd >= 0 ? 1 : 0, wait) > 0) on_firewall_watch_readable(Clock::now());
    run_firewall_watch(Clock::now());
    if (checks > before)
      return static_cast<int>(
          std::chrono::duration_cast<milliseconds>(Clock::now() - start).count());
  }
  return -1;
}

// `iptables` and `ip6tables` of one backend first on the search path, for the watch's probe.
class BackendPath {
 public:
  explicit BackendPath(const std::string& backend) {
    for (const char* name : {"iptables", "ip6tables"})
      std::filesystem::create_symlink("/usr/sbin/" + std::string(name) + "-" + backend,
                                      dir_.path() + "/" + name);
    old_ = getenv("PATH");
    setenv("PATH", (dir_.path() + ":" + old_).c_str(), 1);
  }
  ~BackendPath() { setenv("PATH", old_.c_str(), 1); }

 private:
  TempDir dir_;
  std::string old_;
};

TEST(FirewallWatch, NftablesChecksSoonAfterAnotherProgramsChangeOnly) {
  REQUIRE_PRIVATE_NETWORK();
  BackendPath path("nft");
  set_ipv6_controlled(false, "not in this test");
  watch_firewall(count_check);
  ASSERT_GE(firewall_watch_fd(), 0);
  EXPECT_EQ(run_watch_for(100), -1) << "a check without a change";

  ASSERT_EQ(shell("iptables -I FORWARD 1 -j ACCEPT"), 0);
  int took = run_watch_for(100);
  EXPECT_GE(took, 0) << "another program's rule went unnoticed for 100 ms";

  ASSERT_EQ(run_rule(0, "-I FORWARD 1 -j DROP"), 0);
  EXPECT_EQ(run_watch_for(200), -1) << "the daemon's own rule made a check";
}

TEST(FirewallWatch, LegacyChecksAfterAChangeOfTheTablesOnly) {
  REQUIRE_PRIVATE_NETWORK();
  BackendPath path("legacy");
  set_ipv6_controlled(false, "not in this test");
  ASSERT_EQ(shell("iptables -A INPUT -j ACCEPT"), 0);  // the tables exist before the watch
  watch_firewall(count_check);
  EXPECT_EQ(firewall_watch_fd(), -1);
  EXPECT_EQ(run_watch_for(700), -1) << "a check while nothing changed";

  ASSERT_EQ(shell("iptables -I FORWARD 1 -j ACCEPT"), 0);
  EXPECT_GE(run_watch_for(500), 0) << "another program's rule went unnoticed for 500 ms";
  EXPECT_EQ(run_watch_for(100), -1) << "a second check without a second change";

  // Same size, so only the entries tell, which are read every eighth look.
  ASSERT_EQ(shell("iptables -R FORWARD 1 -j DROP"), 0);
  EXPECT_GE(run_watch_for(2500), 0) << "a rule replaced in place went unnoticed";
}

}  // namespace
