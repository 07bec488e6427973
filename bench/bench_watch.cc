// SPDX-License-Identifier: GPL-2.0-or-later
// What watching the layout costs while nothing is wrong, and how soon a foreign change is
// whole again, with one backend. The idle daemon's processor time (its own and its children's)
// over a window, against the check that ran every five seconds before the watch, run by this
// tool in-process (the daemon's own find_layout_damage) in the router's namespace in the same
// window. Then rounds of a foreign damage (one jump deleted) timed until the daemon's heal
// count moves, against a rebuild alone (SIGUSR2, timed until the daemon answers again): no
// design can be whole again sooner than its rebuild.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "base/control_client.h"
#include "bench.h"
#include "daemon/ticker.h"
#include "firewall/chains.h"
#include "firewall/watch.h"

namespace {

// The damage of a round: a jump the layout check looks for, deleted by another program (with
// -b nft the whole table, by --damage).
constexpr const char* default_damage = "iptables -t mangle -D PREROUTING -j QEL";
// How often the control socket is asked during a round, and how long a round may take.
constexpr auto status_poll = std::chrono::milliseconds(2);
constexpr double round_limit_us = 10e6;
// Between rounds: with legacy the heal's own rebuild moves the digests and one more check
// follows it; the next round must not meet that.
constexpr auto round_gap = std::chrono::milliseconds(1500);

double rusage_micros(int who) {
  rusage u{};
  getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// The daemon's heal count, from the status answer (JSON); -1 when it did not answer.
long heals(const std::string& socket) {
  std::string answer, error;
  if (!exchange(socket, "status\n", std::chrono::milliseconds(5000), &answer, &error)) {
    fprintf(stderr, "no status: %s\n", error.c_str());
    return -1;
  }
  size_t at = answer.find("\"heals\":");
  if (at == std::string::npos) {
    fprintf(stderr, "no heal count in the status: %s\n", answer.c_str());
    return -1;
  }
  return std::strtol(answer.c_str() + at + 8, nullptr, 10);
}

std::string per_hour(double micros, double window_us) {
  return format_micros(micros * 3600e6 / window_us);
}

}  // namespace

int bench_watch(const Options& options) {
  const long pid = options.number("pid", 0);
  const std::string socket = options.text("socket");
  const std::string backend = options.text("backend", "nft");
  const double seconds = static_cast<double>(options.number("seconds", 60));
  const int rounds = static_cast<int>(options.number("rounds", 10));
  const bool ipv6 = options.number("ipv6", 1) != 0;
  const std::string damage_command = options.text("damage", default_damage);
  // The former five-second check lists iptables' tables: with -b nft there is none to run.
  const bool former = options.number("former", 1) != 0;
  if (pid <= 0 || socket.empty()) {
    fprintf(stderr, "need --pid and --socket\n");
    return 1;
  }
  if (!enter_netns(options.text("router"))) return 1;
  set_ipv6_controlled(ipv6, ipv6 ? "" : "not controlled by the daemon");
  if (!wait_until_waiting(pid, 5000)) {
    fprintf(stderr, "the daemon never came to wait for events\n");
    return 1;
  }

  // ---- idle: the daemon's watch, and the former five-second check beside it
  if (former) remember_built_layout();
  long damaged_listings = 0, checks_run = 0;
  const ProcTimes before = proc_times(pid);
  const double ran_before = run_time_micros(pid);
  const double self_before = rusage_micros(RUSAGE_SELF);
  const double children_before = rusage_micros(RUSAGE_CHILDREN);
  const BenchClock::time_point start = BenchClock::now();
  BenchClock::time_point next_check = start;
  while (micros_since(start) < seconds * 1e6) {
    if (BenchClock::now() >= next_check) {
      if (former) {
        if (find_layout_damage()) ++damaged_listings;
        ++checks_run;
      }
      next_check += layout_check_interval;
    }
    std::this_thread::sleep_until(
        std::min(next_check, start + std::chrono::microseconds(static_cast<long>(seconds * 1e6))));
  }
  const double window = micros_since(start);
  const ProcTimes after = proc_times(pid);
  const double ran = run_time_micros(pid) - ran_before;
  const double old_self = rusage_micros(RUSAGE_SELF) - self_before;
  const double old_children = rusage_micros(RUSAGE_CHILDREN) - children_before;
  const double own = after.own() - before.own();
  const double children = after.children() - before.children();
  const double daemon_total = (ran_before >= 0 ? ran : own) + children;
  // The tool sleeps until each check is due: its processor time is the checks'.
  const double old_total = old_self + old_children;

  printf("Backend %s, the daemon idle for %.1f s (no connection, layout whole)%s:\n\n",
         backend.c_str(), window / 1e6,
         former ? (", and in the same window the former check every " +
                   std::to_string(layout_check_interval.count()) + " s, run by this tool")
                      .c_str()
                : "");
  table_header({"", "in the window", "per hour"});
  table_row({"daemon: own run time (schedstat; utime + stime when missing)",
             format_micros(ran_before >= 0 ? ran : own),
             per_hour(ran_before >= 0 ? ran : own, window)});
  table_row({"daemon: its children's processor time (cutime + cstime)", format_micros(children),
             per_hour(children, window)});
  if (former) {
    table_row({"former check every " + std::to_string(layout_check_interval.count()) +
                   " s: processor time, with its listings (" + std::to_string(checks_run) +
                   " checks)",
               format_micros(old_total), per_hour(old_total, window)});
    printf(
        "\nThe daemon's watch costs %s of processor time an hour against %s for the former "
        "check (%s). Checks of the former kind that saw damage: %ld.\n\n",
        per_hour(daemon_total, window).c_str(), per_hour(old_total, window).c_str(),
        format_ratio(daemon_total, old_total).c_str(), damaged_listings);
    summary_line("Watching the layout idle (" + backend +
                     "), processor time per hour: the daemon / the former 5 s check",
                 per_hour(daemon_total, window) + " / " + per_hour(old_total, window), "–", "–");
  } else {
    printf("\nThe daemon's watch costs %s of processor time an hour.\n\n",
           per_hour(daemon_total, window).c_str());
    summary_line("Watching the layout idle (" + backend +
                     "), processor time per hour: the daemon (its own and its children's)",
                 per_hour(daemon_total, window), "–", "–");
  }

  // ---- a foreign change until whole again, and a rebuild alone
  std::vector<double> to_whole, after_command, rebuild;
  long missed = 0;
  for (int r = 0; r < rounds; ++r) {
    long heals_before = heals(socket);
    if (heals_before < 0) return 1;
    const BenchClock::time_point t0 = BenchClock::now();
    RunCost damage = run_measured(damage_command);
    if (damage.status != 0) {
      fprintf(stderr, "the damage failed: %s\n", damage_command.c_str());
      return 1;
    }
    bool healed = false;
    while (micros_since(t0) < round_limit_us) {
      if (heals(socket) > heals_before) {
        healed = true;
        break;
      }
      std::this_thread::sleep_for(status_poll);
    }
    if (healed) {
      to_whole.push_back(micros_since(t0));
      after_command.push_back(micros_since(t0) - damage.wall);
    } else {
      ++missed;
    }
    std::this_thread::sleep_for(round_gap);

    const BenchClock::time_point t1 = BenchClock::now();
    kill(static_cast<pid_t>(pid), SIGUSR2);
    // Served by the loop after the reset it runs first: the answer marks its end.
    if (heals(socket) < 0) return 1;
    rebuild.push_back(micros_since(t1));
    std::this_thread::sleep_for(round_gap);
  }
  const Summary whole = summarize(to_whole), tail = summarize(after_command),
                alone = summarize(rebuild);
  printf(
      "A foreign `%s`, %d rounds, until the daemon's heal count moved (asked every %lld ms "
      "through the control socket):\n\n",
      damage_command.c_str(), rounds, static_cast<long long>(status_poll.count()));
  table_header({"", "median", "p90", "max", "rounds"});
  table_row({"from the damage's start to whole again", format_micros(whole.median),
             format_micros(whole.p90), format_micros(whole.max), std::to_string(whole.count)});
  table_row({"from the damage's command ending to whole again", format_micros(tail.median),
             format_micros(tail.p90), format_micros(tail.max), std::to_string(tail.count)});
  table_row({"baseline: a rebuild alone (SIGUSR2 until answered)", format_micros(alone.median),
             format_micros(alone.p90), format_micros(alone.max), std::to_string(alone.count)});
  printf("\nRounds not whole within %.0f s: %ld.%s\n", round_limit_us / 1e6, missed,
         former ? (" The former check every " + std::to_string(layout_check_interval.count()) +
                   " s found a damage after 0 to " + std::to_string(layout_check_interval.count()) +
                   " s (" + std::to_string(layout_check_interval.count() / 2.0).substr(0, 3) +
                   " s on average), then rebuilt.")
                      .c_str()
                : "");
  summary_line(
      "A foreign change to whole again (" + backend + "), median / max; a rebuild alone, median",
      format_micros(whole.median) + " / " + format_micros(whole.max) + "; " +
          format_micros(alone.median),
      "–", "–");
  return missed == 0 && whole.count > 0 ? 0 : 1;
}
