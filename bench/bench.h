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

/// A browser-sized request (about 350 bytes); without `host` it has no Host line.
std::string browser_request(bool host);

/// Sets the daemon's settings for the benchmark's router namespace (lan0, wan0, port 2480).
void configure_router_settings(const Options& options);
/// "02:<prefix>:00:00:<hi>:<lo>", a distinct MAC text for each index.
std::string device_mac(int prefix, int i);

/// A line for the report's summary table; scripts/bench collects and removes these lines.
void summary_line(const std::string& figure, const std::string& value, const std::string& goal,
                  const std::string& verdict);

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
int bench_load(const Options& options);
int bench_warm(const Options& options);
int bench_profiles(const Options& options);
