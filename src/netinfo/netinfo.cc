#include "netinfo/netinfo.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/file.h"
#include "base/log.h"

namespace {

constexpr const char* neighbour_table = "/proc/net/arp";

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
  return arp_lookup_mac_in(neighbour_table, peer_ip, device);
}
