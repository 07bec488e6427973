// SPDX-License-Identifier: GPL-2.0-or-later
// Admission latency: a device's web request through the redirect until the 302, with its mark
// rule in place, against one bare `iptables -A` of the same rule in the router's namespace. With
// -b nft (--firewall nft) the device's element instead, at several sizes of the set, against the
// same daemon's refusal and one bare `iptables -A` in a chain of as many rules.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "base/control_client.h"
#include "bench.h"
#include "firewall/runner.h"

namespace {

// Rounds run while the daemon runs no layout check, so that neither side ever runs beside a
// check's listings (which would slow both, and with the legacy backend make the bare command
// meet the xtables lock). With nft only the safety net checks, once a minute, and a round that
// meets it is rare; with legacy a check follows every change of the tables, the previous
// round's admission included, within the digest's poll: each round first lets that pass.
// With -b nft every bare command is another program's commit: the daemon's notice listener
// checks its table after its debounce (at most 10 ms), which the settle outlasts.
class CheckWindow {
 public:
  CheckWindow(long pid, bool nft) : pid_(pid), settle_us_(nft ? nft_settle_us : legacy_settle_us) {}

  /// Waits out the check that the last change may have started, until the daemon is idle.
  bool make_room() {
    usleep(settle_us_);
    if (waits_for_events(pid_)) return true;
    ++waits_;
    return wait_until_waiting(pid_, 5000);
  }
  long waits() const { return waits_; }

