// SPDX-License-Identifier: GPL-2.0-or-later
#include "netinfo/netinfo.h"

#include <arpa/inet.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "base/file.h"
#include "base/log.h"

namespace {

constexpr const char* neighbour_table = "/proc/net/arp";

// How long one neighbour query waits for the kernel: its answer takes microseconds, and a
// kernel that never answers then costs one request instead of stopping the daemon.
constexpr int neighbour_answer_timeout_ms = 300;

// Room for one answer: a neighbour message is about a hundred bytes, an error quotes our request.
constexpr size_t neighbour_answer_bytes = 4096;

// What /proc/net/arp prints for an entry that has no link-layer address yet.
constexpr const char* unresolved_mac = "00:00:00:00:00:00";

// The only hardware address length that names a device the way its profile and the firewall's
// MAC match do; the first six bytes of a longer one (InfiniBand) are shared by many hosts.
constexpr size_t mac_bytes = 6;

// Closes the descriptor when the query returns, on every path.
struct Socket {
  int fd;
  ~Socket() {
    if (fd >= 0) close(fd);
  }
};

// Asks one interface request about `ifname`; false with errno set when it fails.
bool ask_interface(int fd, unsigned long request, const char* ifname, struct ifreq& req) {
  // The kernel reads at most IFNAMSIZ - 1 characters of the name, so a longer name would
  // quietly ask about whichever interface is called by its first 15 characters.
  if (strlen(ifname) >= IFNAMSIZ) {
    errno = ENODEV;
    return false;
  }
  memset(&req, 0, sizeof req);
  strncpy(req.ifr_name, ifname, IFNAMSIZ);
  return ioctl(fd, request, &req) == 0;
}

struct FreeLine {
  void operator()(char* p) const { free(p); }
};

uint32_t ipv4_of(const struct ifreq& req, bool netmask) {
  const struct sockaddr& sa = netmask ? req.ifr_netmask : req.ifr_addr;
  struct sockaddr_in in;
  memcpy(&in, &sa, sizeof in);
  return in.sin_addr.s_addr;
}

// The route-netlink socket of the neighbour queries: opened at the first query, then kept for
// the life of the process, in the network namespace of that first query.
class NeighbourSocket {
 public:
  NeighbourSocket() = default;
  NeighbourSocket(const NeighbourSocket&) = delete;
  NeighbourSocket& operator=(const NeighbourSocket&) = delete;
  ~NeighbourSocket() { reset(); }

  // The descriptor, opened now when it is not yet; -1 (logged) when it cannot be.
  int get() {
    if (fd_ < 0) fd_ = open_socket();
    return fd_;
  }
  // After a failed exchange: the next query starts on a fresh socket, without late answers.
  void reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  uint32_t next_sequence() { return ++sequence_; }

  // The interface's index, asked once and then kept: the portal's socket is bound to the
  // interface by its index too, so every peer it accepts came in on the index asked here. -1
  // (errno set) when the interface is not there. `fresh` says whether it was asked just now.
  int index_of(int fd, const char* device, bool* fresh) {
    *fresh = false;
    if (index_ < 0 || index_device_ != device) {
      struct ifreq req;
      if (!ask_interface(fd, SIOCGIFINDEX, device, req)) return -1;
      index_ = req.ifr_ifindex;
      index_device_ = device;
      *fresh = true;
    }
    return index_;
  }
  // After an answer without the entry: an interface made anew has another index, asked again.
  void forget_index() { index_ = -1; }

 private:
  static int open_socket() {
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) {
      log_message(3, "Error opening neighbour socket: %s\n", strerror(errno));
      return -1;
    }
    struct timeval timeout = {neighbour_answer_timeout_ms / 1000,
                              neighbour_answer_timeout_ms % 1000 * 1000};
    // Connected to the kernel, so that no other process can send to it.
    struct sockaddr_nl kernel = {};
    kernel.nl_family = AF_NETLINK;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0 ||
        connect(fd, reinterpret_cast<struct sockaddr*>(&kernel), sizeof kernel) != 0) {
      log_message(3, "Error setting up neighbour socket: %s\n", strerror(errno));
      close(fd);
      return -1;
    }
    return fd;
  }

  int fd_ = -1;
  uint32_t sequence_ = 0;
  int index_ = -1;
  std::string index_device_;
};

