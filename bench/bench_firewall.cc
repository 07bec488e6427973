// SPDX-License-Identifier: GPL-2.0-or-later
// Firewall work of the daemon against the same iptables runs made bare: the chain build, the
// teardown, and a sweep that expires many admissions at once, in both families when ip6tables
// works, as in the daemon. Runs inside the router namespace; which iptables backend is used is
// decided by PATH.
#include <unistd.h>

#include <cstring>
#include <functional>
#include <thread>

#include "base/settings.h"
#include "bench.h"
#include "firewall/chains.h"
#include "firewall/marks.h"
#include "firewall/nft_table.h"
#include "firewall/runner.h"
#include "netinfo/netinfo.h"
#include "policy/access.h"

namespace {

void run_texts(const std::vector<RuleCommand>& commands) {
  for (const RuleCommand& c : commands)
    run_command(std::string(rule_program(c.family)) + " " + c.text, c.quiet != 0);
}

// What build_chains keeps as the reference of the layout check: one listing per table and family.
std::vector<std::string> reference_listings(bool ipv6) {
  std::vector<std::string> out = {"iptables -t mangle -S", "iptables -t nat -S",
                                  "iptables -t filter -S"};
  if (ipv6) {
    out.push_back("ip6tables -t mangle -S");
    out.push_back("ip6tables -t filter -S");
  }
  return out;
}

double timed(const std::function<void()>& work) {
  BenchClock::time_point start = BenchClock::now();
  work();
  return micros_since(start);
}

std::string mark_rule(const char* program, const char* op, const std::string& mac) {
  return std::string(program) + " -t mangle " + op + " QEL -m mac --mac-source " + mac +
         " -j MARK --set-mark 0x20000000/0x30000000";
}

// Counts the device rules in mangle QEL of one family.
int device_rules(const char* program) {
  FILE* p = popen((std::string(program) + " -t mangle -S QEL 2>/dev/null").c_str(), "r");
  if (!p) return -1;
  int count = 0;
  char line[512];
  while (fgets(line, sizeof line, p)) count += strstr(line, "--mac-source") != nullptr;
  pclose(p);
  return count;
}

// Each round runs both sides back to back, so the ratio of a round's pair is free of the drift
// between rounds; the goal is judged on the median of those ratios.
double paired_ratio(const std::vector<double>& subject, const std::vector<double>& baseline) {
  std::vector<double> ratios;
  for (size_t i = 0; i < subject.size() && i < baseline.size(); ++i) {
    if (baseline[i] > 0) ratios.push_back(subject[i] / baseline[i]);
  }
  return summarize(ratios).median;
}

void row(const std::string& what, const std::string& baseline_what,
         const std::vector<double>& subject, const std::vector<double>& baseline, double goal,
         bool* met, const std::string& backend) {
  Summary s = summarize(subject), b = summarize(baseline);
  double ratio = paired_ratio(subject, baseline);
  *met = *met && ratio <= goal;
  summary_line(
      what + " (" + backend + ") against " + baseline_what +
          ", median of the paired rounds' ratios",
      format_micros(s.median) + " vs " + format_micros(b.median) + ": " + format_ratio(ratio, 1),
      "≤ " + format_ratio(goal, 1), verdict_at_most(ratio, goal));
  table_row({what, format_micros(s.median), format_micros(s.p90), baseline_what,
             format_micros(b.median), format_micros(b.p90), format_ratio(s.median, b.median),
             format_ratio(ratio, 1),
             "≤ " + format_ratio(goal, 1) + ": " + verdict_at_most(ratio, goal),
             std::to_string(s.count)});
}

// ---- sweeps at a boundary: many admissions that end together, as the loop sweeps them

// Admissions end this soon after they were placed: time-limited elements get a second at
// least, whatever is left of their admission (placing 10,000 takes a good part of a second),
// and the sweep comes once the kernel has ended them.
constexpr int sweep_lead_s = 4;
// Past the end: the kernel's timers tick every 4 ms, the calendar second is whole.
constexpr auto past_the_end = std::chrono::milliseconds(150);
// How many times as long again the sweep waits for the kernel to end a large batch.
constexpr int kernel_end_polls = 20;

// `count` admissions of devices from `prefix`, listed with `expires`, placed in one batch.
void admit_many(int prefix, int count, time_t expires) {
  std::vector<MarkChange> changes;
  for (int i = 0; i < count; ++i) {
    const std::string mac = device_mac(prefix, i);
    access_list_add(mac, expires);
    changes.push_back({"-A", mac, 0});
  }
  change_device_marks(changes);
}

// What is left of the devices in the kernel: elements with -b nft, else device rules in every
// family.
long left_in_kernel(bool nft, const std::vector<const char*>& programs) {
  if (nft) {
    std::optional<NftTableState> state = nft_read_table();
    return state && state->present ? static_cast<long>(state->elements.size()) : -1;
  }
  long left = 0;
  for (const char* program : programs) left += device_rules(program);
  return left;
}

struct SweepTimes {
  std::vector<double> loop, whole;
  long left = 0;
};

// One round: the admissions placed, their end awaited (or, with `still_in_kernel`, their list
// entries moved into the past while the elements run on), then the sweep as the loop runs it,
// its commands queued: the time it holds the loop, and until its firewall work has ended.
void sweep_round(int count, bool nft, bool still_in_kernel,
                 const std::vector<const char*>& programs, SweepTimes* t) {
  const time_t now = time(nullptr);
  const time_t expires = still_in_kernel ? now + 3600 : now + sweep_lead_s;
  admit_many(0x5d, count, expires);
  if (still_in_kernel) {
    for (int i = 0; i < count; ++i)
      access_list.edit(device_mac(0x5d, i), [&](AccessEntry& e) { e.expires = now - 1; });
  } else {
    while (time(nullptr) < expires) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(past_the_end);
    // The timeouts of one large batch run from its commit, some tenths of a second after the
    // moment they were reckoned from: the sweep comes when the kernel has ended them all.
    for (int k = 0; nft && k < kernel_end_polls && left_in_kernel(nft, programs) > 0; ++k)
      std::this_thread::sleep_for(past_the_end);
  }
  {
    QueueCommands queued;
    BenchClock::time_point start = BenchClock::now();
    sweep_expired(time(nullptr));
    // The loop's longest hold: the sweep's call, or one of the slices it left for later turns.
    double longest = micros_since(start);
    while (sweep_continues() || mark_changes_wait()) {
      BenchClock::time_point slice = BenchClock::now();
      continue_sweep();
      run_later_mark_changes();
      longest = std::max(longest, micros_since(slice));
    }
    t->loop.push_back(longest);
    settle_queued_commands();
    t->whole.push_back(micros_since(start));
  }
  const long in_kernel = left_in_kernel(nft, programs);
  if (access_list.size() || placed_marks().size() || in_kernel)
    fprintf(stderr, "left after a sweep of %d: %zu entries, %zu records, %ld in the kernel\n",
            count, access_list.size(), placed_marks().size(), in_kernel);
  t->left += static_cast<long>(access_list.size() + placed_marks().size()) + in_kernel;
}

int sweeps_part(const Options& options) {
  const std::vector<int> sizes = options.numbers("sizes", "1000,10000");
  const long rounds = std::max(1L, options.number("rounds", 3));
  const std::string backend = options.text("backend", "nft");
  const bool nft = backend == "native";
  settings.backend = nft ? FirewallBackend::nft : FirewallBackend::iptables;
  std::optional<std::string> subnet = interface_subnet(settings.internal_if->c_str());
  if (!subnet) return 1;
  probe_ipv6();
  use_admission_expiry([](const std::string& mac) -> std::optional<time_t> {
    const AccessEntry* entry = access_list_find(mac);
    if (!entry) return std::nullopt;
    return entry->expires;
  });
  std::vector<const char*> programs = {"iptables"};
  if (ipv6_controlled() && !nft) programs.push_back("ip6tables");
  build_chains();
  const std::string label = nft ? "`-b nft`" : "`-b iptables` (" + backend + ")";
  table_header({label + ": admissions ending together", "the sweep holds the loop",
                "until its firewall work has ended", "rounds"});
  long left = 0;
  for (int size : sizes) {
    for (bool still : {false, true}) {
      if (still && !nft) continue;
      SweepTimes t;
      for (long r = 0; r < rounds; ++r) sweep_round(size, nft, still, programs, &t);
      left += t.left;
      const Summary loop = summarize(t.loop), whole = summarize(t.whole);
      table_row({std::to_string(size) +
                     (still ? ", their elements still in the kernel (deleted by the sweep)"
                      : nft ? ", their elements ended by their timeouts"
                            : ""),
                 format_micros(loop.median) + " (max " + format_micros(loop.max) + ")",
                 format_micros(whole.median) + " (max " + format_micros(whole.max) + ")",
                 std::to_string(loop.count)});
      if (!still)
        summary_item_line(
            4,
            "Sweep of " + std::to_string(size) + " admissions at a boundary (" + label +
                "), in-process: how long it holds the loop / until its "
                "firewall work has ended, medians",
            format_micros(loop.median) + " / " + format_micros(whole.median), "–", "–");
    }
  }
  teardown_chains();
  printf("\n%s. Entries, records, rules or elements left behind after the sweeps: %ld.\n",
         nft                   ? "One inet table for both families"
         : programs.size() > 1 ? "Both families (iptables and ip6tables)"
                               : "IPv4 only (ip6tables does not work here)",
         left);
  return left == 0 ? 0 : 1;
}

}  // namespace