 private:
  // The legacy digest's poll (250 ms), its pause after a change (30 ms) and a check's listings.
  static constexpr useconds_t legacy_settle_us = 400000;
  // The notices' debounce (10 ms at the longest) and a check of 10,000 elements.
  static constexpr useconds_t nft_settle_us = 60000;
  long pid_;
  useconds_t settle_us_;
  long waits_ = 0;
};

// A household of `size` profiles around device `i`, all admitted all day, plus the refused one.
// A new file for every round, so that each round's device has its profile; the round's timed
// requests come after an untimed one has had the daemon parse it, as every request between two
// edits of a real household's file finds it (the parse after an edit is measured on its own).
// Longer than one tick of the coarse clock that the file's times come from.
constexpr useconds_t file_tick_us = 20000;

// `trusted` more profiles without blocks (trusted devices) after them, when asked.
bool write_household(const std::string& path, const std::vector<Device>& devices, size_t i,
                     size_t size, const std::string& refused_mac,
                     const std::vector<std::string>& trusted = {}) {
  const std::string all_day = "[[0, 50]]";
  std::string text = "{\n  \"policy\": \"deny\",\n  \"profiles\": [\n";
  text += "    { \"id\": \"" + refused_mac + " refused\", \"tb\": [[], [], [], [], [], [], []] }";
  for (size_t k = 0; k + 1 < size; ++k) {
    const Device& d = devices[(i + k) % devices.size()];
    text += ",\n    { \"id\": \"" + d.mac + "\", \"tb\": [";
    for (int day = 0; day < 7; ++day) text += (day ? ", " : "") + all_day;
    text += "] }";
  }
  for (const std::string& mac : trusted) text += ",\n    { \"id\": \"" + mac + "\" }";
  text += "\n  ]\n}\n";
  std::string staged = path + ".new";
  std::ofstream(staged) << text;
  return rename(staged.c_str(), path.c_str()) == 0;
}

std::string mark_rule(const char* op, const std::string& mac, const char* program = "iptables",
                      const char* chain = "QEL") {
  return std::string(program) + " -t mangle " + op + " " + chain + " -m mac --mac-source " + mac +
         " -j MARK --set-mark 0x20000000/0x30000000";
}

// With -b nft the bare command goes to a chain of its own, which nothing jumps to.
constexpr const char* bare_chain = "QEL_BENCH";
// The filling admissions: manual ones, long enough to outlast the run; their MACs are apart
// from the devices'.
constexpr int fill_minutes = 600;
constexpr int fill_prefix = 0x5f;

struct Round {
  double bare = 0, admit = 0, refuse = 0;
  bool bare_ok = true, admit_ok = false, refuse_ok = false, in_place = true, idle = true;
};

struct Samples {
  std::vector<double> bare, admit, refuse;
  // The daemon's run time from before each request until it waits again: all it did for it.
  std::vector<double> admit_cpu, refuse_cpu;
  long wrong_answer = 0, missing = 0, missing6 = 0, bare_failed = 0, never_idle = 0;
};

struct Rig {
  int router = -1, client = -1;
  long pid = 0;
  std::string outside, refused_ip, refused_mac, refused_dev, profile;
  size_t household = 10;
  bool nft = false;   // the daemon runs -b nft
  bool ipv6 = false;  // with iptables: the daemon controls IPv6 too
};

// `rounds` devices from devices[first], one new device a round, the order of the two timed
// sides alternating so neither always runs on a warmer cache.
Samples measure(const Rig& rig, CheckWindow& window, const std::vector<Device>& devices,
                size_t first, size_t rounds, bool* stalled) {
  const std::string request = browser_request(true);
  const std::string location = "http://www.example.test:80/news/index.html?page=2";
  const char* chain = rig.nft ? bare_chain : "QEL";
  Samples s;
  for (size_t n = 0; n < rounds; ++n) {
    const size_t i = first + n;
    const Device& d = devices[i];
    if (!window.make_room()) {
      *stalled = true;
      return s;
    }
    if (!rig.profile.empty()) {
      if (!write_household(rig.profile, devices, i, rig.household, rig.refused_mac)) {
        *stalled = true;
        return s;
      }
      // Past the clock tick of the write: a file changed within the tick of a read is read
      // once more at the next request, which would then pay for a second parse.
      usleep(file_tick_us);
    }
    if (!rig.profile.empty() && !rig.refused_ip.empty()) {
      switch_netns(rig.client);
      Exchange x =
          http_exchange({rig.outside, 80, rig.refused_dev, rig.refused_ip}, request, 5000, false);
      if (!x.ok || x.status != 503) ++s.wrong_answer;
      if (!wait_until_waiting(rig.pid, 5000)) ++s.never_idle;
    }
    auto run_bare = [&] {
      switch_netns(rig.router);
      BenchClock::time_point start = BenchClock::now();
      int status = run_command(mark_rule("-A", d.mac, "iptables", chain), false);
      s.bare.push_back(micros_since(start));
      if (status != 0) ++s.bare_failed;
      run_command(mark_rule("-D", d.mac, "iptables", chain), false);
    };
    auto run_admit = [&] {
      switch_netns(rig.client);
      const double ran = run_time_micros(rig.pid);
      Exchange x = http_exchange({rig.outside, 80, d.dev, d.ip}, request, 5000, true);
      if (!x.ok || x.status != 302 ||
          x.answer.find("Location: " + location + "\r\n") == std::string::npos)
        ++s.wrong_answer;
      else
        s.admit.push_back(x.micros);
      // The daemon runs the IPv6 rule after the answer; nothing else starts until it is back
      // to waiting, so the two sides never run side by side.
      if (!wait_until_waiting(rig.pid, 5000)) ++s.never_idle;
      s.admit_cpu.push_back(run_time_micros(rig.pid) - ran);
    };
    if (i % 2) {
      run_bare();
      run_admit();
    } else {
      run_admit();
      run_bare();
    }
    switch_netns(rig.router);
    if (rig.nft) {
      // The 302 left after the kernel's acknowledgement: the element must be there now.
      if (run_measured("nft get element inet qeld admitted { " + d.mac + " }").status != 0)
        ++s.missing;
    } else {
      if (run_command(mark_rule("-C", d.mac), true) != 0) ++s.missing;
      if (rig.ipv6 && run_command(mark_rule("-C", d.mac, "ip6tables"), true) != 0) ++s.missing6;
    }
    if (!rig.refused_ip.empty()) {
      // The same portal work without the rule: a device that is refused, from an interface of
      // the same kind as the admitted devices'.
      switch_netns(rig.client);
      const double ran = run_time_micros(rig.pid);
      Exchange x =
          http_exchange({rig.outside, 80, rig.refused_dev, rig.refused_ip}, request, 5000, false);
      if (x.ok && x.status == 503) s.refuse.push_back(x.micros);
      if (!wait_until_waiting(rig.pid, 5000)) ++s.never_idle;
      s.refuse_cpu.push_back(run_time_micros(rig.pid) - ran);
    }
  }
  return s;
}

bool control(const std::string& socket, const std::string& line) {
  std::string answer, error;
  if (!exchange(socket, line + "\n", control_answer_timeout, &answer, &error) ||
      answer.find("\"ok\":true") == std::string::npos) {
    fprintf(stderr, "%s: %s%s\n", line.c_str(), error.c_str(), answer.c_str());
    return false;
  }
  return true;
}

// The bare chain grows to `size` device rules, in one restore.
bool fill_chain(const Rig& rig, int* have, int size) {
  if (size <= *have) return true;
  std::string text = "*mangle\n";
  for (int k = *have; k < size; ++k)
    text += mark_rule("-A", device_mac(fill_prefix, k), "iptables", bare_chain)
                .substr(strlen("iptables -t mangle ")) +
            "\n";
  switch_netns(rig.router);
  if (run_with_input("iptables-restore --noflush", text + "COMMIT\n") != 0) return false;
  *have = size;
  return true;
}

std::vector<std::string> fill_macs(int size) {
  std::vector<std::string> macs;
  for (int k = 0; k < size; ++k) macs.push_back(device_mac(fill_prefix, k));
  return macs;
}

// The set's other elements, two ways: trusted devices, which are elements without an entry in
// the access list (a reload of a file that lists them), or manual admissions through the
// control socket, each an entry of the access list too. Undone by `clear_fill`.
enum class Fill { none, trusted, admitted };

bool fill_set(const Rig& rig, const std::string& socket, Fill fill, int size,
              const std::vector<Device>& devices) {
  if (fill == Fill::trusted)
    return write_household(rig.profile, devices, 0, rig.household, rig.refused_mac,
                           fill_macs(size)) &&
           control(socket, "reload");
  if (fill == Fill::admitted)
    for (const std::string& mac : fill_macs(size))
      if (!control(socket, "allow " + mac + " " + std::to_string(fill_minutes))) return false;
  return true;
}

bool clear_fill(const Rig& rig, const std::string& socket, Fill fill, int size,
                const std::vector<Device>& devices) {
  if (fill == Fill::trusted)
    return write_household(rig.profile, devices, 0, rig.household, rig.refused_mac) &&
           control(socket, "reload");
  if (fill == Fill::admitted)
    for (const std::string& mac : fill_macs(size))
      if (!control(socket, "revoke " + mac)) return false;
  return true;
}

std::string median_p90(const Summary& s) {
  return format_micros(s.median) + " (" + format_micros(s.p90) + ")";
}

// -b nft: the rounds at each size of the set, filled each way in turn; the devices'
// admissions are revoked after each block of rounds, so that the same devices ask again.
int admission_nft(const Rig& rig, const Options& options, const std::vector<Device>& devices,
                  size_t rounds) {
  const std::string socket = options.text("socket");
  const std::vector<int> sizes = options.numbers("sizes", "0");
  constexpr double goal_refused = 1.2, goal_bare = 0.3;
  switch_netns(rig.router);
  if (run_command(std::string("iptables -t mangle -N ") + bare_chain, false) != 0) return 1;
  CheckWindow window(rig.pid, true);
  int in_chain = 0;
  bool stalled = false, met = true;
  long wrong = 0, missing = 0, bare_failed = 0, never_idle = 0;
  std::vector<std::vector<std::string>> rows;
  for (int size : sizes) {
    for (Fill fill : {Fill::none, Fill::trusted, Fill::admitted}) {
      if ((size == 0) != (fill == Fill::none)) continue;
      if (stalled || !fill_chain(rig, &in_chain, size) ||
          !fill_set(rig, socket, fill, size, devices)) {
        stalled = true;
        break;
      }
      Samples s = measure(rig, window, devices, 0, rounds, &stalled);
      for (size_t i = 0; i < rounds; ++i)
        if (!control(socket, "revoke " + devices[i].mac)) stalled = true;
      if (!clear_fill(rig, socket, fill, size, devices)) stalled = true;
      if (stalled) break;
      wrong += s.wrong_answer;
      missing += s.missing;
      bare_failed += s.bare_failed;
      never_idle += s.never_idle;
      Summary a = summarize(s.admit), r = summarize(s.refuse), b = summarize(s.bare);
      double to_refused = r.median > 0 ? a.median / r.median : 0;
      double to_bare = b.median > 0 ? a.median / b.median : 0;
      met = met && to_refused <= goal_refused && to_bare <= goal_bare;
      const std::string what = fill == Fill::none      ? "none"
                               : fill == Fill::trusted ? "trusted devices"
                                                       : "admissions";
      rows.push_back(
          {std::to_string(size), what, median_p90(a), median_p90(r), median_p90(b),
           format_ratio(a.median, r.median) + " (" + verdict_at_most(to_refused, goal_refused) +
               ")",
           format_ratio(a.median, b.median) + " (" + verdict_at_most(to_bare, goal_bare) + ")",
           format_micros(summarize(s.admit_cpu).median) + " / " +
               format_micros(summarize(s.refuse_cpu).median),
           std::to_string(a.count)});
      const std::string label = "Admission latency (`-b nft`, " + std::to_string(size) +
                                " other elements" + (size ? ": " + what : "") + "): request → 302";
      summary_line(label + " against the same daemon's 503, medians",
                   format_micros(a.median) + " vs " + format_micros(r.median) + " = " +
                       format_ratio(a.median, r.median),
                   "≤ 1.20×", verdict_at_most(to_refused, goal_refused));
      summary_line(label + " against one bare `iptables -A` in a chain of " + std::to_string(size) +
                       " rules, medians",
                   format_micros(a.median) + " vs " + format_micros(b.median) + " = " +
                       format_ratio(a.median, b.median),
                   "≤ 0.30×", verdict_at_most(to_bare, goal_bare));
    }
  }
  switch_netns(rig.router);
  run_command(std::string("iptables -t mangle -F ") + bare_chain, true);
  run_command(std::string("iptables -t mangle -X ") + bare_chain, true);
  table_header({"other elements in the set (rules in the bare chain)", "they are",
                "request → 302, element in place", "request → 503, same daemon",
                "one bare `iptables -A`", "302 / 503 (goal ≤ 1.20×)",
                "302 / `iptables -A` (goal ≤ 0.30×)", "daemon's run time: 302 / 503", "rounds"});
  for (const std::vector<std::string>& row : rows) table_row(row);
  printf(
      "\nMedians (p90). Trusted devices are elements without an entry in the access list (a "
      "reload of a file that lists them); admissions are manual ones of %d minutes made through "
      "the control socket, each an entry of the access list as well as an element. The bare "
      "chain holds as many device rules (one restore). Neither is timed. Wrong answers: %ld; "
      "elements missing after the 302: %ld; bare commands that failed: %ld; times the daemon did "
      "not come back to waiting within 5 s: %ld; waits for a check of the table to pass: %ld.\n",
      fill_minutes, wrong, missing, bare_failed, never_idle, window.waits());
  if (stalled || wrong || missing || bare_failed || never_idle) return 1;
  return met ? 0 : 3;
}

}  // namespace