// One socket and its sequence numbers for all callers, one query at a time.
std::mutex neighbour_mutex;
NeighbourSocket neighbour_socket;
// Set once a kernel refused the single-entry get: from then on the table file answers.
bool kernel_refuses_get = false;

// What the kernel said about one address on one interface.
struct NeighbourReply {
  enum Kind { entry, no_entry, refused, failed } kind;
  std::optional<std::string> mac;  // for an entry: what /proc/net/arp shows for it
  int error = 0;                   // for refused and failed
};

// The MAC text of an answered entry. Matches /proc/net/arp, which leaves out entries whose state
// is NOARP or nothing at all and shows an unresolved entry with zeros. The file shows a FAILED
// entry's last address, which the kernel no longer gives: here it counts as unresolved.
std::optional<std::string> mac_of_entry(const struct ndmsg& entry, const struct rtattr* lladdr) {
  if ((entry.ndm_state & ~NUD_NOARP) == 0) return std::nullopt;
  if (!lladdr || (entry.ndm_state & (NUD_INCOMPLETE | NUD_FAILED)))
    return std::string(unresolved_mac);
  if (RTA_PAYLOAD(lladdr) != mac_bytes) return std::nullopt;
  const auto* b = static_cast<const unsigned char*>(RTA_DATA(lladdr));
  char text[18];
  snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
  return std::string(text);
}

// The reply to request `sequence` about `address` on `ifindex` within one message of the
// kernel; nullopt for a message that is not it.
std::optional<NeighbourReply> reply_in(const struct nlmsghdr* h, uint32_t sequence, int ifindex,
                                       const struct in_addr& address) {
  if (h->nlmsg_seq != sequence) return std::nullopt;
  if (h->nlmsg_type == NLMSG_ERROR) {
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(struct nlmsgerr))) return std::nullopt;
    int error = -static_cast<const struct nlmsgerr*>(NLMSG_DATA(h))->error;
    // ENODEV: the interface went away between its index and the question.
    if (error == 0 || error == ENOENT || error == ENODEV)
      return NeighbourReply{NeighbourReply::no_entry, {}, 0};
    if (error == EOPNOTSUPP || error == EINVAL)
      return NeighbourReply{NeighbourReply::refused, {}, error};
    return NeighbourReply{NeighbourReply::failed, {}, error};
  }
  if (h->nlmsg_type != RTM_NEWNEIGH || h->nlmsg_len < NLMSG_LENGTH(sizeof(struct ndmsg)))
    return std::nullopt;
  const auto* entry = static_cast<const struct ndmsg*>(NLMSG_DATA(h));
  if (entry->ndm_family != AF_INET || entry->ndm_ifindex != ifindex) return std::nullopt;
  const struct rtattr* dst = nullptr;
  const struct rtattr* lladdr = nullptr;
  int length = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(struct ndmsg)));
  const auto* first = reinterpret_cast<const struct rtattr*>(reinterpret_cast<const char*>(entry) +
                                                             NLMSG_ALIGN(sizeof(struct ndmsg)));
  for (const struct rtattr* a = first; RTA_OK(a, length); a = RTA_NEXT(a, length)) {
    if (a->rta_type == NDA_DST) dst = a;
    if (a->rta_type == NDA_LLADDR) lladdr = a;
  }
  if (!dst || RTA_PAYLOAD(dst) != sizeof address ||
      memcmp(RTA_DATA(dst), &address, sizeof address) != 0)
    return std::nullopt;
  return NeighbourReply{NeighbourReply::entry, mac_of_entry(*entry, lladdr), 0};
}

