// SPDX-License-Identifier: GPL-2.0-or-later
// The portal under load: the request reader alone, whole exchanges against a second server,
// processor time per refusal, and a plain load for the resource figures.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "bench.h"
#include "bytewise_reader.h"
#include "netinfo/netinfo.h"
#include "portal/connection.h"
#include "portal/http.h"
#include "support/socket_pair.h"

namespace {

// Measures the request reader and the portal as separate benchmarks, each an entry point that
// takes its options and returns an exit status. The load benchmarks share run_load, which starts
// client threads, sorts the outcomes into timed successes, errors and unexpected answers, and
// merges them into one LoadResult. Comparisons against a second server run both sides in turn
// within each round and report medians, so slow drift of the machine weighs on both. Processor
// time is read just before and just after a block of work and then divided by the requests that
// succeeded. Two smaller entry points print the body of one answer and provoke connection attempts
// for a list of devices.
constexpr int exchange_timeout_ms = 5000;

struct LoadResult {
  // One entry per good answer, so its size doubles as the count of successes that rates and
  // processor time per request are divided by.
  std::vector<double> micros;
  long errors = 0;      // no answer, a reset, a time-out
  long unexpected = 0;  // an answer with another status than expected
  // Wall time of the run. Joined results add their times up, which is right only for runs made one
  // after the other.
  double seconds = 0;
  // A single sample for the report. It comes from the first thread to merge that had an error,
  // which need not be the earliest error in time.
  std::string first_error;
};

// `clients` threads, each one request per connection after the other, until `seconds` have
// passed or `max_requests` have been made in all.
LoadResult run_load(const Target& target, const std::string& request, int clients, double seconds,
                    long max_requests, int expect) {
  LoadResult result;
  std::mutex merge;
  std::atomic<long> issued{0};
  BenchClock::time_point start = BenchClock::now();
  BenchClock::time_point stop = start + std::chrono::duration_cast<BenchClock::duration>(
                                            std::chrono::duration<double>(seconds));
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      // Each thread tallies privately and takes the lock once, at its end, so that waiting for the
      // mutex does not slow the load between requests.
      LoadResult mine;
      // The clock is tested first, so a number is drawn only while time is left. fetch_add hands
      // out 0, 1, 2 and so on across the threads: with max_requests 3, the draws 0 to 2 send and a
      // draw of 3 ends its thread. The counter may end above the limit, as it serves for nothing
      // else. Failed requests use up the limit too.
      while (BenchClock::now() < stop && issued.fetch_add(1) < max_requests) {
        Exchange x = http_exchange(target, request, exchange_timeout_ms, false);
        if (!x.ok) {
          ++mine.errors;
          if (mine.first_error.empty()) mine.first_error = x.error;
        } else if (expect && x.status != expect) {
          // An expect of 0 switches the status check off, and any complete answer then counts as
          // good. A status that differs leaves no time in micros, so a server cannot gain
          // throughput by giving a fast but different answer.
          ++mine.unexpected;
        } else {
          mine.micros.push_back(x.micros);
        }
      }
      std::lock_guard<std::mutex> lock(merge);
      result.micros.insert(result.micros.end(), mine.micros.begin(), mine.micros.end());
      result.errors += mine.errors;
      result.unexpected += mine.unexpected;
      if (result.first_error.empty()) result.first_error = mine.first_error;
    });
  }
  // The threads hold references to the locals above, so they must end before this function returns
  // or reads result unlocked. An exchange begun just before the stop still runs to its end, so the
  // measured time can exceed the requested seconds. That is why the elapsed time is taken after
  // the joins.
  for (std::thread& t : threads) t.join();
  result.seconds = micros_since(start) / 1e6;
  return result;
}

// Adds a later run to a running total. The seconds are summed along with the samples, so rate() of
// the total is an average weighted by time: 100 answers in 1 s and 300 in 3 s give 100 per second.
// The earliest error text is kept.
void append(LoadResult& total, const LoadResult& part) {
  total.micros.insert(total.micros.end(), part.micros.begin(), part.micros.end());
  total.errors += part.errors;
  total.unexpected += part.unexpected;
  total.seconds += part.seconds;
  if (total.first_error.empty()) total.first_error = part.first_error;
}

