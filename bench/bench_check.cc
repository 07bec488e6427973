// SPDX-License-Identifier: GPL-2.0-or-later
// The layout check at growing numbers of device mark rules, with one backend: what the daemon
// does in-process with the listings (parse and compare), the whole check with its listing
// processes, and a bare `iptables-save` (and `ip6tables-save`) of the same tables as the
// baseline that any check reading the kernel pays. `--part idle` instead runs the daemon's
// watch (notices or digests, and the safety net) for one interval of the safety net with
// `--size` rules in place and gives its processor time per hour. Runs inside the router
// namespace; PATH decides the backend.
#include <poll.h>
#include <sys/resource.h>
#include <time.h>

#include <sstream>

#include "base/settings.h"
#include "bench.h"
#include "daemon/firewall_watch.h"
#include "daemon/ticker.h"
#include "firewall/chains.h"
#include "firewall/marks.h"
#include "firewall/watch.h"
#include "netinfo/netinfo.h"
#include "policy/access.h"

namespace {

// The idle window: the loop runs until this much has passed and the safety net's check (the
// daemon's is due a minute after the watch starts) has run, and never longer than the limit.
constexpr double idle_limit_extra_us = 30e6;

double rusage_micros(int who) {
  rusage u{};
  getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

double thread_cpu_micros() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

std::vector<long> parse_sizes(const std::string& text) {
  std::vector<long> out;
  std::istringstream in(text);
  for (std::string word; std::getline(in, word, ',');)
    if (!word.empty()) out.push_back(std::strtol(word.c_str(), nullptr, 10));
  return out;
}

std::string percent(double share) {
  char text[32];
  snprintf(text, sizeof text, "%.3f %%", share * 100);
  return text;
}

std::string thousands(long n) {
  std::string s = std::to_string(n);
  for (int at = static_cast<int>(s.size()) - 3; at > 0; at -= 3) s.insert(at, ",");
  return s;
}

struct Families {
  std::vector<Family> list;
  std::vector<const char*> tables(Family f) const {
    if (f == Family::ipv6) return {"mangle", "filter"};
    return {"mangle", "nat", "filter"};
  }
};

// The layout with `size` device rules in each family, put in place as the daemon does: the
// chains, then the marks in one restore per family. False when it is not whole afterwards.
bool build_with_marks(long size) {
  build_chains();
  std::vector<std::string> macs;
  for (long i = 0; i < size; ++i) macs.push_back(device_mac(0x5c, static_cast<int>(i)));
  // Half trusted, half admitted for a time, as a household's mix; the rules differ only in
  // their bits when a filtering port is set.
  std::vector<std::string> trusted(macs.begin(), macs.begin() + size / 2),
      timed(macs.begin() + size / 2, macs.end());
  set_device_marks("-A", trusted, 1);
  set_device_marks("-A", timed, 0);
  std::optional<std::string> damage = find_layout_damage();
  if (damage)
    fprintf(stderr, "the layout with %ld rules is not whole: %s\n", size, damage->c_str());
  return !damage;
}

void tear_down() {
  teardown_chains();
  forget_marks();
}

// One listing per table and family, as the check reads them.
struct Listings {
  std::vector<std::pair<std::string, std::string>> of[2];  // table, text
  size_t bytes = 0, lines = 0;
};

bool capture_listings(const Families& families, Listings* out) {
  for (Family f : families.list) {
    for (const char* table : families.tables(f)) {
      std::string command = std::string(rule_program(f)) + " -t " + table + " -S";
      std::string text;
      if (capture_output(command.c_str(), &text) != 0) return false;
      out->bytes += text.size();
      for (char c : text) out->lines += c == '\n';
      out->of[f == Family::ipv6 ? 1 : 0].push_back({table, std::move(text)});
    }
  }
  return true;
}

// The check's in-process part on listings already read: parse every table, then compare with
// the reference and the placed marks; the reference is parsed once beforehand, as the build
// keeps it. False when a difference was found (the benchmark's layout is whole).
struct InProcess {
  SavedLayout built[2];
};

InProcess reference_of(const Families& families, const Listings& listings) {
  InProcess ref;
  for (Family f : families.list) {
    SavedLayout& b = ref.built[f == Family::ipv6 ? 1 : 0];
    for (const auto& [table, text] : listings.of[f == Family::ipv6 ? 1 : 0])
      parse_table_rules(table, text, f, settings.mark_mask, &b);
    b.marks.clear();
    b.first_forward = refusing_jump(f);
  }
  return ref;
}

bool compare_in_process(const Families& families, const Listings& listings, const InProcess& ref) {
  std::vector<PlacedMark> placed = placed_marks();
  bool whole = true;
  for (Family f : families.list) {
    SavedLayout now;
    for (const auto& [table, text] : listings.of[f == Family::ipv6 ? 1 : 0])
      parse_table_rules(table, text, f, settings.mark_mask, &now);
    std::vector<PlacedMark> mine;
    for (const PlacedMark& m : placed)
      if (m.family == f) mine.push_back(m);
    if (layout_difference(ref.built[f == Family::ipv6 ? 1 : 0], now, mine)) whole = false;
  }
  return whole;
}

std::vector<std::string> bare_saves(const Families& families) {
  std::vector<std::string> out;
  for (Family f : families.list)
    out.push_back(std::string(f == Family::ipv6 ? "ip6tables" : "iptables") + "-save");
  return out;
}

int run_cost(const Options& options, const std::string& backend, const Families& families) {
  const std::vector<long> sizes = parse_sizes(options.text("sizes", "100,1000,10000"));
  const int rounds = static_cast<int>(options.number("rounds", 10));
  bool ok = true;
  printf(
      "Backend %s, %s; the device rules in each family, half trusted, half admitted for a "
      "time; %d rounds per size, the sides alternating:\n\n",
      backend.c_str(), families.list.size() > 1 ? "IPv4 and IPv6" : "IPv4 only", rounds);
  table_header({"device rules", "listed lines", "in-process: parse and compare (median, p90)",
                "whole check: wall (median, p90)", "whole check: processor time with its listings",
                "baseline: bare save(s), wall", "baseline: processor time",
                "whole check / bare save (wall)", "in-process share of the check"});
  for (long size : sizes) {
    if (!build_with_marks(size)) {
      ok = false;
      tear_down();
      continue;
    }
    Listings listings;
    if (!capture_listings(families, &listings)) {
      fprintf(stderr, "a listing failed\n");
      ok = false;
      tear_down();
      continue;
    }
    const InProcess ref = reference_of(families, listings);
    const std::vector<std::string> saves = bare_saves(families);
    std::vector<double> inproc, whole_wall, whole_cpu, save_wall, save_cpu;
    for (int r = 0; r < rounds; ++r) {
      auto whole = [&] {
        const double self = rusage_micros(RUSAGE_SELF), kids = rusage_micros(RUSAGE_CHILDREN);
        const BenchClock::time_point t = BenchClock::now();
        if (find_layout_damage()) ok = false;
        whole_wall.push_back(micros_since(t));
        whole_cpu.push_back(rusage_micros(RUSAGE_SELF) - self + rusage_micros(RUSAGE_CHILDREN) -
                            kids);
      };
      auto bare = [&] {
        double w = 0, c = 0;
        for (const std::string& s : saves) {
          RunCost one = run_measured(s);
          if (one.status != 0) ok = false;
          w += one.wall;
          c += one.cpu;
        }
        save_wall.push_back(w);
        save_cpu.push_back(c);
      };
      if (r % 2 == 0) {
        whole();
        bare();
      } else {
        bare();
        whole();
      }
      const double t = thread_cpu_micros();
      if (!compare_in_process(families, listings, ref)) ok = false;
      inproc.push_back(thread_cpu_micros() - t);
    }
    const Summary in = summarize(inproc), ww = summarize(whole_wall), wc = summarize(whole_cpu),
                  sw = summarize(save_wall), sc = summarize(save_cpu);
    table_row({thousands(size), thousands(static_cast<long>(listings.lines)),
               format_micros(in.median) + ", " + format_micros(in.p90),
               format_micros(ww.median) + ", " + format_micros(ww.p90), format_micros(wc.median),
               format_micros(sw.median), format_micros(sc.median),
               format_ratio(ww.median, sw.median), format_ratio(in.median, ww.median)});
    if (size == sizes.back())
      summary_line("Layout check (" + backend + "), " + thousands(size) +
                       " device rules a family: in-process / whole check / bare save, medians",
                   format_micros(in.median) + " / " + format_micros(ww.median) + " / " +
                       format_micros(sw.median) + " = " + format_ratio(ww.median, sw.median),
                   "–", "–");
    tear_down();
  }
  printf("\n");
  if (!ok) fprintf(stderr, "a check saw damage, or a step failed\n");
  return ok ? 0 : 1;
}

int checks_run = 0;
bool counted_check() {
  ++checks_run;
  return heal_firewall_if_damaged();
}

// The daemon's loop, reduced to the watch: wait for its descriptor or its next time, then run
// what is due (its polls, a check after a change, the safety net).
int run_idle(const Options& options, const std::string& backend) {
  const long size = options.number("size", 100);
  const double seconds = static_cast<double>(options.number("seconds", 60));
  if (!build_with_marks(size)) {
    tear_down();
    return 1;
  }
  // The window starts after the watch's own start-up (the backend's probe, the subscription or
  // the first digests), which the daemon pays once.
  watch_firewall(counted_check);
  const double self = rusage_micros(RUSAGE_SELF), kids = rusage_micros(RUSAGE_CHILDREN);
  const BenchClock::time_point start = BenchClock::now();
  while (micros_since(start) < seconds * 1e6 + idle_limit_extra_us) {
    if (micros_since(start) >= seconds * 1e6 && checks_run > 0) break;
    Clock::time_point now = Clock::now();
    int wait = shorter_wait(firewall_watch_timeout(now), next_job_timeout(now));
    wait = shorter_wait(wait, 1000);
    pollfd p{firewall_watch_fd(), POLLIN, 0};
    if (poll(&p, p.fd >= 0 ? 1 : 0, wait) > 0) on_firewall_watch_readable(Clock::now());
    run_due_jobs(Clock::now());
    run_firewall_watch(Clock::now());
  }
  const double window = micros_since(start);
  const double own = rusage_micros(RUSAGE_SELF) - self;
  const double children = rusage_micros(RUSAGE_CHILDREN) - kids;
  const double hour = 3600e6 / window;
  printf("| %s | %s | %.1f s | %d | %s | %s | %s | %s |\n", backend.c_str(),
         thousands(size).c_str(), window / 1e6, checks_run, format_micros(own * hour).c_str(),
         format_micros(children * hour).c_str(), format_micros((own + children) * hour).c_str(),
         percent((own + children) / window).c_str());
  if (options.number("summary", 1) != 0)
    summary_line("Idle watch (" + backend + "), " + thousands(size) +
                     " device rules a family: processor time per hour, share of one processor",
                 format_micros((own + children) * hour) + ", " + percent((own + children) / window),
                 "–", "–");
  tear_down();
  return 0;
}

}  // namespace

int bench_check(const Options& options) {
  configure_router_settings(options);
  const std::string backend = options.text("backend", "nft");
  std::optional<std::string> subnet = interface_subnet(settings.internal_if->c_str());
  if (!subnet) return 1;
  Families families;
  families.list.push_back(Family::ipv4);
  // As the daemon's start-up probe decides: the IPv6 layer beside the IPv4 one.
  const bool ipv6 = run_measured("ip6tables -t filter -n -L FORWARD").status == 0;
  set_ipv6_controlled(ipv6, "ip6tables does not work here");
  if (ipv6) families.list.push_back(Family::ipv6);
  if (options.text("part", "cost") == "idle") return run_idle(options, backend);
  return run_cost(options, backend, families);
}
