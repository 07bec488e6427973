#include "netinfo/netinfo.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "daemon/log.h"

namespace {

constexpr const char* neighbour_table = "/proc/net/arp";

// Closes the descriptor when the query returns, on every path.
struct Socket {
  int fd;
  ~Socket() {
    if (fd >= 0) close(fd);
  }
};

struct ifreq request_for(const char* ifname) {
  struct ifreq req;
  memset(&req, 0, sizeof req);
  // The kernel's field is IFNAMSIZ bytes; a longer name reaches it cut, without a terminator.
  strncpy(req.ifr_name, ifname, IFNAMSIZ);
  return req;
}

uint32_t ipv4_of(const struct ifreq& req, bool netmask) {
  const struct sockaddr& sa = netmask ? req.ifr_netmask : req.ifr_addr;
  struct sockaddr_in in;
  memcpy(&in, &sa, sizeof in);
  return in.sin_addr.s_addr;
}

}  // namespace

std::optional<std::string> interface_address(const char* ifname) {
  struct ifreq req = request_for(ifname);
  Socket sock{socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (sock.fd < 0) {
    log_message(3, "Error opening socket: %s\n", strerror(errno));
    return std::nullopt;
  }
  if (ioctl(sock.fd, SIOCGIFADDR, &req) < 0) {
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
  struct ifreq addr_req = request_for(ifname);
  if (ioctl(sock.fd, SIOCGIFADDR, &addr_req) < 0) {
    log_message(3, "Error opening interface device: %s\n", strerror(errno));
    return std::nullopt;
  }
  struct ifreq mask_req = request_for(ifname);
  if (ioctl(sock.fd, SIOCGIFNETMASK, &mask_req) < 0) {
    log_message(3, "Error opening netmask device: %s\n", strerror(errno));
    return std::nullopt;
  }
  return format_subnet(ipv4_of(addr_req, false), ipv4_of(mask_req, true));
}

std::optional<std::string> arp_lookup_mac_in(const char* table_path, const char* peer_ip) {
  FILE* table = fopen(table_path, "re");
  if (!table) return std::nullopt;
  std::optional<std::string> mac;
  // The header line has nine words: "IP address HW type Flags HW address Mask Device".
  if (fscanf(table, "%*s %*s %*s %*s %*s %*s %*s %*s %*s") != EOF) {
    char ip[16];
    char hw[18];
    while (fscanf(table, "%15s %*s %*s %17s %*s %*s\n", ip, hw) == 2) {
      if (strncasecmp(peer_ip, ip, sizeof ip) == 0) {
        mac = std::string(hw);
        break;
      }
    }
  }
  fclose(table);
  return mac;
}

std::optional<std::string> arp_lookup_mac(const char* peer_ip) {
  return arp_lookup_mac_in(neighbour_table, peer_ip);
}