void configure_router_settings(const Options& options) {
  settings.internal_if = options.text("lan", "lan0");
  settings.external_if = options.text("wan", "wan0");
  settings.portal_port = static_cast<int>(options.number("port", 2480));
  settings.reset_ticks = -1;
  settings.thread_mode = 0;
  settings.verbosity = 0;
}

std::string device_mac(int prefix, int i) {
  char mac[18];
  snprintf(mac, sizeof mac, "02:%02x:00:00:%02x:%02x", prefix & 0xff, (i >> 8) & 0xff, i & 0xff);
  return mac;
}

int bench_firewall(const Options& options) {
  configure_router_settings(options);
  if (options.text("part") == "sweeps") return sweeps_part(options);
  const long rounds = options.number("rounds", 10);
  const long sweep_rounds = options.number("sweep-rounds", 4);
  const int sweep_size = static_cast<int>(options.number("sweep", 100));
  const std::string backend = options.text("backend", "iptables");

  std::optional<std::string> subnet = interface_subnet(settings.internal_if->c_str());
  if (!subnet) return 1;
  // As the daemon's start-up probe decides: the IPv6 layer beside the IPv4 one.
  const bool ipv6 = run_measured("ip6tables -t filter -n -L FORWARD").status == 0;
  set_ipv6_controlled(ipv6, "ip6tables does not work here");
  const LayoutSpec spec = layout_spec(settings, subnet);
  std::vector<RuleCommand> build = chain_build_commands(spec);
  std::vector<RuleCommand> teardown = chain_teardown_commands();
  if (ipv6) {
    for (RuleCommand& c : ipv6_build_commands(spec)) build.push_back(c);
    for (RuleCommand& c : ipv6_teardown_commands()) teardown.push_back(c);
  }
  const std::vector<std::string> listings = reference_listings(ipv6);
  std::vector<const char*> programs = {"iptables"};
  if (ipv6) programs.push_back("ip6tables");

  std::vector<double> build_daemon, build_bare, teardown_daemon, teardown_bare;
  run_texts(teardown);
  for (long r = 0; r < rounds; ++r) {
    // Each side starts from a host without the chains and ends there again.
    auto bare = [&] {
      build_bare.push_back(timed([&] {
        run_texts(build);
        for (const std::string& l : listings) run_measured(l);
      }));
      teardown_bare.push_back(timed([&] { run_texts(teardown); }));
    };
    auto daemon = [&] {
      build_daemon.push_back(timed(build_chains));
      teardown_daemon.push_back(timed(teardown_chains));
    };
    if (r % 2) {
      bare();
      daemon();
    } else {
      daemon();
      bare();
    }
  }

  std::vector<double> sweep_daemon, sweep_bare;
  long left_behind = 0;
  build_chains();
  for (long r = 0; r < sweep_rounds; ++r) {
    auto fill = [&] {
      for (int i = 0; i < sweep_size; ++i)
        for (const char* program : programs)
          run_command(mark_rule(program, "-A", device_mac(0x5e, i)), false);
    };
    auto rules_left = [&] {
      long left = 0;
      for (const char* program : programs) left += device_rules(program);
      return left;
    };
    auto daemon = [&] {
      // Placed through the daemon, as admissions would: it deletes only the rules it knows of.
      for (int i = 0; i < sweep_size; ++i) {
        set_device_mark("-A", device_mac(0x5e, i).c_str(), 0);
        access_list_add(device_mac(0x5e, i), 1);  // long expired
      }
      // The whole of its firewall work: the sweep queues it, the loop lets it run.
      sweep_daemon.push_back(timed([] {
        sweep_expired(time(nullptr));
        finish_queued_commands();
      }));
      left_behind += static_cast<long>(access_list.size()) + rules_left();
    };
    auto bare = [&] {
      fill();
      sweep_bare.push_back(timed([&] {
        for (int i = 0; i < sweep_size; ++i)
          for (const char* program : programs)
            run_command(mark_rule(program, "-D", device_mac(0x5e, i)), false);
      }));
      left_behind += rules_left();
    };
    if (r % 2) {
      bare();
      daemon();
    } else {
      daemon();
      bare();
    }
  }
  teardown_chains();

  bool met = true;
  table_header({"backend: " + backend, "median", "p90", "baseline", "median", "p90",
                "ratio of medians", "median of paired ratios", "goal", "rounds"});
  row("`build_chains`",
      std::to_string(build.size()) + " bare runs and " + std::to_string(listings.size()) +
          " listings",
      build_daemon, build_bare, 1.1, &met, backend);
  row("`teardown_chains`", std::to_string(teardown.size()) + " bare runs", teardown_daemon,
      teardown_bare, 1.1, &met, backend);
  const int deletions = sweep_size * static_cast<int>(programs.size());
  row("sweep expiring " + std::to_string(sweep_size), std::to_string(deletions) + " bare deletions",
      sweep_daemon, sweep_bare, 1.1, &met, backend);
  Summary sweep = summarize(sweep_daemon);
  printf(
      "\n%s. One mark-rule deletion costs %s on this backend; a sweep of %d (%d deletions) takes "
      "%s of firewall work (median), queued: its caller only hands it over. Entries or rules "
      "left behind after the sweeps: %ld.\n",
      ipv6 ? "Both families (iptables and ip6tables)" : "IPv4 only (ip6tables does not work here)",
      format_micros(sweep.median / deletions).c_str(), sweep_size, deletions,
      format_micros(sweep.median).c_str(), left_behind);
  summary_line("Sweep of " + std::to_string(sweep_size) + " in-process (" + backend +
                   "): how long it holds its caller",
               format_micros(sweep.median), "–", "–");
  if (left_behind) return 1;
  return met ? 0 : 3;
}
