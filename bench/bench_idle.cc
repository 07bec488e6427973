// SPDX-License-Identifier: GPL-2.0-or-later
// What the idle daemon costs while its layout is whole: its own processor time and its
// children's over about a minute, the processes it starts, all per hour; against what the
// listings of the former periodic check cost, run bare at its cadence in the router's
// namespace in the same minute. Started in the
// machine's first network namespace (the process events are only reported there); enters the
// router's for the listings.
#include <unistd.h>

#include <set>
#include <sstream>

#include "bench.h"
#include "daemon/ticker.h"

namespace {

// A check's listings follow each other within milliseconds; checks are seconds apart.
constexpr double check_gap_us = 1e6;

// Without process events: the children seen by polling, a lower bound for very short ones.
void poll_children(long pid, std::set<long>& seen, std::vector<BenchClock::time_point>& starts) {
  std::istringstream in([&] {
    FILE* f = fopen(
        ("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children").c_str(),
        "re");
    std::string text;
    if (!f) return text;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    fclose(f);
    return text;
  }());
  long child;
  while (in >> child) {
    if (seen.insert(child).second) starts.push_back(BenchClock::now());
  }
}

std::string per_hour(double micros_in_window, double window_us) {
  return format_micros(micros_in_window * 3600e6 / window_us);
}

struct ListingCost {
  Summary wall, cpu;
  long failed = 0;
};

ListingCost time_listings(const std::vector<std::string>& commands, int rounds) {
  ListingCost c;
  std::vector<double> wall, cpu;
  for (int r = 0; r < rounds; ++r) {
    double w = 0, u = 0;
    for (const std::string& command : commands) {
      RunCost one = run_measured(command);
      if (one.status != 0) ++c.failed;
      w += one.wall;
      u += one.cpu;
    }
    wall.push_back(w);
    cpu.push_back(u);
  }
  c.wall = summarize(wall);
  c.cpu = summarize(cpu);
  return c;
}

}  // namespace

