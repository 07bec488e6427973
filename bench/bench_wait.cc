// SPDX-License-Identifier: GPL-2.0-or-later
// A device's wait for its answer while other devices hold connections open without finishing
// a request (idle: nothing sent; trickling: a byte now and then), against the same request with
// nothing held, in the same run. Runs in the LAN client's namespace.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <thread>

#include "bench.h"
#include "support/socket_pair.h"

namespace {

constexpr int exchange_timeout_ms = 5000;
constexpr double goal_extra_us = 50e3;

// A connection from one device to the portal, its request not begun; -1 when it failed.
Socket open_holder(const Device& device, const Target& portal) {
  Socket sock(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock.valid()) return sock;
  timeval tv{2, 0};
  setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);  // bounds the connect
  setsockopt(sock, SOL_SOCKET, SO_BINDTODEVICE, device.dev.c_str(),
             static_cast<socklen_t>(device.dev.size()));
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, device.ip.c_str(), &local.sin_addr);
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(static_cast<uint16_t>(portal.port));
  inet_pton(AF_INET, portal.address.c_str(), &peer.sin_addr);
  if (bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0 ||
      connect(sock, reinterpret_cast<sockaddr*>(&peer), sizeof peer) < 0)
    return Socket();
  return sock;
}

std::vector<int> parse_counts(const std::string& text) {
  std::vector<int> counts;
  std::istringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) counts.push_back(atoi(item.c_str()));
  return counts;
}

// Polls until the daemon holds `fds` descriptors (at least, or at most), for `limit_ms`.
bool wait_descriptors(long pid, int fds, bool at_least, int limit_ms) {
  for (int waited = 0; waited < limit_ms; ++waited) {
    int now = open_descriptors(pid);
    if (at_least ? now >= fds : now <= fds) return true;
    usleep(1000);
  }
  return false;
}

struct Probes {
  std::vector<double> micros;
  long unanswered = 0;
  std::string first_error;
};

Probes probe(const Target& target, const std::string& request, int count, int gap_ms) {
  Probes p;
  for (int i = 0; i < count; ++i) {
    if (i) usleep(static_cast<useconds_t>(gap_ms) * 1000);
    Exchange x = http_exchange(target, request, exchange_timeout_ms, false);
    if (x.ok && x.status == 503) {
      p.micros.push_back(x.micros);
    } else {
      ++p.unanswered;
      if (p.first_error.empty())
        p.first_error = x.ok ? "status " + std::to_string(x.status) : x.error;
    }
  }
  return p;
}

}  // namespace

