// SPDX-License-Identifier: GPL-2.0-or-later
// qeld_bench: the benchmarks of scripts/bench. Each sub-command measures the daemon (or its
// code) side by side with a baseline in the same run and prints Markdown for the report.
#include <cstring>

#include "bench.h"

namespace {

// Picks a benchmark by the first command-line argument from a table of names, functions and
// descriptions. main compares the names in table order and passes the remaining arguments to the
// matching function as Options. That function's result becomes the exit status. With no argument
// or an unknown one, the same table is printed as help.
struct Command {
  const char* name;
  int (*run)(const Options&);
  const char* what;
};

// A row here makes a command both callable and listed in the help. Names must differ, as the first
// match wins.
const Command commands[] = {
    {"reader", bench_reader, "request reader: byte-wise baseline against the daemon's reader"},
    {"portal", bench_portal, "portal throughput and latency against a second server"},
    {"load", bench_load, "plain load on one server, summary as key=value"},
    {"cpu", bench_cpu, "processor time per refused request against a second server's"},
    {"fetch", bench_fetch, "prints the body of one answer (the 503 text, for the second server)"},
    {"wait", bench_wait, "a device's request while many connections are held open"},
    {"idle", bench_idle, "the idle daemon's processor time and processes per hour"},
    {"watch", bench_watch, "idle cost of watching the layout, and a foreign change to whole again"},
    {"check", bench_check, "the layout check at 100 to 10,000 device rules against a bare save"},
    {"admission", bench_admission, "request-to-302 against one bare iptables -A"},
    {"firewall", bench_firewall, "chain build, teardown and sweep against bare iptables runs"},
    {"bare", bench_bare, "a hold row's rule work as bare commands, one by one and in one restore"},
    {"growth", bench_growth, "profile lookup and access list at growing sizes"},
    {"neighbours", bench_neighbours, "neighbour lookup at 100 and 1,000 entries: file vs netlink"},
    {"startup", bench_startup, "start-up to listening against the bare build runs and listings"},
    {"warm", bench_warm, "one connection attempt from every device, so ARP has run both ways"},
    {"profiles", bench_profiles, "writes a profile file of --count devices, --last-mac last"},
    {"hold", bench_hold, "admit devices, then probe the portal across one event of rule work"},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2) {
    for (const Command& c : commands) {
      // For "qeld_bench wait --pid 7", argc is 4 and Options gets the two arguments from --pid on.
      if (strcmp(argv[1], c.name) == 0) return c.run(Options(argc - 2, argv + 2));
    }
  }
  fprintf(stderr, "usage: qeld_bench <command> [--option value]...\n");
  // The name column is ten wide, which "neighbours" fills exactly.
  for (const Command& c : commands) fprintf(stderr, "  %-10s %s\n", c.name, c.what);
  // Differs from the 1 and 3 that bench_wait returns for a failed run and a missed goal.
  return 2;
}