double rate(const LoadResult& r) {
  // Counts good answers only. A result that was never run has zero seconds and yields 0 instead of
  // a division by zero.
  return r.seconds > 0 ? static_cast<double>(r.micros.size()) / r.seconds : 0;
}

std::string request_for(const std::string& path) {
  // Only the exact path "400" drops the Host line. Any other text, a mistyped one included, gives
  // the complete request.
  return browser_request(path != "400");
}

// The daemon's reader as its session drives it: peek at what has arrived, feed it to a
// RequestReader, receive exactly what it took. Where the event loop would wait for the socket
// to become readable, this waits in poll, up to the deadline.
bool session_read_request(int sock, HttpRequest& req, Clock::time_point deadline) {
  RequestReader reader;
  RequestReader::Status status = RequestReader::Status::need_more;
  char chunk[line_buffer_size];
  while (status == RequestReader::Status::need_more) {
    // Peeking leaves the bytes in the socket's queue, so whatever the reader does not take stays
    // there for the next call. Bytes received outright beyond the end of this request would be
    // lost with the local buffer.
    ssize_t seen = recv(sock, chunk, sizeof chunk, MSG_PEEK | MSG_DONTWAIT);
    if (seen < 0 && errno == EINTR) continue;
    if (seen < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Worked out anew at each wait, so a request that trickles in, or a signal, cannot extend
      // the total time. The deadline is looked at only when nothing is waiting; bytes already
      // there are read even if it has passed.
      int timeout = milliseconds_until(deadline, Clock::now());
      pollfd p{sock, POLLIN, 0};
      // With no time left, poll is skipped and ready is 0, the same value as a poll that timed
      // out. Both then fall through with seen still negative and reach finish().
      int ready = timeout > 0 ? poll(&p, 1, timeout) : 0;
      if (ready > 0 || (ready < 0 && errno == EINTR)) continue;
    }
    if (seen <= 0) {
      // finish() settles what the bytes so far amount to, and its status decides the result below.
      status = reader.finish();  // end of input, an error, or the deadline
      break;
    }
    size_t taken = 0;
    status = reader.feed(chunk, static_cast<size_t>(seen), &taken);
    // Removes exactly the bytes the reader accepted. They were just peeked, so they are in the
    // queue and the call need not wait. If 400 bytes were seen and 357 taken, the other 43 stay.
    // Without this step the next peek would show the same bytes again and they would be fed twice.
    if (taken > 0) {
      ssize_t got;
      do {
        got = recv(sock, chunk, taken, MSG_DONTWAIT);
      } while (got < 0 && errno == EINTR);
    }
  }
  req = reader.request();
  return status == RequestReader::Status::request;
}

}  // namespace

