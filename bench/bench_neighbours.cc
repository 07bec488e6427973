// SPDX-License-Identifier: GPL-2.0-or-later
// The neighbour lookup of every decided request at growing table sizes: the table file
// (/proc/net/arp, read and parsed per lookup) against the single-entry netlink get, side by side
// in a network namespace of the tool's own, which goes with the process.
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "bench.h"
#include "netinfo/netinfo.h"

namespace {

// "A few microseconds" per request at the largest table, read as single digits.
constexpr double lookup_goal_us = 10;
// The whole run stops after this long, whatever the rounds asked for.
constexpr double max_run_seconds = 120;

std::string neighbour_ip(int i) {
  return "10.201." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
}

// Adds the permanent entries [from, to) on lan0 with one run of `ip -batch`.
bool add_neighbours(int from, int to) {
  char path[] = "/tmp/qeld-bench-neigh.XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return false;
  close(fd);
  {
    std::ofstream batch(path);
    for (int i = from; i < to; ++i)
      batch << "neigh add " << neighbour_ip(i) << " lladdr " << device_mac(0xd0, i)
            << " dev lan0 nud permanent\n";
  }
  bool ok = run_program({"ip", "-batch", path}, false) == 0;
  unlink(path);
  return ok;
}

}  // namespace

int bench_neighbours(const Options& options) {
  const long rounds = options.number("rounds", 10);
  const long per_round = options.number("per-round", 1000);
  if (unshare(CLONE_NEWNET) != 0) {
    fprintf(stderr, "unshare(CLONE_NEWNET): %s (needs root)\n", strerror(errno));
    return 1;
  }
  if (run_command("ip link set lo up", false) != 0 ||
      run_command("ip link add lan0 type veth peer name lan1", false) != 0 ||
      run_command("ip addr add 10.201.0.254/16 dev lan0", false) != 0 ||
      run_command("ip link set lan0 up", false) != 0) {
    fprintf(stderr, "cannot make the namespace's LAN\n");
    return 1;
  }

  printf(
      "Permanent entries on lan0 of a private namespace; every lookup asks for another entry, "
      "in table order, so the file reader's scan averages half the table. %ld alternating "
      "rounds of %ld lookups per reader and size.\n\n",
      rounds, per_round);
  table_header({"neighbours", "reader", "median", "p99", "netlink / file, medians"});
  const BenchClock::time_point start = BenchClock::now();
  const char* names[2] = {"`/proc/net/arp` (file, baseline)", "netlink get (daemon)"};
  long wrong = 0;
  int present = 0;
  double largest_median = 0;
  for (int size : {100, 1000}) {
    if (!add_neighbours(present, size)) {
      fprintf(stderr, "ip -batch failed\n");
      return 1;
    }
    present = size;
    std::vector<double> micros[2];
    long next = 0;
    for (long r = 0; r < rounds && micros_since(start) < max_run_seconds * 1e6; ++r) {
      for (int which : {int(r % 2), int(1 - r % 2)}) {
        for (long i = 0; i < per_round; ++i, ++next) {
          const int n = static_cast<int>(next % size);
          const std::string ip = neighbour_ip(n);
          BenchClock::time_point t = BenchClock::now();
          std::optional<std::string> mac =
              which == 0 ? arp_lookup_mac_in("/proc/net/arp", ip.c_str(), "lan0")
                         : arp_lookup_mac(ip.c_str(), "lan0");
          micros[which].push_back(micros_since(t));
          if (mac != device_mac(0xd0, n)) ++wrong;
        }
      }
    }
    Summary s[2] = {summarize(micros[0]), summarize(micros[1])};
    for (int w = 0; w < 2; ++w)
      table_row({std::to_string(size), names[w], format_micros(s[w].median),
                 format_micros(s[w].p99), w == 1 ? format_ratio(s[1].median, s[0].median) : ""});
    largest_median = s[1].median;
    if (size == 1000)
      summary_line("Neighbour lookup, 1,000 neighbours: netlink get vs /proc/net/arp, medians",
                   format_micros(s[1].median) + " vs " + format_micros(s[0].median),
                   "≤ " + format_micros(lookup_goal_us),
                   verdict_at_most(s[1].median, lookup_goal_us));
  }
  printf("\nLookups with a wrong or missing answer: %ld.\n", wrong);
  if (wrong != 0) return 1;
  return largest_median <= lookup_goal_us ? 0 : 3;
}
