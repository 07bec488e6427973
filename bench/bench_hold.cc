// SPDX-License-Identifier: GPL-2.0-or-later
// Another device's wait while the daemon does rule work: devices admitted through the portal,
// then a probe device asks the portal about every millisecond, first with nothing happening,
// then across one event (a sweep at the alarm, a signal, another program's command, a control
// request, a burst of admissions). And the bare commands of the same rule work, run by this tool
// in the router's namespace against the daemon's own layout, with the daemon stopped.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/settings.h"
#include "bench.h"
#include "firewall/chains.h"
#include "firewall/marks.h"
#include "firewall/runner.h"
#include "netinfo/netinfo.h"

extern char** environ;

namespace {

constexpr int admission_timeout_ms = 5000;
// A probe waits out whatever holds the loop; only a far longer wait counts as unanswered.
constexpr int default_probe_timeout_ms = 20000;
// Every probe loop stops after this many probes, whatever its end time.
constexpr long probe_cap = 200000;
// The longest an event may run before the probes stop waiting for its end.
constexpr double event_limit_s = 60;
// Before an alarm the probes begin at most this long ahead of it: admissions that end early
// leave a wait that probing would only fill towards the probe cap.
constexpr double alarm_quiet_limit_s = 10;

double wall_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void sleep_until_wall(double at) {
  double left = at - wall_now();
  if (left > 0) std::this_thread::sleep_for(std::chrono::duration<double>(left));
}

struct Probe {
  double at;      // wall time of its connect
  double micros;  // its wait, until the end of the answer
  bool ok;
};

// Admits devices[first, first + count) one after the other through the redirect, as their
// browsers would; how many got their 302.
size_t admit(const std::vector<Device>& devices, size_t first, size_t count,
             const std::string& outside) {
  const std::string request = browser_request(true);
  size_t admitted = 0;
  for (size_t i = first; i < first + count; ++i) {
    Target t{outside, 80, devices[i].dev, devices[i].ip};
    Exchange x = http_exchange(t, request, admission_timeout_ms, false);
    if (x.ok && x.status == 302) ++admitted;
  }
  return admitted;
}

// What the event did, as the thread that ran it saw it.
struct EventResult {
  double start = 0, end = 0;  // wall times
  int status = 0;             // of the command, or 0
  size_t burst_answered = 0;  // 302s of the burst
  double burst_last_us = 0;   // the burst's slowest 302, from the common start
};

// N devices at once, each from its own interface, each waiting for its own 302.
void burst(const std::vector<Device>& devices, size_t first, size_t count,
           const std::string& outside, EventResult* result) {
  const std::string request = browser_request(true);
  std::atomic<bool> go{false};
  std::mutex merge;
  std::vector<std::thread> threads;
  for (size_t i = first; i < first + count; ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      Target t{outside, 80, devices[i].dev, devices[i].ip};
      Exchange x = http_exchange(t, request, default_probe_timeout_ms, false);
      std::lock_guard<std::mutex> lock(merge);
      if (x.ok && x.status == 302) {
        ++result->burst_answered;
        result->burst_last_us = std::max(result->burst_last_us, x.micros);
      }
    });
  }
  // Every thread is waiting at the start line before it opens.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  result->start = wall_now();
  go = true;
  for (std::thread& t : threads) t.join();
}

}  // namespace