int bench_wait(const Options& options) {
  const Target portal = parse_target(options.text("portal"));
  const std::vector<Device> devices = read_devices(options.text("devices"));
  const long pid = options.number("pid", 0);
  const std::vector<int> counts = parse_counts(options.text("counts", "1,16,256"));
  const int probes = static_cast<int>(options.number("probes", 10));
  const int gap_ms = static_cast<int>(options.number("gap-ms", 50));
  const int trickle_ms = static_cast<int>(options.number("trickle-ms", 100));
  // The report's section for the resident size (another than this tool's), 0 for none.
  const int memory_item = static_cast<int>(options.number("memory-item", 0));
  // The device that waits: its own address and interface, not one of the holders'.
  Target target = portal;
  target.bind_device = options.text("probe-dev", "eth0");
  target.bind_address = options.text("probe-ip");
  const std::string request = browser_request(true);
  if (devices.empty() || pid <= 0) {
    fprintf(stderr, "need --devices and --pid\n");
    return 1;
  }
  if (!wait_until_waiting(pid, 5000)) {
    fprintf(stderr, "the daemon never came to wait for events\n");
    return 1;
  }
  const int base_fds = open_descriptors(pid);
  const long base_rss = status_kib(pid, "VmRSS");
  long rss_256_idle = -1;

  table_header({"held", "kind", "own request alone: median", "held: median", "held: worst",
                "answered", "goal: worst < alone + 50 ms", "daemon: descriptors, VmRSS"});
  std::vector<double> alone_all;
  bool all_met = true, broken = false;
  struct Verdicts {
    std::string text;
    bool met = true;
  };
  std::vector<Verdicts> per_count(counts.size());
  for (const char* kind : {"idle", "trickling"}) {
    const bool trickle = std::strcmp(kind, "trickling") == 0;
    for (size_t k = 0; k < counts.size(); ++k) {
      const int held = counts[k];
      Probes alone = probe(target, request, probes, gap_ms);
      alone_all.insert(alone_all.end(), alone.micros.begin(), alone.micros.end());
      // Spread over the devices: a few per address, far below the portal's cap per peer.
      std::vector<Socket> holders;
      for (int i = 0; i < held; ++i) {
        Socket s = open_holder(devices[static_cast<size_t>(i) % devices.size()], portal);
        if (!s.valid()) break;
        holders.push_back(std::move(s));
      }
      bool accepted = static_cast<int>(holders.size()) == held &&
                      wait_descriptors(pid, base_fds + held, true, 2000);
      std::atomic<bool> stop{false};
      std::thread trickler;
      if (trickle) {
        trickler = std::thread([&] {
          // A byte of the request per holder and step: a request that would take half a
          // minute to arrive, far past the connection's deadline.
          for (size_t at = 0; at < request.size() && !stop; ++at) {
            for (const Socket& s : holders) send(s, &request[at], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            for (int slept = 0; slept < trickle_ms && !stop; slept += 5) usleep(5000);
          }
        });
      }
      Probes during = probe(target, request, probes, gap_ms);
      const int fds = open_descriptors(pid);
      const long rss = status_kib(pid, "VmRSS");
      if (!trickle && held == 256) rss_256_idle = rss;
      stop = true;
      if (trickler.joinable()) trickler.join();
      holders.clear();
      // The daemon lets go of them once it sees their end; the next case starts from none.
      wait_descriptors(pid, base_fds, false, 3000);

      Summary a = summarize(alone.micros), d = summarize(during.micros);
      const bool answered_all = during.unanswered == 0 && !during.micros.empty();
      const bool met = answered_all && d.max < a.median + goal_extra_us;
      per_count[k].met = per_count[k].met && met;
      per_count[k].text += std::string(per_count[k].text.empty() ? "" : "; ") + kind + ": " +
                           (answered_all ? format_micros(d.max)
                                         : std::to_string(during.unanswered) + " of " +
                                               std::to_string(probes) + " closed unanswered") +
                           " (alone " + format_micros(a.median) + ")";
      all_met = all_met && met;
      if (!accepted || alone.unanswered) broken = true;
      std::string answered = std::to_string(during.micros.size()) + " of " + std::to_string(probes);
      if (!during.first_error.empty()) answered += " (" + during.first_error + ")";
      table_row({std::to_string(held) + (accepted ? "" : " (not all held!)"), kind,
                 format_micros(a.median), d.count ? format_micros(d.median) : "–",
                 d.count ? format_micros(d.max) : "–", answered, met ? "met" : "**missed**",
                 std::to_string(fds) + ", " + std::to_string(rss) + " KiB"});
    }
  }
  printf(
      "\n%d probes per case, %d ms apart, each a refused device's request on a new connection "
      "(connect to the end of the answer); \"alone\" is the same device's request with nothing "
      "held, measured just before each case. Held connections come from %zu other devices in "
      "turn (at most %zu per address); trickling ones send one byte of a request every %d ms. "
      "Each case ends well inside the connections' 5 s deadline. With nothing held the daemon "
      "has %d descriptors open and a resident size of %ld KiB.\n",
      probes, gap_ms, devices.size(),
      (static_cast<size_t>(counts.empty() ? 0 : *std::max_element(counts.begin(), counts.end())) +
       devices.size() - 1) /
          devices.size(),
      trickle_ms, base_fds, base_rss);
  for (size_t k = 0; k < counts.size(); ++k)
    summary_line("Another device's wait with " + std::to_string(counts[k]) +
                     (counts[k] == 1 ? " connection" : " connections") + " held (worst of " +
                     std::to_string(probes) + " probes)",
                 per_count[k].text, "< alone + 50 ms", per_count[k].met ? "met" : "**missed**");
  if (rss_256_idle >= 0 && memory_item > 0)
    summary_item_line(
        memory_item, "Resident memory (VmRSS): no connection / 256 idle connections open",
        std::to_string(base_rss) + " / " + std::to_string(rss_256_idle) + " KiB", "–", "–");
  if (broken) return 1;
  return all_met ? 0 : 3;
}
