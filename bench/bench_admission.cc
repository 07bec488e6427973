// Admission latency: a device's web request through the redirect until the 302, with its mark
// rule in place, against one bare `iptables -A` of the same rule in the router's namespace.
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "bench.h"

namespace {

// A household of `size` profiles around device `i`, all admitted all day, plus the refused one.
// The daemon reads the file afresh for every request, so each round gets its own.
bool write_household(const std::string& path, const std::vector<Device>& devices, size_t i,
                     size_t size, const std::string& refused_mac) {
  const std::string all_day = "[[-1, 50]]";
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

std::string mark_rule(const char* op, const std::string& mac) {
  return std::string("iptables -t mangle ") + op + " QEL -m mac --mac-source " + mac +
         " -j MARK --set-mark 0x0";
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
  const int router = open_netns(options.text("router"));
  const int client = open_netns(options.text("client"));
  if (router < 0 || client < 0 || devices.size() < rounds) {
    fprintf(stderr, "need both namespaces and %zu devices (have %zu)\n", rounds, devices.size());
    return 1;
  }
  const std::string request = browser_request(true);
  const std::string location = "http://www.example.test:80/news/index.html?page=2";
  std::vector<double> bare, admit, refuse;
  long wrong_answer = 0, rule_missing = 0, bare_failed = 0;
  for (size_t i = 0; i < rounds; ++i) {
    const Device& d = devices[i];
    if (!profile.empty() && !write_household(profile, devices, i, household, refused_mac)) return 1;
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
    if (!refused_ip.empty()) {
      // The same portal work without the rule: a device that is refused.
      switch_netns(client);
      Exchange x = http_exchange({outside, 80, "", refused_ip}, request, 5000, false);
      if (x.ok && x.status == 503) refuse.push_back(x.micros);
    }
  }
  Summary b = summarize(bare), a = summarize(admit), r = summarize(refuse);
  double ratio = b.median > 0 ? a.median / b.median : 0;
  table_header({"", "median", "p90", "p99", "max", "samples"});
  table_row({"bare `iptables -A` of the mark rule", format_micros(b.median), format_micros(b.p90),
             format_micros(b.p99), format_micros(b.max), std::to_string(b.count)});
  table_row({"request → 302, rule in place", format_micros(a.median), format_micros(a.p90),
             format_micros(a.p99), format_micros(a.max), std::to_string(a.count)});
  if (r.count)
    table_row({"request → 503 (same path, no rule)", format_micros(r.median), format_micros(r.p90),
               format_micros(r.p99), format_micros(r.max), std::to_string(r.count)});
  printf(
      "\nAdmission / bare command, medians: %s (goal ≤ 1.20×: %s). Wrong answers: %ld; rules "
      "missing after the 302: %ld; bare commands that failed: %ld.\n",
      format_ratio(a.median, b.median).c_str(), verdict_at_most(ratio, 1.2).c_str(), wrong_answer,
      rule_missing, bare_failed);
  summary_line("Admission latency (" + options.text("backend", "iptables") +
                   "): request → 302 against one bare `iptables -A`, medians",
               format_micros(a.median) + " vs " + format_micros(b.median) + " = " +
                   format_ratio(a.median, b.median),
               "≤ 1.20×", verdict_at_most(ratio, 1.2));
  close(router);
  close(client);
  if (wrong_answer || rule_missing || bare_failed) return 1;
  return ratio <= 1.2 ? 0 : 3;
}