int bench_hold(const Options& options) {
  const std::vector<Device> devices = read_devices(options.text("devices"));
  const size_t first = static_cast<size_t>(options.number("first", 0));
  const size_t count = static_cast<size_t>(options.number("count", 100));
  const Target portal = parse_target(options.text("portal"));
  const std::string outside = options.text("outside", "198.51.100.2");
  const std::string event = options.text("event", "alarm");
  const double quiet_s = static_cast<double>(options.number("quiet-ms", 1000)) / 1000;
  const double tail_s = static_cast<double>(options.number("tail-ms", 3000)) / 1000;
  const int probe_timeout_ms =
      static_cast<int>(options.number("timeout-ms", default_probe_timeout_ms));
  const size_t burst_first = static_cast<size_t>(options.number("burst-first", 0));
  const size_t burst_count = static_cast<size_t>(options.number("burst", 0));
  if (devices.size() < first + count || devices.size() < burst_first + burst_count) {
    fprintf(stderr, "only %zu devices\n", devices.size());
    return 1;
  }
  // The daemon's resident memory before the admissions and after them, when asked.
  const long rss_pid = options.number("rss-pid", 0);
  const long rss_before = rss_pid > 0 ? status_kib(rss_pid, "VmRSS") : -1;
  const double admit_start = wall_now();
  const size_t admitted = admit(devices, first, count, outside);
  const double admit_s = wall_now() - admit_start;
  const long rss_after = rss_pid > 0 ? status_kib(rss_pid, "VmRSS") : -1;
  const long hwm_after = rss_pid > 0 ? status_kib(rss_pid, "VmHWM") : -1;

  // When the event starts: the alarm's moment, or after the quiet probes.
  double event_at = wall_now() + quiet_s;
  if (event == "alarm") {
    event_at = std::stod(options.text("at", "0"));
    if (event_at - wall_now() < quiet_s / 2)
      fprintf(stderr, "admissions ended %.1f s before the alarm\n", event_at - wall_now());
    sleep_until_wall(event_at - alarm_quiet_limit_s);
  }
  // The alarm's sweep is over well within the window; any other event ends the probes its
  // tail after its own end, and no later than the limit.
  std::atomic<double> probes_end{
      event == "alarm" ? event_at + static_cast<double>(options.number("window-ms", 12000)) / 1000
                       : event_at + event_limit_s};
  EventResult result;
  std::thread runner;
  if (event != "alarm") {
    runner = std::thread([&] {
      sleep_until_wall(event_at);
      result.start = wall_now();
      if (event == "signal") {
        result.status = kill(static_cast<pid_t>(options.number("pid", 0)), SIGUSR2);
      } else if (event == "command") {
        // Another program's command, or qelctl: in the router's namespace when asked, which
        // only this thread enters.
        const std::string ns = options.text("in-netns");
        if (!ns.empty() && !enter_netns(ns)) {
          result.status = -1;
        } else {
          result.status = run_measured(options.text("command")).status;
        }
      } else if (event == "burst") {
        burst(devices, burst_first, burst_count, outside, &result);
      } else {
        result.status = -1;
      }
      result.end = wall_now();
      probes_end = result.end + tail_s;
    });
  } else {
    result.start = result.end = event_at;
  }

  const std::string probe = browser_request(false);
  std::vector<Probe> probes;
  for (long i = 0; i < probe_cap && wall_now() < probes_end.load(); ++i) {
    double at = wall_now();
    Exchange x = http_exchange(portal, probe, probe_timeout_ms, false);
    probes.push_back({at, x.micros, x.ok});
    usleep(1000);
  }
  if (runner.joinable()) runner.join();

  // Quiet: the probes that ended before the event (for the alarm, whose moment is known to a
  // few tens of milliseconds, half a second before it). The rest waited beside it.
  const double quiet_end = event == "alarm" ? event_at - 0.5 : result.start;
  // For an alarm also the worst of the probes that overlapped its first seconds, where the sweep
  // runs: the rest of the window holds whatever else the machine does.
  const double near_end = event_at + static_cast<double>(options.number("near-ms", 2000)) / 1000;
  std::vector<double> quiet, during;
  long failed = 0;
  double worst = 0, worst_at = 0, near_worst = 0, near_at = 0;
  for (const Probe& p : probes) {
    if (!p.ok) {
      ++failed;
      continue;
    }
    if (p.at + p.micros / 1e6 < quiet_end) {
      quiet.push_back(p.micros);
      continue;
    }
    during.push_back(p.micros);
    if (p.micros > worst) {
      worst = p.micros;
      worst_at = p.at - result.start;
    }
    if (p.at < near_end && p.micros > near_worst) {
      near_worst = p.micros;
      near_at = p.at - result.start;
    }
  }
  const Summary q = summarize(quiet), d = summarize(during);
  printf(
      "admitted=%zu quiet_probes=%zu quiet_p50_us=%.1f quiet_max_us=%.1f probes=%zu failed=%ld "
      "p50_us=%.1f "
      "p99_us=%.1f max_us=%.1f max_after_s=%.3f event_us=%.0f status=%d burst_answered=%zu "
      "burst_last_us=%.0f admit_s=%.1f rss_before_kib=%ld rss_kib=%ld hwm_kib=%ld "
      "near_max_us=%.1f near_after_s=%.3f\n",
      admitted, q.count, q.median, q.max, d.count, failed, d.median, d.p99, worst, worst_at,
      (result.end - result.start) * 1e6, result.status, result.burst_answered, result.burst_last_us,
      admit_s, rss_before, rss_after, hwm_after, near_worst, near_at);
  bool ok = admitted == count && failed == 0 && result.status == 0 && q.count > 0 &&
            result.burst_answered == burst_count;
  return ok ? 0 : 1;
}

namespace {

// One bare restore of `text` (a table's lines, COMMIT included), fed from a file as a shell
// would; the wall time from the spawn to the end, -1 when it failed.
double bare_restore(const std::string& program, const std::string& text) {
  char path[] = "/tmp/qeld-bench-restore.XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return -1;
  bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  double wall = -1;
  if (written) {
    std::string words = program + " --noflush";
    std::vector<std::string> args = split_words(words.c_str());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, path, O_RDONLY, 0);
    posix_spawn_file_actions_addclose(&actions, STDERR_FILENO);
    BenchClock::time_point start = BenchClock::now();
    pid_t pid;
    int status = 0;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) wall = micros_since(start);
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  unlink(path);
  return wall;
}

}  // namespace

