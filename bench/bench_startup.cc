// SPDX-License-Identifier: GPL-2.0-or-later
// Start-up time: from the exec of qeld until its portal port accepts a connection, against the
// bare runs of the layout's build in both families and the listings kept as its reference,
// which dominate it.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/settings.h"
#include "bench.h"
#include "firewall/chains.h"
#include "netinfo/netinfo.h"
#include "support/socket_pair.h"

namespace {

constexpr double listen_wait_limit_us = 10e6;

void run_texts(const std::vector<RuleCommand>& commands) {
  for (const RuleCommand& c : commands)
    run_command(std::string(rule_program(c.family)) + " " + c.text, c.quiet != 0);
}

void run_listings(bool ipv6) {
  for (const char* table : {"mangle", "nat", "filter"})
    run_measured(std::string("iptables -t ") + table + " -S");
  if (!ipv6) return;
  for (const char* table : {"mangle", "filter"})
    run_measured(std::string("ip6tables -t ") + table + " -S");
}

// Starts qeld in the foreground with a private /run (its pid file goes there); returns its pid.
// The child writes the moment of its exec into `clock_pipe`.
pid_t start_daemon(const std::vector<std::string>& args, int clock_pipe) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  if (unshare(CLONE_NEWNS) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", "/run", "tmpfs", 0, "mode=0755,size=1m") != 0)
    _exit(126);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // What the daemon and its children print in the foreground is not part of the report.
  int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd >= 0) {
    dup2(null_fd, STDOUT_FILENO);
    dup2(null_fd, STDERR_FILENO);
  }
  BenchClock::time_point now = BenchClock::now();
  ssize_t ignored = write(clock_pipe, &now, sizeof now);
  (void)ignored;
  execv(argv[0], argv.data());
  _exit(127);
}

}  // namespace

int bench_startup(const Options& options) {
  configure_router_settings(options);
  const std::string qeld = options.text("qeld");
  const std::string profile = options.text("profile");
  const std::string address = options.text("address", "10.200.0.1");
  const long rounds = options.number("rounds", 10);
  // Opened before entering the router's namespace: the events are only reported outside.
  ProcessEvents events;
  const bool counted = events.start();
  if (!enter_netns(options.text("router"))) return 1;

  std::optional<std::string> subnet = interface_subnet(settings.internal_if->c_str());
  if (!subnet) return 1;
  const LayoutSpec spec = layout_spec(settings, subnet);
  std::vector<RuleCommand> build = chain_build_commands(spec);
  std::vector<RuleCommand> teardown = chain_teardown_commands();
  // The daemon builds the IPv6 layer too when ip6tables works here.
  const bool ipv6 = run_measured("ip6tables -t filter -n -L FORWARD").status == 0;
  if (ipv6) {
    for (RuleCommand& c : ipv6_build_commands(spec)) build.push_back(c);
    for (RuleCommand& c : ipv6_teardown_commands()) teardown.push_back(c);
  }
  const size_t listings = ipv6 ? 5 : 3;
  const std::vector<std::string> args = {qeld, "-F",
                                         "-i", *settings.internal_if,
                                         "-e", *settings.external_if,
                                         "-j", profile,
                                         "-p", std::to_string(settings.portal_port)};
  std::vector<double> daemon, bare, started;
  long failed = 0;
  for (long r = 0; r < rounds; ++r) {
    run_texts(teardown);
    BenchClock::time_point start = BenchClock::now();
    run_texts(build);
    run_listings(ipv6);
    bare.push_back(micros_since(start));
    run_texts(teardown);

    int clock_pipe[2];
    if (pipe2(clock_pipe, O_CLOEXEC) != 0) return 1;
    events.drain(0);
    events.clear();
    pid_t pid = start_daemon(args, clock_pipe[1]);
    events.set_parent(pid);
    close(clock_pipe[1]);
    BenchClock::time_point exec_at;
    bool got = read(clock_pipe[0], &exec_at, sizeof exec_at) == sizeof exec_at;
    close(clock_pipe[0]);
    bool listening = false;
    while (got && micros_since(exec_at) < listen_wait_limit_us) {
      if (connect_tcp(address, settings.portal_port).valid()) {
        listening = true;
        break;
      }
      events.drain(0);
      usleep(100);
    }
    if (listening) {
      daemon.push_back(micros_since(exec_at));
      events.drain(0);
      started.push_back(static_cast<double>(events.starts().size()));
    } else {
      ++failed;
    }
    // In the foreground SIGTERM ends qeld at once; the next round clears what it built.
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
  run_texts(teardown);
  Summary d = summarize(daemon), b = summarize(bare);
  table_header({"", "median", "p90", "max", "rounds"});
  table_row({"exec of qeld → portal port accepts", format_micros(d.median), format_micros(d.p90),
             format_micros(d.max), std::to_string(d.count)});
  table_row({std::to_string(build.size()) + " bare build runs" + (ipv6 ? " (both families)" : "") +
                 " and the " + std::to_string(listings) + " listings of its reference",
             format_micros(b.median), format_micros(b.p90), format_micros(b.max),
             std::to_string(b.count)});
  std::string processes = "not counted (no process events)";
  if (counted && !started.empty()) {
    char text[32];
    snprintf(text, sizeof text, "%.0f", summarize(started).median);
    processes = text;
  }
  printf(
      "\nStart-up / bare runs, medians: %s. Processes the daemon starts before it listens "
      "(median): %s, against the baseline's %zu. Starts that never listened: %ld.\n",
      format_ratio(d.median, b.median).c_str(), processes.c_str(), build.size() + listings, failed);
  summary_line("Start-up: exec → portal port accepts (bare build runs and listings alone)",
               format_micros(d.median) + " (" + format_micros(b.median) + ")", "–", "–");
  return failed == 0 ? 0 : 1;
}