int bench_reader(const Options& options) {
  const long blocks = options.number("blocks", 10);
  const long per_block = options.number("per-block", 2000);
  const std::string request = browser_request(true);
  // The reader reads `ours`, the benchmark writes the requests from the peer.
  const SocketPair pair = SocketPair::over_loopback();
  if (!pair.connected()) {
    fprintf(stderr, "no loopback connection (is lo up?)\n");
    return 1;
  }
  using Reader = bool (*)(int, HttpRequest&, Clock::time_point);
  // The order fixes the index used from here on: 0 is the byte-wise baseline and 1 the daemon's
  // reader, in micros, cpu, the summaries and the names.
  const Reader readers[2] = {bytewise_read_request, session_read_request};
  std::vector<double> micros[2];
  double cpu[2] = {0, 0};
  long wrong = 0;
  for (long b = 0; b < blocks; ++b) {
    // Swaps which reader goes first: block 0 runs 0 then 1, block 1 runs 1 then 0. Neither reader
    // thus has the benefit of running second in each block.
    for (int which : {int(b % 2), int(1 - b % 2)}) {
      // Read around the whole block, because a single request is far too short for processor
      // accounting in clock ticks. The figure therefore includes sending the requests, which is
      // the same work for both readers.
      double cpu_before = cpu_micros(getpid());
      for (long i = 0; i < per_block; ++i) {
        // The request is sent before the clock starts, so the timing covers the reading and not
        // the writing. One connection serves all requests, so a reader that took a byte too many
        // or too few would spoil the request after it, which the host check below can reveal.
        if (!pair.send_from_peer(request)) return 1;
        HttpRequest req;
        BenchClock::time_point start = BenchClock::now();
        bool ok = readers[which](pair.ours, req, Clock::now() + connection_deadline);
        micros[which].push_back(micros_since(start));
        if (!ok || req.host != "www.example.test") ++wrong;
      }
      cpu[which] += cpu_micros(getpid()) - cpu_before;
    }
  }
  char unread;
  // Catches bytes left after the very last request, where no further read would stumble over them.
  // With an empty queue the call returns -1 at once and nothing is counted.
  if (recv(pair.ours, &unread, 1, MSG_DONTWAIT) > 0) ++wrong;  // a reader took too little
  Summary s[2] = {summarize(micros[0]), summarize(micros[1])};
  printf(
      "Request of %zu bytes in 9 lines over a loopback TCP connection, %ld blocks of %ld "
      "requests per reader, alternating.\n\n",
      request.size(), blocks, per_block);
  table_header({"reader", "median", "p99", "processor time per request", "per byte"});
  const char* names[2] = {"byte-wise (baseline: poll + recv per byte)", "daemon's reader"};
  for (int w = 0; w < 2; ++w) {
    double per_request = cpu[w] / static_cast<double>(micros[w].size());
    table_row({names[w], format_micros(s[w].median), format_micros(s[w].p99),
               format_micros(per_request),
               format_micros(per_request / static_cast<double>(request.size()))});
  }
  const std::string peer = options.text("peer-ip");
  // The daemon's internal interface in the benchmark's router namespace.
  const std::string peer_device = options.text("peer-dev", "lan0");
  if (!peer.empty()) {
    // The other fixed piece of every decided request: the neighbour-table lookup.
    std::vector<double> lookups;
    bool found = true;
    for (int i = 0; i < 2000; ++i) {
      BenchClock::time_point start = BenchClock::now();
      // After a first miss the && skips the remaining lookups, so the later samples time almost
      // nothing. The row is then marked as not found, and its times should not be used.
      found = found && arp_lookup_mac(peer.c_str(), peer_device.c_str()).has_value();
      lookups.push_back(micros_since(start));
    }
    Summary a = summarize(lookups);
    table_row({std::string("for comparison: `arp_lookup_mac` of one peer") +
                   (found ? "" : " (not found!)"),
               format_micros(a.median), format_micros(a.p99), "", ""});
  }
  printf("\nDaemon's reader / byte-wise, median: %s. Requests misread or bytes left behind: %ld.\n",
         format_ratio(s[1].median, s[0].median).c_str(), wrong);
  summary_line("Request reader, 357-byte request: daemon's reader vs byte-wise, medians",
               format_micros(s[1].median) + " vs " + format_micros(s[0].median) + " = " +
                   format_ratio(s[1].median, s[0].median),
               "–", "–");
  return wrong == 0 ? 0 : 1;
}

namespace {

// One whole answer of a server to `request`, as the client receives it.
std::string one_answer(const Target& target, const std::string& request) {
  Exchange x = http_exchange(target, request, exchange_timeout_ms, true);
  // A failed exchange becomes an empty string, which bench_portal reports as 0 bytes and
  // bench_fetch treats as a failure, since it holds no end of header.
  return x.ok ? x.answer : "";
}

std::string rounded(double value) {
  char text[32];
  snprintf(text, sizeof text, "%.0f", value);
  return text;
}

}  // namespace