// The bare side of a row: `count` mark rules of the devices from `first`, as the daemon writes
// them, "-A"dded or "-D"eleted one command at a time in every family, and then all of them in one
// `iptables-restore --noflush` per family; against the daemon's layout, built in-process, which
// the rules to delete are first put into (untimed, by a restore). With --layout 1 also the
// layout's teardown and build as bare commands, with the listings the build ends with: what a
// reset runs besides.
int bench_bare(const Options& options) {
  configure_router_settings(options);
  const std::vector<Device> devices = read_devices(options.text("devices"));
  const size_t first = static_cast<size_t>(options.number("first", 0));
  const size_t count = static_cast<size_t>(options.number("count", 100));
  const std::string op = options.text("op", "-D");
  const bool ipv6 = options.number("ipv6", 1) != 0;
  const long rounds = std::max(1L, options.number("rounds", 5));
  const bool layout = options.number("layout", 0) != 0;
  // 0: the single commands are left out (at 10,000 rules they would take the best part of an hour).
  const bool run_singles = options.number("singles", 1) != 0;
  if (devices.size() < first + count || (op != "-A" && op != "-D")) {
    fprintf(stderr, "need --op -A|-D and %zu devices (have %zu)\n", first + count, devices.size());
    return 1;
  }
  set_ipv6_controlled(ipv6, "not controlled by the daemon");
  std::vector<Family> families = {Family::ipv4};
  if (ipv6) families.push_back(Family::ipv6);

  auto rules = [&](const std::string& which) {
    std::vector<std::string> out;
    for (size_t i = first; i < first + count; ++i)
      out.push_back(
          *device_mark_rule(which.c_str(), devices[i].mac.c_str(), MARK_FULL, settings.mark_mask));
    return out;
  };
  auto table = [](const std::vector<std::string>& lines) {
    std::string text = "*mangle\n";
    for (const std::string& l : lines) text += l.substr(std::strlen("-t mangle ")) + "\n";
    return text + "COMMIT\n";
  };
  const std::vector<std::string> timed_rules = rules(op);
  const std::string timed_text = table(timed_rules);
  // What puts the rules in place before they are deleted, or takes them away after they were
  // added: neither is timed.
  const std::string setup_text = table(rules(op == "-D" ? "-A" : "-D"));
  auto restore_program = [](Family f) {
    return std::string(f == Family::ipv4 ? "iptables" : "ip6tables") + "-restore";
  };
  auto prepare = [&] {
    if (op != "-D") return true;
    for (Family f : families)
      if (bare_restore(restore_program(f), setup_text) < 0) return false;
    return true;
  };
  auto undo = [&] {
    if (op != "-A") return true;
    for (Family f : families)
      if (bare_restore(restore_program(f), setup_text) < 0) return false;
    return true;
  };

  build_chains();
  bool ok = !run_singles || prepare();
  double singles = 0;
  long failed = 0;
  for (Family f : families) {
    for (const std::string& rule : timed_rules) {
      if (!run_singles) break;
      RunCost c = run_measured(std::string(rule_program(f)) + " " + rule);
      singles += c.wall;
      failed += c.status != 0;
    }
  }
  if (run_singles) ok = ok && undo();
  std::vector<double> restores;
  for (long r = 0; ok && r < rounds; ++r) {
    ok = prepare();
    double round = 0;
    for (Family f : families) {
      double wall = bare_restore(restore_program(f), timed_text);
      if (wall < 0) ok = false;
      round += wall;
    }
    restores.push_back(round);
    ok = ok && undo();
  }
  double layout_us = 0;
  size_t layout_commands = 0;
  if (ok && layout) {
    const LayoutSpec spec = layout_spec(settings, interface_subnet(settings.internal_if->c_str()));
    std::vector<RuleCommand> commands = chain_teardown_commands();
    for (RuleCommand& c : chain_build_commands(spec)) commands.push_back(c);
    std::vector<std::string> texts;
    for (const RuleCommand& c : commands) texts.push_back("iptables " + c.text);
    if (ipv6) {
      for (RuleCommand& c : ipv6_teardown_commands()) texts.push_back("ip6tables " + c.text);
      for (RuleCommand& c : ipv6_build_commands(spec)) texts.push_back("ip6tables " + c.text);
    }
    layout_commands = texts.size();
    // The build's reference: one listing per table and family.
    for (const char* t : {"mangle", "nat", "filter"})
      texts.push_back(std::string("iptables -t ") + t + " -S");
    if (ipv6)
      for (const char* t : {"mangle", "filter"})
        texts.push_back(std::string("ip6tables -t ") + t + " -S");
    ok = prepare();
    for (const std::string& t : texts) layout_us += run_measured(t).wall;
  }
  teardown_chains();
  printf(
      "singles=%d singles_us=%.0f commands=%zu restore_us=%.0f families=%zu failed=%ld "
      "layout_us=%.0f layout_commands=%zu\n",
      run_singles ? 1 : 0, singles, timed_rules.size() * families.size(),
      summarize(restores).median, families.size(), failed, layout_us, layout_commands);
  return ok && failed == 0 ? 0 : 1;
}
