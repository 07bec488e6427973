// SPDX-License-Identifier: GPL-2.0-or-later
// Admission latency: a device's web request through the redirect until the 302, with its mark
// rule in place, against one bare `iptables -A` of the same rule in the router's namespace.
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "bench.h"

namespace {

// Rounds run while the daemon runs no layout check, so that neither side ever runs beside a
// check's listings (which would slow both, and with the legacy backend make the bare command
// meet the xtables lock). With nft only the safety net checks, once a minute, and a round that
// meets it is rare; with legacy a check follows every change of the tables, the previous
// round's admission included, within the digest's poll: each round first lets that pass.
class CheckWindow {
 public:
  explicit CheckWindow(long pid) : pid_(pid) {}

  /// Waits out the check that the last change may have started, until the daemon is idle.
  bool make_room(double) {
    usleep(settle_us);
    if (waits_for_events(pid_)) return true;
    ++waits_;
    return wait_until_waiting(pid_, 5000);
  }
  long waits() const { return waits_; }

 private:
  // The legacy digest's poll (250 ms), its pause after a change (30 ms) and a check's listings.
  static constexpr useconds_t settle_us = 400000;
  long pid_;
  long waits_ = 0;
};

// A household of `size` profiles around device `i`, all admitted all day, plus the refused one.
// A new file for every round, so that each round's device has its profile; the round's timed
// requests come after an untimed one has had the daemon parse it, as every request between two
// edits of a real household's file finds it (the parse after an edit is measured on its own).
// Longer than one tick of the coarse clock that the file's times come from.
constexpr useconds_t file_tick_us = 20000;

bool write_household(const std::string& path, const std::vector<Device>& devices, size_t i,
                     size_t size, const std::string& refused_mac) {
  const std::string all_day = "[[0, 50]]";
  std::string text = "{\n  \"policy\": \"deny\",\n  \"profiles\": [\n";
  text += "    { \"id\": \"" + refused_mac + " refused\", \"tb\": [[], [], [], [], [], [], []] }";
  for (size_t k = 0; k + 1 < size; ++k) {
    const Device& d = devices[(i + k) % devices.size()];
    text += ",\n    { \"id\": \"" + d.mac + "\", \"tb\": [";
    for (int day = 0; day < 7; ++day) text += (day ? ", " : "") + all_day;
    text += "] }";
  }
  text += "\n  ]\n}\n";
  std::string staged = path + ".new";
  std::ofstream(staged) << text;
  return rename(staged.c_str(), path.c_str()) == 0;
}

std::string mark_rule(const char* op, const std::string& mac, const char* program = "iptables") {
  return std::string(program) + " -t mangle " + op + " QEL -m mac --mac-source " + mac +
         " -j MARK --set-mark 0x20000000/0x30000000";
}

}  // namespace