// Asks the kernel for its entry of `address` on `ifindex` and waits for the answer, passing
// over whatever else arrives (a late answer to an earlier question).
NeighbourReply ask_neighbour(int fd, uint32_t sequence, int ifindex,
                             const struct in_addr& address) {
  struct {
    struct nlmsghdr header;
    struct ndmsg entry;
    struct rtattr dst;
    struct in_addr dst_address;
  } request = {};
  static_assert(sizeof request == NLMSG_LENGTH(sizeof(struct ndmsg)) + RTA_SPACE(sizeof(in_addr)),
                "the request is one header, one ndmsg and one attribute, without gaps");
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = RTM_GETNEIGH;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = sequence;
  request.entry.ndm_family = AF_INET;
  request.entry.ndm_ifindex = ifindex;
  request.dst.rta_type = NDA_DST;
  request.dst.rta_len = RTA_LENGTH(sizeof(in_addr));
  request.dst_address = address;
  if (send(fd, &request, sizeof request, 0) != static_cast<ssize_t>(sizeof request))
    return {NeighbourReply::failed, {}, errno};

  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(neighbour_answer_timeout_ms);
  alignas(struct nlmsghdr) char answer[neighbour_answer_bytes];
  for (;;) {
    struct sockaddr_nl from = {};
    socklen_t from_length = sizeof from;
    ssize_t got = recvfrom(fd, answer, sizeof answer, 0, reinterpret_cast<struct sockaddr*>(&from),
                           &from_length);
    if (got < 0 && errno != EINTR)
      return {NeighbourReply::failed, {}, errno == EAGAIN ? ETIMEDOUT : errno};
    if (got > 0 && from.nl_pid == 0) {
      // NLMSG_OK and NLMSG_NEXT, with the lengths kept unsigned throughout.
      size_t left = static_cast<size_t>(got);
      auto* h = reinterpret_cast<struct nlmsghdr*>(answer);
      while (left >= sizeof(struct nlmsghdr) && h->nlmsg_len >= sizeof(struct nlmsghdr) &&
             h->nlmsg_len <= left) {
        if (std::optional<NeighbourReply> reply = reply_in(h, sequence, ifindex, address))
          return *reply;
        size_t step = NLMSG_ALIGN(h->nlmsg_len);
        if (step >= left) break;
        left -= step;
        h = reinterpret_cast<struct nlmsghdr*>(reinterpret_cast<char*>(h) + step);
      }
    }
    if (std::chrono::steady_clock::now() >= deadline)
      return {NeighbourReply::failed, {}, ETIMEDOUT};
  }
}

}  // namespace