int bench_portal(const Options& options) {
  const Target subject = parse_target(options.text("subject"));
  const Target baseline = parse_target(options.text("baseline"));
  const std::string subject_name = options.text("subject-name", "qeld");
  const std::string baseline_name = options.text("baseline-name", "nginx");
  const long subject_pid = options.number("subject-pid", 0);
  const long baseline_pid = options.number("baseline-pid", 0);
  const long rounds = options.number("rounds", 7);
  const double round_seconds = static_cast<double>(options.number("round-ms", 1000)) / 1000.0;
  const long cap = options.number("max-requests", 200000);
  constexpr double goal = 0.8;

  struct Case {
    std::string path;
    int clients;
    int expect;
    bool judged;  // the goal applies to the refusal, the answer a device gets
  };
  // Each path is run with one client and with ten. The 400 cases are measured and reported in the
  // same way but have no influence on the exit status unless the subject answers wrongly.
  const std::vector<Case> cases = {{"503", 1, 503, true},
                                   {"503", 10, 503, true},
                                   {"400", 1, 400, false},
                                   {"400", 10, 400, false}};

  const std::string answers[2] = {one_answer(subject, request_for("503")),
                                  one_answer(baseline, request_for("503"))};
  table_header({"path", "clients", "server", "req/s (median of rounds)", "rounds' range", "p50",
                "p99", "max", "CPU per request", "errors", "req/s vs " + baseline_name});
  bool goal_met = true;
  long subject_errors = 0;  // a reset or a missing answer is a wrong answer, not a slow one
  for (const Case& c : cases) {
    const std::string request = request_for(c.path);
    // Index 0 is the subject and 1 the baseline throughout. total pools the requests of all rounds
    // for the latency figures, while rates keeps one value per round for the median and the range.
    LoadResult total[2];
    std::vector<double> rates[2];
    double cpu[2] = {0, 0};
    // Strictly alternating, so that each server's rounds are spread over the same stretch of
    // time and a drift of the machine reaches both alike.
    for (long r = 0; r < rounds; ++r) {
      for (int which : {0, 1}) {
        const Target& t = which == 0 ? subject : baseline;
        long pid = which == 0 ? subject_pid : baseline_pid;
        double before = cpu_micros(pid);
        // The cap can end a round early; the rate stays right because it is divided by the time
        // actually spent, not by round_seconds.
        LoadResult round = run_load(t, request, c.clients, round_seconds, cap, c.expect);
        cpu[which] += cpu_micros(pid) - before;
        rates[which].push_back(rate(round));
        append(total[which], round);
      }
    }
    const double medians[2] = {summarize(rates[0]).median, summarize(rates[1]).median};
    // The floor avoids a division by zero when the baseline gave no good answer. Normally it
    // changes nothing: 900 against 1000 requests per second gives 0.90, which meets the goal of
    // 0.8.
    const double ratio = medians[0] / std::max(1e-9, medians[1]);
    for (int which = 0; which < 2; ++which) {
      const LoadResult& r = total[which];
      Summary s = summarize(r.micros), spread = summarize(rates[which]);
      std::string errors = std::to_string(r.errors + r.unexpected);
      if (!r.first_error.empty()) errors += " (" + r.first_error + ")";
      // Only the subject's wrong answers lead to a failing exit. Those of the baseline show up in
      // its table row alone.
      if (which == 0) subject_errors += r.errors + r.unexpected;
      std::string versus;
      if (which == 0) {
        char text[64];
        snprintf(text, sizeof text, "%.2f", ratio);
        versus = text;
        if (c.judged) {
          versus += " (goal ≥ 0.8: " + verdict_at_least(ratio, goal) + ")";
          // Accumulates over the judged cases, so one miss is enough and a later success does not
          // undo it.
          goal_met = goal_met && ratio >= goal;
        }
        char value[96];
        snprintf(value, sizeof value, "%.0f vs %.0f req/s = %.2f", medians[0], medians[1], ratio);
        summary_line("Portal throughput, " + c.path + " path, " + std::to_string(c.clients) +
                         (c.clients == 1 ? " client" : " clients") + ": qeld vs " + baseline_name +
                         ", medians of " + std::to_string(rounds) + " rounds",
                     value, c.judged ? "≥ 0.8" : "–",
                     c.judged ? verdict_at_least(ratio, goal) : "–");
      }
      // Without a known process id or any good answer there is nothing to divide, and the 0 is
      // printed as a dash. The time spent on failed requests is in the numerator, so errors raise
      // this figure.
      double pid_cpu = (which == 0 ? subject_pid : baseline_pid) > 0 && !r.micros.empty()
                           ? cpu[which] / static_cast<double>(r.micros.size())
                           : 0;
      table_row({c.path, std::to_string(c.clients), which == 0 ? subject_name : baseline_name,
                 rounded(medians[which]), rounded(spread.min) + "–" + rounded(spread.max),
                 format_micros(s.median), format_micros(s.p99), format_micros(s.max),
                 pid_cpu > 0 ? format_micros(pid_cpu) : "–", errors, versus});
    }
  }
  printf(
      "\n%ld rounds of %.1f s per server and case, the servers taking turns (%s, %s, %s, ...); "
      "request %zu bytes (503 path) and %zu bytes (400 path: no Host line). The 503 answers: "
      "%s %zu bytes, %s %zu bytes, the same text after the header.\n",
      rounds, round_seconds, subject_name.c_str(), baseline_name.c_str(), subject_name.c_str(),
      browser_request(true).size(), browser_request(false).size(), subject_name.c_str(),
      answers[0].size(), baseline_name.c_str(), answers[1].size());
  // Wrong answers take precedence over the goal: the exit status is 1 for them, 3 for a missed
  // throughput goal and 0 otherwise, so a calling script can tell the cases apart.
  if (subject_errors > 0) {
    fprintf(stderr, "%s gave %ld wrong answers (resets, time-outs or other answers)\n",
            subject_name.c_str(), subject_errors);
    return 1;
  }
  return goal_met ? 0 : 3;
}