int bench_idle(const Options& options) {
  const long pid = options.number("pid", 0);
  const double seconds = static_cast<double>(options.number("seconds", 60));
  const bool ipv6 = options.number("ipv6", 1) != 0;
  const int rounds = static_cast<int>(options.number("rounds", 20));
  if (pid <= 0) {
    fprintf(stderr, "need --pid\n");
    return 1;
  }
  // Opened before entering the router's namespace: the events are only reported outside.
  ProcessEvents events;
  const bool counted = events.start();
  events.set_parent(pid);
  if (!enter_netns(options.text("router"))) return 1;
  std::vector<std::string> one_check = {"iptables -t mangle -S", "iptables -t nat -S",
                                        "iptables -t filter -S"};
  if (ipv6) {
    one_check.push_back("ip6tables -t mangle -S");
    one_check.push_back("ip6tables -t filter -S");
  }
  if (!wait_until_waiting(pid, 5000)) {
    fprintf(stderr, "the daemon never came to wait for events\n");
    return 1;
  }
  events.drain(0);
  events.clear();
  std::set<long> seen;
  std::vector<BenchClock::time_point> polled;
  const std::vector<BenchClock::time_point>& starts = counted ? events.starts() : polled;
  // The baseline runs in the same minute: the listings of one check at the cadence of the
  // former periodic check, so that a change of the machine's load reaches both sides alike;
  // its processes are not the daemon's children and do not count there.
  std::vector<double> bare_wall, bare_cpu;
  long bare_failed = 0;
  const ProcTimes before = proc_times(pid);
  const double ran_before = run_time_micros(pid);
  const BenchClock::time_point start = BenchClock::now();
  BenchClock::time_point bare_due = start + layout_check_interval / 2;
  while (micros_since(start) < seconds * 1e6) {
    if (counted) {
      events.drain(100);
    } else {
      poll_children(pid, seen, polled);
      usleep(500);
    }
    if (BenchClock::now() >= bare_due) {
      bare_due += layout_check_interval;
      double w = 0, u = 0;
      for (const std::string& command : one_check) {
        RunCost one = run_measured(command);
        if (one.status != 0) ++bare_failed;
        w += one.wall;
        u += one.cpu;
      }
      bare_wall.push_back(w);
      bare_cpu.push_back(u);
    }
  }
  const double window = micros_since(start);
  const ProcTimes after = proc_times(pid);
  const double ran = run_time_micros(pid) - ran_before;
  if (counted) events.drain(0);

  // Group the processes into checks by the pauses between them.
  long checks = 0;
  for (size_t i = 0; i < starts.size(); ++i) {
    if (i == 0 ||
        std::chrono::duration<double, std::micro>(starts[i] - starts[i - 1]).count() > check_gap_us)
      ++checks;
  }
  const double own = after.own() - before.own();
  const double children = after.children() - before.children();

  ListingCost mangle = time_listings({"iptables -t mangle -S"}, rounds);
  ListingCost check;
  check.wall = summarize(bare_wall);
  check.cpu = summarize(bare_cpu);
  check.failed = bare_failed;

  const double interval_s = std::chrono::duration<double>(layout_check_interval).count();
  const double checks_per_hour = 3600.0 / interval_s;
  char text[160];
  printf("The daemon idle for %.1f s (no connection, layout whole):\n\n", window / 1e6);
  table_header({"", "in the window", "per hour"});
  table_row({"daemon's own processor time (utime + stime, in clock ticks)", format_micros(own),
             per_hour(own, window)});
  if (ran_before >= 0)
    table_row({"daemon's run time from the scheduler (schedstat, not rounded to ticks)",
               format_micros(ran), per_hour(ran, window)});
  table_row({"its children's processor time (cutime + cstime)", format_micros(children),
             per_hour(children, window)});
  snprintf(text, sizeof text, "%.0f", static_cast<double>(starts.size()) * 3600e6 / window);
  table_row({std::string("processes started (") +
                 (counted ? "counted from the kernel's process events"
                          : "children seen by polling, a lower bound") +
                 (events.lost() ? "; some events lost" : "") + ")",
             std::to_string(starts.size()), text});
  snprintf(text, sizeof text, "%.0f", static_cast<double>(checks) * 3600e6 / window);
  table_row(
      {"layout checks (runs of processes a second or more apart)", std::to_string(checks), text});
  const double per_check = checks ? static_cast<double>(starts.size()) / checks : 0;
  printf(
      "\nListings per check: %.1f. The former periodic check, every %.0f s, made %.0f checks "
      "an hour; the daemon now checks on a change of the tables and once a minute besides.\n\n",
      per_check, interval_s, checks_per_hour);
  table_header({"baseline, bare in the router's namespace", "wall, median",
                "processor time, median", "runs"});
  table_row({"one `iptables -t mangle -S`", format_micros(mangle.wall.median),
             format_micros(mangle.cpu.median), std::to_string(mangle.wall.count)});
  table_row({"the " + std::to_string(one_check.size()) + " listings of one check, every " +
                 std::to_string(layout_check_interval.count()) + " s in the same window",
             format_micros(check.wall.median), format_micros(check.cpu.median),
             std::to_string(check.wall.count)});
  const double expected = check.cpu.median * checks_per_hour;
  printf(
      "\nThe bare listings of %.0f checks (the former periodic check's) cost %s of processor time "
      "an hour, against the children's %s measured (reported in clock ticks of %.0f ms). Bare "
      "runs that failed: %ld.\n",
      checks_per_hour, format_micros(expected).c_str(), per_hour(children, window).c_str(),
      1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK)), mangle.failed + check.failed);
  snprintf(text, sizeof text, "%.0f", static_cast<double>(starts.size()) * 3600e6 / window);
  summary_line(
      "Idle daemon with its layout whole, per hour: own processor time / its "
      "children's / processes started",
      per_hour(ran_before >= 0 ? ran : own, window) + " / " + per_hour(children, window) + " / " +
          text,
      "–", "–");
  summary_line("One bare `iptables -t mangle -S` (wall / CPU); the " +
                   std::to_string(one_check.size()) + " listings of one check",
               format_micros(mangle.wall.median) + " / " + format_micros(mangle.cpu.median) + "; " +
                   format_micros(check.wall.median) + " / " + format_micros(check.cpu.median),
               "–", "–");
  return mangle.failed + check.failed == 0 && check.cpu.count > 0 ? 0 : 1;
}