int bench_admission(const Options& options) {
  const std::vector<Device> devices = read_devices(options.text("devices"));
  const size_t rounds = static_cast<size_t>(options.number("rounds", 60));
  const std::string outside = options.text("outside", "198.51.100.2");
  const std::string refused_ip =
      options.text("refused-ip");  // a device with a profile but no block now
  const std::string refused_mac = options.text("refused-mac");
  const std::string profile = options.text("profile");  // rewritten for every round when given
  const size_t household = static_cast<size_t>(options.number("household", 10));
  const long pid = options.number("pid", 0);
  const int router = open_netns(options.text("router"));
  const int client = open_netns(options.text("client"));
  if (router < 0 || client < 0 || devices.size() < rounds || pid <= 0) {
    fprintf(stderr, "need both namespaces, --pid and %zu devices (have %zu)\n", rounds,
            devices.size());
    return 1;
  }
  // The daemon controls IPv6 when it has built the IPv6 layer: each admission then ends with
  // the device's ip6tables rule, run after the 302 has left.
  switch_netns(router);
  const bool ipv6 = run_measured("ip6tables -t mangle -S QEL").status == 0;
  CheckWindow window(pid);
  long never_idle = 0;
  const std::string request = browser_request(true);
  const std::string location = "http://www.example.test:80/news/index.html?page=2";
  std::vector<double> bare, admit, refuse;
  long wrong_answer = 0, rule_missing = 0, rule6_missing = 0, bare_failed = 0;
  for (size_t i = 0; i < rounds; ++i) {
    const Device& d = devices[i];
    // A round takes some tens of milliseconds (an nft deletion alone can take twenty).
    if (!window.make_room(250)) {
      fprintf(stderr, "the daemon did not come back to waiting within 5 s\n");
      return 1;
    }
    if (!profile.empty()) {
      if (!write_household(profile, devices, i, household, refused_mac)) return 1;
      // Past the clock tick of the write: a file changed within the tick of a read is read
      // once more at the next request, which would then pay for a second parse.
      usleep(file_tick_us);
    }
    if (!profile.empty() && !refused_ip.empty()) {
      switch_netns(client);
      Exchange x = http_exchange({outside, 80, "", refused_ip}, request, 5000, false);
      if (!x.ok || x.status != 503) ++wrong_answer;
      if (!wait_until_waiting(pid, 5000)) ++never_idle;
    }
    auto run_bare = [&] {
      switch_netns(router);
      BenchClock::time_point start = BenchClock::now();
      int status = run_command(mark_rule("-A", d.mac), false);
      bare.push_back(micros_since(start));
      if (status != 0) ++bare_failed;
      run_command(mark_rule("-D", d.mac), false);
    };
    auto run_admit = [&] {
      switch_netns(client);
      Exchange x = http_exchange({outside, 80, d.dev, d.ip}, request, 5000, true);
      if (!x.ok || x.status != 302 ||
          x.answer.find("Location: " + location + "\r\n") == std::string::npos)
        ++wrong_answer;
      else
        admit.push_back(x.micros);
      // The daemon runs the IPv6 rule after the answer; nothing else starts until it is back
      // to waiting, so the two sides never run side by side.
      if (!wait_until_waiting(pid, 5000)) ++never_idle;
    };
    // Alternate the order, so neither side always runs on a warmer cache.
    if (i % 2) {
      run_bare();
      run_admit();
    } else {
      run_admit();
      run_bare();
    }
    switch_netns(router);
    if (run_command(mark_rule("-C", d.mac), true) != 0) ++rule_missing;
    if (ipv6 && run_command(mark_rule("-C", d.mac, "ip6tables"), true) != 0) ++rule6_missing;
    if (!refused_ip.empty()) {
      // The same portal work without the rule: a device that is refused.
      switch_netns(client);
      Exchange x = http_exchange({outside, 80, "", refused_ip}, request, 5000, false);
      if (x.ok && x.status == 503) refuse.push_back(x.micros);
      if (!wait_until_waiting(pid, 5000)) ++never_idle;
    }
  }
  Summary b = summarize(bare), a = summarize(admit), r = summarize(refuse);
  double ratio = b.median > 0 ? a.median / b.median : 0;
  constexpr double goal = 1.1;
  table_header({"", "median", "p90", "p99", "max", "samples"});
  table_row({"bare `iptables -A` of the mark rule", format_micros(b.median), format_micros(b.p90),
             format_micros(b.p99), format_micros(b.max), std::to_string(b.count)});
  table_row({"request → 302, rule in place", format_micros(a.median), format_micros(a.p90),
             format_micros(a.p99), format_micros(a.max), std::to_string(a.count)});
  if (r.count)
    table_row({"request → 503 (same path, no rule)", format_micros(r.median), format_micros(r.p90),
               format_micros(r.p99), format_micros(r.max), std::to_string(r.count)});
  printf(
      "\nAdmission / bare command, medians: %s (goal ≤ 1.10×: %s). Wrong answers: %ld; IPv4 "
      "rules missing after the 302: %ld; IPv6 rules missing after it: %s; bare commands that "
      "failed: %ld; times the daemon did not come back to waiting within 5 s: %ld; waits for a "
      "layout check to pass: %ld.\n",
      format_ratio(a.median, b.median).c_str(), verdict_at_most(ratio, goal).c_str(), wrong_answer,
      rule_missing, ipv6 ? std::to_string(rule6_missing).c_str() : "– (IPv6 not controlled)",
      bare_failed, never_idle, window.waits());
  summary_line("Admission latency (" + options.text("backend", "iptables") +
                   "): request → 302 against one bare `iptables -A`, medians",
               format_micros(a.median) + " vs " + format_micros(b.median) + " = " +
                   format_ratio(a.median, b.median),
               "≤ 1.10×", verdict_at_most(ratio, goal));
  close(router);
  close(client);
  if (wrong_answer || rule_missing || rule6_missing || bare_failed || never_idle) return 1;
  return ratio <= goal ? 0 : 3;
}