int bench_fetch(const Options& options) {
  std::string answer =
      one_answer(parse_target(options.text("target")), request_for(options.text("path", "503")));
  // The first empty line ends the header; the 4 below skips its two line breaks. Trailing line
  // breaks are then trimmed and one is printed, so bodies that differ only in their final newlines
  // give the same output.
  size_t body = answer.find("\r\n\r\n");
  if (body == std::string::npos) return 1;
  std::string text = answer.substr(body + 4);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  printf("%s\n", text.c_str());
  return 0;
}

int bench_cpu(const Options& options) {
  const Target subject = parse_target(options.text("subject"));
  const Target baseline = parse_target(options.text("baseline"));
  const long pids[2] = {options.number("subject-pid", 0), options.number("baseline-pid", 0)};
  const std::string names[2] = {options.text("subject-name", "qeld"),
                                options.text("baseline-name", "nginx worker")};
  // The work per round is a fixed number of requests, with the time only as a limit. A large
  // number keeps the clock tick small: one tick of 10 ms over 10000 requests is 1 µs per request.
  const long requests = options.number("requests", 10000);
  const long rounds = options.number("rounds", 3);
  const int clients = static_cast<int>(options.number("clients", 1));
  const double limit_seconds = static_cast<double>(options.number("seconds", 30));
  const std::string request = request_for("503");
  std::vector<double> per_request[2];
  long short_rounds = 0, errors = 0;
  for (long r = 0; r < rounds; ++r) {
    for (int which : {0, 1}) {
      double before = cpu_micros(pids[which]);
      LoadResult load =
          run_load(which == 0 ? subject : baseline, request, clients, limit_seconds, requests, 503);
      double spent = cpu_micros(pids[which]) - before;
      errors += load.errors + load.unexpected;
      // Compares good answers with the number asked for. Failed requests use up the limit as well,
      // so 9999 good answers out of 10000 also mark the round as short. Such a round still adds
      // its sample below, unless it had no good answer at all.
      if (static_cast<long>(load.micros.size()) < requests) ++short_rounds;
      if (!load.micros.empty())
        per_request[which].push_back(spent / static_cast<double>(load.micros.size()));
    }
  }
  table_header({"server (process measured)", "CPU per refused request, median of rounds",
                "rounds' range", "rounds"});
  Summary s[2] = {summarize(per_request[0]), summarize(per_request[1])};
  for (int which = 0; which < 2; ++which)
    table_row({names[which], format_micros(s[which].median),
               format_micros(s[which].min) + "–" + format_micros(s[which].max),
               std::to_string(s[which].count)});
  printf(
      "\n%ld requests per round and server, %d client%s, the servers taking turns; user + "
      "system time of the process from /proc/PID/stat before and after each round (clock "
      "ticks of %.0f ms). %s / %s: %s. Errors: %ld; rounds cut short by the %.0f s limit: %ld.\n",
      requests, clients, clients == 1 ? "" : "s",
      1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK)), names[0].c_str(), names[1].c_str(),
      format_ratio(s[0].median, s[1].median).c_str(), errors, limit_seconds, short_rounds);
  summary_line("CPU per refused request over " + std::to_string(requests) +
                   " requests: qeld vs the nginx worker, medians of " + std::to_string(rounds) +
                   " rounds",
               format_micros(s[0].median) + " vs " + format_micros(s[1].median) + " = " +
                   format_ratio(s[0].median, s[1].median),
               "–", "–");
  // An incomplete measurement fails the run even though the table has been printed. The ratio
  // itself is only reported and has no goal here.
  return errors == 0 && short_rounds == 0 ? 0 : 1;
}