std::optional<std::string> interface_address(const char* ifname) {
  struct ifreq req;
  Socket sock{socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (sock.fd < 0) {
    log_message(3, "Error opening socket: %s\n", strerror(errno));
    return std::nullopt;
  }
  if (!ask_interface(sock.fd, SIOCGIFADDR, ifname, req)) {
    log_message(3, "Error opening if device: %s\n", strerror(errno));
    return std::nullopt;
  }
  char text[INET_ADDRSTRLEN];
  struct in_addr addr;
  addr.s_addr = ipv4_of(req, false);
  inet_ntop(AF_INET, &addr, text, sizeof text);
  return std::string(text);
}

std::string format_subnet(uint32_t address, uint32_t netmask) {
  uint8_t a[4], m[4];
  uint32_t network = address & netmask;
  memcpy(a, &network, 4);
  memcpy(m, &netmask, 4);
  char text[33];
  snprintf(text, 32, "%u.%u.%u.%u/%u.%u.%u.%u", a[0], a[1], a[2], a[3], m[0], m[1], m[2], m[3]);
  return text;
}

std::optional<std::string> interface_subnet(const char* ifname) {
  Socket sock{socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  if (sock.fd < 0) {
    log_message(3, "Error opening interface socket: %s\n", strerror(errno));
    return std::nullopt;
  }
  struct ifreq addr_req;
  if (!ask_interface(sock.fd, SIOCGIFADDR, ifname, addr_req)) {
    log_message(3, "Error opening interface device: %s\n", strerror(errno));
    return std::nullopt;
  }
  struct ifreq mask_req;
  if (!ask_interface(sock.fd, SIOCGIFNETMASK, ifname, mask_req)) {
    log_message(3, "Error opening netmask device: %s\n", strerror(errno));
    return std::nullopt;
  }
  return format_subnet(ipv4_of(addr_req, false), ipv4_of(mask_req, true));
}

std::optional<std::string> arp_lookup_mac_in(const char* table_path, const char* peer_ip,
                                             const char* device) {
  File table(fopen(table_path, "re"));
  if (!table) return std::nullopt;
  std::unique_ptr<char, FreeLine> line;
  size_t capacity = 0;
  // One entry per line, read line by line: a hardware address longer than 17 characters
  // (InfiniBand's has 59) must not shift the words of every entry after it.
  auto next_line = [&]() {
    char* raw = line.release();
    ssize_t length = getline(&raw, &capacity, table.get());
    line.reset(raw);
    return length >= 0;
  };
  // The header: "IP address HW type Flags HW address Mask Device".
  if (!next_line()) return std::nullopt;
  while (next_line()) {
    char ip[16];
    char hw[18];
    char dev[IFNAMSIZ + 1] = "";
    if (sscanf(line.get(), "%15s %*s %*s %17s %*s %16s", ip, hw, dev) < 2) continue;
    // Compared with the terminators, so 10.0.0.1 never matches 10.0.0.10.
    if (strncasecmp(peer_ip, ip, sizeof ip) != 0) continue;
    if (device && strcmp(device, dev) != 0) continue;
    return std::string(hw);
  }
  return std::nullopt;
}

std::optional<std::string> arp_lookup_mac(const char* peer_ip, const char* device) {
  // A single-entry get names its interface; for any interface the table file answers.
  if (!device) return arp_lookup_mac_in(neighbour_table, peer_ip, device);
  struct in_addr address;
  if (inet_pton(AF_INET, peer_ip, &address) != 1) return std::nullopt;
  NeighbourReply reply{NeighbourReply::failed, {}, 0};
  {
    std::lock_guard<std::mutex> lock(neighbour_mutex);
    if (kernel_refuses_get) return arp_lookup_mac_in(neighbour_table, peer_ip, device);
    int fd = neighbour_socket.get();
    if (fd < 0) return std::nullopt;
    for (;;) {
      bool fresh = false;
      int index = neighbour_socket.index_of(fd, device, &fresh);
      if (index < 0) return std::nullopt;
      reply = ask_neighbour(fd, neighbour_socket.next_sequence(), index, address);
      if (reply.kind == NeighbourReply::entry || reply.kind == NeighbourReply::refused) break;
      // A kept index that no longer finds the peer may be of an interface made anew: once more
      // with the index asked now.
      neighbour_socket.forget_index();
      if (fresh || reply.kind == NeighbourReply::failed) break;
    }
    if (reply.kind == NeighbourReply::refused) kernel_refuses_get = true;
    if (reply.kind == NeighbourReply::failed) neighbour_socket.reset();
  }
  switch (reply.kind) {
    case NeighbourReply::entry: return reply.mac;
    case NeighbourReply::no_entry: return std::nullopt;
    case NeighbourReply::refused:
      log_message(6, "Neighbour lookups read %s: the kernel refuses single-entry gets (%s)\n",
                  neighbour_table, strerror(reply.error));
      return arp_lookup_mac_in(neighbour_table, peer_ip, device);
    case NeighbourReply::failed:
      log_message(3, "Error asking the neighbour table: %s\n", strerror(reply.error));
      return std::nullopt;
  }
  return std::nullopt;
}
