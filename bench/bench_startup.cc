// SPDX-License-Identifier: GPL-2.0-or-later
// Start-up time: from the exec of qeld until its portal port accepts a connection, against the
// bare runs of the layout's build in both families and the listings kept as its reference,
// which dominate it; and the stop: from SIGTERM until the daemon has ended and its layout is
// gone. Per firewall backend of the daemon (-b iptables, -b nft), their rounds alternating.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "base/settings.h"
#include "bench.h"
#include "firewall/chains.h"
#include "firewall/nft_notices.h"
#include "netinfo/netinfo.h"
#include "support/socket_pair.h"

namespace {

constexpr double listen_wait_limit_us = 10e6;

// What a backend's layout leaves in the kernel while it stands: true when it is gone.
bool layout_gone(const std::string& backend) {
  if (backend == "nft") return run_measured("nft list table inet qeld").status != 0;
  return run_measured("iptables -t mangle -S QEL").status != 0 &&
         run_measured("iptables -t filter -S QEL_Refuse").status != 0;
}

struct BackendRounds {
  std::vector<double> start, gone, ended, processes;
  long failed = 0, left = 0;
};

// Stops the daemon with SIGTERM and waits for its end, watching the ruleset's notices: the
// last commit before the end is its teardown's, when the layout was gone. Both in microseconds
// from the signal; `gone` is -1 when no commit was seen.
void stop_daemon(pid_t pid, double* gone, double* ended) {
  RulesetListener listener;
  BenchClock::time_point stop_at = BenchClock::now();
  *gone = -1;
  kill(pid, SIGTERM);
  for (;;) {
    pollfd p{listener.fd(), POLLIN, 0};
    if (listener.fd() >= 0 && poll(&p, 1, 1) > 0) {
      PendingChanges c = listener.read_pending();
      if (c.own + c.foreign > 0) *gone = micros_since(stop_at);
    } else if (listener.fd() < 0) {
      usleep(1000);
    }
    int status;
    if (waitpid(pid, &status, WNOHANG) == pid) break;
  }
  *ended = micros_since(stop_at);
  if (listener.fd() >= 0) {
    PendingChanges c = listener.read_pending();
    if (c.own + c.foreign > 0) *gone = *ended;
  }
}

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
  std::vector<std::string> backends;
  {
    std::string list = options.text("backends", "iptables");
    size_t at = 0;
    while (at <= list.size()) {
      size_t comma = list.find(',', at);
      if (comma == std::string::npos) comma = list.size();
      backends.push_back(list.substr(at, comma - at));
      at = comma + 1;
    }
  }
  // -S: SIGTERM then takes the layout down before the end, as under a service manager.
  auto args_of = [&](const std::string& backend) {
    return std::vector<std::string>{qeld,
                                    "-F",
                                    "-S",
                                    "-b",
                                    backend,
                                    "-i",
                                    *settings.internal_if,
                                    "-e",
                                    *settings.external_if,
                                    "-j",
                                    profile,
                                    "-p",
                                    std::to_string(settings.portal_port)};
  };
  std::map<std::string, BackendRounds> per;
  std::vector<double> bare;
  for (long r = 0; r < rounds; ++r) {
    run_texts(teardown);
    BenchClock::time_point start = BenchClock::now();
    run_texts(build);
    run_listings(ipv6);
    bare.push_back(micros_since(start));
    run_texts(teardown);

    for (size_t k = 0; k < backends.size(); ++k) {
      // Which backend comes first alternates from round to round.
      const std::string& backend = backends[(k + static_cast<size_t>(r)) % backends.size()];
      BackendRounds& b = per[backend];
      int clock_pipe[2];
      if (pipe2(clock_pipe, O_CLOEXEC) != 0) return 1;
      events.drain(0);
      events.clear();
      pid_t pid = start_daemon(args_of(backend), clock_pipe[1]);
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
        b.start.push_back(micros_since(exec_at));
        events.drain(0);
        b.processes.push_back(static_cast<double>(events.starts().size()));
      } else {
        ++b.failed;
      }
      if (pid > 0) {
        double gone, ended;
        stop_daemon(pid, &gone, &ended);
        if (listening) {
          b.ended.push_back(ended);
          if (gone >= 0) b.gone.push_back(gone);
        }
        if (!layout_gone(backend)) ++b.left;
      }
      run_texts(teardown);
      run_command("nft delete table inet qeld", true);
    }
  }
  run_texts(teardown);
  Summary bs = summarize(bare);
  table_header({"", "median", "p90", "max", "rounds"});
  auto row = [](const std::string& what, const Summary& x) {
    table_row({what, format_micros(x.median), format_micros(x.p90), format_micros(x.max),
               std::to_string(x.count)});
  };
  for (const std::string& backend : backends)
    row("`-b " + backend + "`: exec of qeld → portal port accepts", summarize(per[backend].start));
  for (const std::string& backend : backends) {
    row("`-b " + backend + "`: SIGTERM → its " + (backend == "nft" ? "table" : "chains") +
            " gone (its teardown's last commit)",
        summarize(per[backend].gone));
    row("`-b " + backend + "`: SIGTERM → the daemon has ended", summarize(per[backend].ended));
  }
  row(std::to_string(build.size()) + " bare build runs" + (ipv6 ? " (both families)" : "") +
          " and the " + std::to_string(listings) + " listings of its reference",
      bs);
  long failed = 0, left = 0;
  std::string processes;
  for (const std::string& backend : backends) {
    const BackendRounds& b = per[backend];
    failed += b.failed;
    left += b.left;
    if (!processes.empty()) processes += ", ";
    std::string n = "not counted (no process events)";
    if (counted && !b.processes.empty()) {
      char text[32];
      snprintf(text, sizeof text, "%.0f", summarize(b.processes).median);
      n = text;
    }
    processes += "`-b " + backend + "` " + n;
  }
  printf(
      "\nStart-up (`-b %s`) / bare runs, medians: %s. Processes the daemon starts before it "
      "listens (median): %s, against the baseline's %zu. Starts that never listened: %ld; stops "
      "that left their layout behind: %ld.\n",
      backends[0].c_str(),
      format_ratio(summarize(per[backends[0]].start).median, bs.median).c_str(), processes.c_str(),
      build.size() + listings, failed, left);
  for (const std::string& backend : backends) {
    const Summary st = summarize(per[backend].start), sp = summarize(per[backend].gone),
                  se = summarize(per[backend].ended);
    summary_line("Start-up (`-b " + backend +
                     "`): exec → portal port accepts; stop: SIGTERM → "
                     "layout gone / daemon ended, medians",
                 format_micros(st.median) + "; " + format_micros(sp.median) + " / " +
                     format_micros(se.median),
                 "–", "–");
  }
  summary_line("Bare build runs and listings of the iptables layout, median",
               format_micros(bs.median), "–", "–");
  return failed == 0 && left == 0 ? 0 : 1;
}
