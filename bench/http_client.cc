// SPDX-License-Identifier: GPL-2.0-or-later
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "bench.h"
#include "support/socket_pair.h"

namespace {

// Makes one HTTP exchange on a new IPv4 connection and times it from before the socket exists
// until the server closes. http_exchange binds to the device and source address the target names,
// sends the request, then reads the answer to its end while keeping only its beginning for
// status_of. An early return leaves its reason in the error field and no time measured.
// parse_target and browser_request prepare the arguments.
void set_timeouts(int fd, int timeout_ms) {
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);  // bounds connect too
}

// Gives 0 when there is no status line; "HTTP/1.1 200" has exactly the 12 characters required, and
// atoi stops after the digits.
int status_of(const std::string& head) {
  // "HTTP/1.x NNN ..."
  if (head.size() < 12 || head.compare(0, 5, "HTTP/") != 0) return 0;
  size_t blank = head.find(' ');
  if (blank == std::string::npos) return 0;
  return atoi(head.c_str() + blank + 1);
}

}  // namespace

Exchange http_exchange(const Target& target, const std::string& request, int timeout_ms,
                       bool keep_answer) {
  Exchange x;
  BenchClock::time_point start = BenchClock::now();
  Socket sock(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock.valid()) {
    x.error = strerror(errno);
    return x;
  }
  set_timeouts(sock, timeout_ms);
  if (!target.bind_device.empty() &&
      setsockopt(sock, SOL_SOCKET, SO_BINDTODEVICE, target.bind_device.c_str(),
                 static_cast<socklen_t>(target.bind_device.size())) < 0) {
    x.error = std::string("bind to device: ") + strerror(errno);
    return x;
  }
  if (!target.bind_address.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, target.bind_address.c_str(), &local.sin_addr);
    if (bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) {
      x.error = std::string("bind: ") + strerror(errno);
      return x;
    }
  }
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(static_cast<uint16_t>(target.port));
  inet_pton(AF_INET, target.address.c_str(), &peer.sin_addr);
  if (connect(sock, reinterpret_cast<sockaddr*>(&peer), sizeof peer) < 0) {
    x.error = std::string("connect: ") + strerror(errno);
    return x;
  }
  if (send(sock, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    x.error = std::string("send: ") + strerror(errno);
    return x;
  }
  std::string head;
  char chunk[4096];
  // Only the server's close ends the answer. The receive timeout applies to each recv, not to the
  // whole answer.
  for (;;) {
    ssize_t n = recv(sock, chunk, sizeof chunk, 0);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      x.error = std::string("recv: ") + strerror(errno);
      // A status that arrived before the failure is still reported, beside the error.
      x.status = status_of(head);
      return x;
    }
    // With a limit of 32 and 20 bytes kept, room is 12; at the limit it is 0 and further bytes are
    // read but dropped.
    size_t room =
        (keep_answer ? 1024 : 32) - std::min<size_t>(head.size(), keep_answer ? 1024 : 32);
    head.append(chunk, std::min(room, static_cast<size_t>(n)));
  }
  x.micros = micros_since(start);
  x.status = status_of(head);
  x.ok = x.status != 0;
  if (!x.ok) x.error = "no status line";
  if (keep_answer) x.answer = head;
  return x;
}

Target parse_target(const std::string& text) {
  Target t;
  size_t colon = text.rfind(':');
  t.address = text.substr(0, colon);
  // Without a colon, the substr above took the whole text.
  t.port = colon == std::string::npos ? 80 : atoi(text.c_str() + colon + 1);
  return t;
}

// Connection: close matters here, because http_exchange waits for the server to close.
std::string browser_request(bool host) {
  std::string r = "GET /news/index.html?page=2 HTTP/1.1\r\n";
  if (host) r += "Host: www.example.test\r\n";
  r += "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:115.0) Gecko/20100101 Firefox/115.0\r\n"
       "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;"
       "q=0.8\r\n"
       "Accept-Language: en-GB,en;q=0.5\r\n"
       "Accept-Encoding: gzip, deflate\r\n"
       "Connection: close\r\n"
       "Upgrade-Insecure-Requests: 1\r\n";
  if (!host) r += "DNT: 1\r\nSec-GPC: 1\r\n";  // the same size without the Host line
  r += "\r\n";
  return r;
}
