// SPDX-License-Identifier: GPL-2.0-or-later
// Shared pieces of the benchmark tool: samples and their summary, options, namespaces, timed
// process runs and a minimal HTTP client. Every loop of the tool is bounded in count and time.
#pragma once

#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

using BenchClock = std::chrono::steady_clock;

double micros_since(BenchClock::time_point start);

/// Median and tail of a set of samples (any unit); percentiles by nearest rank.
struct Summary {
  size_t count = 0;
  double median = 0, p90 = 0, p99 = 0, min = 0, max = 0, mean = 0;
};
Summary summarize(std::vector<double> samples);

/// "1.23 ms" / "456 µs" for a figure in microseconds.
std::string format_micros(double us);
/// "1.07×", or "n/a" when the baseline is 0.
std::string format_ratio(double subject, double baseline);
/// "met" or "missed" for a ratio against its goal (at most, or at least).
std::string verdict_at_most(double ratio, double goal);
std::string verdict_at_least(double ratio, double goal);

/// "--name value" pairs after the sub-command; flags without a value are not used.
class Options {
 public:
  Options(int argc, char** argv);
  std::string text(const std::string& name, const std::string& fallback = "") const;
  long number(const std::string& name, long fallback) const;
  /// A comma-separated list of numbers ("1000,10000"), `fallback` when not given.
  std::vector<int> numbers(const std::string& name, const std::string& fallback) const;
  bool has(const std::string& name) const { return values_.count(name) != 0; }

 private:
  std::map<std::string, std::string> values_;
};

/// Moves the calling thread into the named network namespace (/run/netns/<name>).
bool enter_netns(const std::string& name);
/// Descriptor of a named network namespace, for switching back and forth with setns.
int open_netns(const std::string& name);
bool switch_netns(int fd);

/// Runs a program found on PATH with `args` (argv[0] included) and waits for it.
/// Returns its exit status, or -1 when it could not be started. `quiet` closes its stderr.
int run_program(const std::vector<std::string>& args, bool quiet);
/// The same, split at blanks.
int run_command(const std::string& words, bool quiet);
/// Runs a command split at blanks with its output discarded: wall time and the child's own
/// processor time (user + system, from wait4), in microseconds; status -1 when it failed.
struct RunCost {
  int status = -1;
  double wall = 0, cpu = 0;
};
RunCost run_measured(const std::string& words);

/// A device of the benchmark's LAN: the macvlan it sends from, its address and MAC text.
struct Device {
  std::string dev, ip, mac;
};
/// Reads "dev ip mac" lines.
std::vector<Device> read_devices(const std::string& path);

/// One HTTP exchange on a new connection: connect, one send, read until the peer closes.
struct Exchange {
  bool ok = false;     // connected, sent, and read a whole answer up to the close
  int status = 0;      // status code of the answer's first line, 0 when there was none
  double micros = 0;   // from before connect to the end of the answer
  std::string answer;  // the first bytes of the answer (kept only when asked)
  std::string error;
};
struct Target {
  std::string address;
  int port = 80;
  std::string bind_device;  // empty: no binding
  std::string bind_address;
};
Exchange http_exchange(const Target& target, const std::string& request, int timeout_ms,
                       bool keep_answer);

/// "address:port" (port 80 when it is missing).
Target parse_target(const std::string& text);

/// A browser-sized request (about 350 bytes); without `host` it has no Host line.
std::string browser_request(bool host);

/// Sets the daemon's settings for the benchmark's router namespace (lan0, wan0, port 2480).
void configure_router_settings(const Options& options);
/// "02:<prefix>:00:00:<hi>:<lo>", a distinct MAC text for each index.
std::string device_mac(int prefix, int i);

/// Processor times of a process so far, in microseconds (from /proc/PID/stat): its own user and
/// system time, and those of its children that it has waited for.
struct ProcTimes {
  bool ok = false;
  double user = 0, system = 0, children_user = 0, children_system = 0;
  double own() const { return user + system; }
  double children() const { return children_user + children_system; }
};
ProcTimes proc_times(long pid);
/// User + system time of a process so far, in microseconds; 0 when unknown.
double cpu_micros(long pid);
/// The time a single-threaded process has run, from /proc/PID/schedstat (nanosecond
/// resolution); -1 when unknown.
double run_time_micros(long pid);
/// A "Key:  N kB" line of /proc/PID/status (VmRSS, VmHWM), -1 when missing.
long status_kib(long pid, const std::string& key);
int open_descriptors(long pid);
bool has_children(long pid);
/// The process is blocked in epoll_wait and has no child: the daemon's loop has nothing to do.
bool waits_for_events(long pid);
/// Polls waits_for_events for at most `limit_ms`; false when it never came.
bool wait_until_waiting(long pid, double limit_ms);

/// The processes one parent starts, from the kernel's process events (the proc connector).
/// Works only when opened in the machine's first network namespace, by root.
class ProcessEvents {
 public:
  ProcessEvents() = default;
  ~ProcessEvents();
  ProcessEvents(const ProcessEvents&) = delete;
  ProcessEvents& operator=(const ProcessEvents&) = delete;
  bool start();
  bool active() const { return fd_ >= 0; }
  void set_parent(long pid) { parent_ = static_cast<int>(pid); }
  /// Reads the events that have arrived, waiting up to `wait_ms` for the first.
  void drain(int wait_ms);
  /// When each new process of the parent was seen, in order.
  const std::vector<BenchClock::time_point>& starts() const { return starts_; }
  void clear() { starts_.clear(); }
  /// Some events were dropped by the kernel: the count is a lower bound.
  bool lost() const { return lost_; }

 private:
  int fd_ = -1;
  int parent_ = -1;
  bool lost_ = false;
  std::vector<BenchClock::time_point> starts_;
};

/// A line for the report's summary table; scripts/bench collects and removes these lines.
void summary_line(const std::string& figure, const std::string& value, const std::string& goal,
                  const std::string& verdict);

/// The same, for another section of the summary than the one of the sub-command.
void summary_item_line(int item, const std::string& figure, const std::string& value,
                       const std::string& goal, const std::string& verdict);

/// Markdown table helpers.
void table_header(const std::vector<std::string>& columns);
void table_row(const std::vector<std::string>& cells);

// Sub-commands.
int bench_reader(const Options& options);
int bench_portal(const Options& options);
int bench_admission(const Options& options);
int bench_firewall(const Options& options);
int bench_growth(const Options& options);
int bench_neighbours(const Options& options);
int bench_startup(const Options& options);
int bench_hold(const Options& options);
int bench_bare(const Options& options);
int bench_load(const Options& options);
int bench_cpu(const Options& options);
int bench_fetch(const Options& options);
int bench_wait(const Options& options);
int bench_idle(const Options& options);
int bench_watch(const Options& options);
int bench_check(const Options& options);
int bench_warm(const Options& options);
int bench_profiles(const Options& options);