int bench_load(const Options& options) {
  const Target target = parse_target(options.text("target"));
  const std::string path = options.text("path", "503");
  const int clients = static_cast<int>(options.number("clients", 1));
  const double seconds = static_cast<double>(options.number("seconds", 10));
  const long requests = options.number("requests", 1000);
  // The default of 0 accepts any status. The mixed path below passes 0 itself, so this option has
  // no effect there.
  const int expect = static_cast<int>(options.number("expect", 0));
  LoadResult r;
  if (path == "mix") {
    // Alternating halves, so both paths run through the daemon.
    append(r, run_load(target, request_for("503"), clients, seconds / 2, requests / 2, 0));
    // The second half takes the remainder, so an odd number is not lost: 1001 requests become 500
    // and then 501. The halves run one after the other, which is what allows append to sum their
    // seconds.
    append(r,
           run_load(target, request_for("400"), clients, seconds / 2, requests - requests / 2, 0));
  } else {
    r = run_load(target, request_for(path), clients, seconds, requests, expect);
  }
  Summary s = summarize(r.micros);
  printf(
      "requests=%zu errors=%ld unexpected=%ld seconds=%.3f rps=%.0f p50_us=%.1f p99_us=%.1f "
      "max_us=%.1f\n",
      r.micros.size(), r.errors, r.unexpected, r.seconds, rate(r), s.median, s.p99, s.max);
  if (!r.first_error.empty()) fprintf(stderr, "first error: %s\n", r.first_error.c_str());
  return r.errors + r.unexpected == 0 ? 0 : 1;
}

int bench_warm(const Options& options) {
  const std::vector<Device> devices = read_devices(options.text("devices"));
  const std::string address = options.text("address");
  // Port 9 is closed: the answer is a reset, which needs the MACs of both ends all the same.
  long unanswered = 0;
  for (const Device& d : devices) {
    Exchange x = http_exchange({address, 9, d.dev, d.ip}, "", 2000, false);
    // Here a refusal is the success. A time-out, another error or even an accepted connection
    // lacks that word and counts as unanswered. The devices are tried one at a time, so silent
    // ones can cost up to the time limit each.
    if (x.error.find("refused") == std::string::npos) ++unanswered;
  }
  // One more attempt with the device and address fields left empty. It goes into the same count,
  // so the number reported can be one more than the devices listed.
  Exchange x = http_exchange({address, 9, "", ""}, "", 2000, false);
  if (x.error.find("refused") == std::string::npos) ++unanswered;
  if (unanswered) fprintf(stderr, "%ld devices got no answer\n", unanswered);
  return unanswered == 0 ? 0 : 1;
}