int bench_admission(const Options& options) {
  const std::vector<Device> devices = read_devices(options.text("devices"));
  const size_t rounds = static_cast<size_t>(options.number("rounds", 60));
  Rig rig;
  rig.outside = options.text("outside", "198.51.100.2");
  rig.refused_ip = options.text("refused-ip");  // a device with a profile but no block now
  rig.refused_mac = options.text("refused-mac");
  rig.refused_dev = options.text("refused-dev");  // its interface, when it has its own
  rig.profile = options.text("profile");          // rewritten for every round when given
  rig.household = static_cast<size_t>(options.number("household", 10));
  rig.pid = options.number("pid", 0);
  rig.nft = options.text("firewall", "iptables") == "nft";
  rig.router = open_netns(options.text("router"));
  rig.client = open_netns(options.text("client"));
  if (rig.router < 0 || rig.client < 0 || devices.size() < rounds || rig.pid <= 0) {
    fprintf(stderr, "need both namespaces, --pid and %zu devices (have %zu)\n", rounds,
            devices.size());
    return 1;
  }
  if (rig.nft) {
    int status = admission_nft(rig, options, devices, rounds);
    close(rig.router);
    close(rig.client);
    return status;
  }
  // The daemon controls IPv6 when it has built the IPv6 layer: each admission then ends with
  // the device's ip6tables rule, run after the 302 has left.
  switch_netns(rig.router);
  rig.ipv6 = run_measured("ip6tables -t mangle -S QEL").status == 0;
  CheckWindow window(rig.pid, false);
  bool stalled = false;
  Samples s = measure(rig, window, devices, 0, rounds, &stalled);
  if (stalled) {
    fprintf(stderr, "the daemon did not come back to waiting within 5 s\n");
    return 1;
  }
  Summary b = summarize(s.bare), a = summarize(s.admit), r = summarize(s.refuse);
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
      "\nAdmission / bare command, medians: %s (goal ≤ 1.10×: %s); admission / the same daemon's "
      "503: %s. The daemon's own run time per 302 / per 503 (medians, its commands' not "
      "included): %s / %s. Wrong answers: %ld; IPv4 rules missing after the 302: %ld; IPv6 "
      "rules missing after it: %s; bare commands that failed: %ld; times the daemon did not come "
      "back to waiting within 5 s: %ld; waits for a layout check to pass: %ld.\n",
      format_ratio(a.median, b.median).c_str(), verdict_at_most(ratio, goal).c_str(),
      format_ratio(a.median, r.median).c_str(),
      format_micros(summarize(s.admit_cpu).median).c_str(),
      format_micros(summarize(s.refuse_cpu).median).c_str(), s.wrong_answer, s.missing,
      rig.ipv6 ? std::to_string(s.missing6).c_str() : "– (IPv6 not controlled)", s.bare_failed,
      s.never_idle, window.waits());
  summary_line("Admission latency (" + options.text("backend", "iptables") +
                   "): request → 302 against one bare `iptables -A`, medians",
               format_micros(a.median) + " vs " + format_micros(b.median) + " = " +
                   format_ratio(a.median, b.median),
               "≤ 1.10×", verdict_at_most(ratio, goal));
  close(rig.router);
  close(rig.client);
  if (s.wrong_answer || s.missing || s.missing6 || s.bare_failed || s.never_idle) return 1;
  return ratio <= goal ? 0 : 3;
}
