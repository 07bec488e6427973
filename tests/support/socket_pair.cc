// SPDX-License-Identifier: GPL-2.0-or-later
#include "support/socket_pair.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

// Holds socket descriptors by ownership and builds connected pairs on them, either local or over
// loopback TCP. An end that could not be made stays at -1, so callers test for validity and no
// error is thrown. The reads pass MSG_DONTWAIT: they return what has arrived by then and never
// block a test.
void Socket::reset(int fd) {
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

// Setting the field to -1 first keeps the destructor from closing a descriptor that now belongs to
// the caller; moves rely on this.
int Socket::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

// Close-on-exec throughout: an iptables the code under test starts must not hold an end open.
SocketPair::SocketPair(int type) {
  int fds[2];
  if (socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, fds) == 0) {
    ours.reset(fds[0]);
    peer.reset(fds[1]);
  }
}

SocketPair SocketPair::over_loopback() {
  SocketPair pair{Unconnected{}};
  Socket listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // port 0: the kernel picks a free one
  socklen_t len = sizeof addr;
  // After bind, getsockname overwrites addr with the port the kernel chose, which the connect
  // below needs.
  if (listener.valid() && bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      listen(listener, 1) == 0 &&
      getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    pair.peer.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // One thread can do both steps: the kernel completes the handshake into the listen backlog, so
    // connect returns before accept4 is called.
    if (pair.peer.valid() &&
        connect(pair.peer, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
      pair.ours.reset(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  }
  return pair;
}

bool SocketPair::send_from_peer(const std::string& bytes) const {
  // MSG_NOSIGNAL turns a write to a closed end into an error, hence false, where SIGPIPE would
  // kill the test process.
  return send(peer, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

void SocketPair::end_peer_output() const {
  shutdown(peer, SHUT_WR);
}

std::string SocketPair::unread() const {
  std::string rest;
  char chunk[4096];
  ssize_t n;
  // Ends on 0 (end of input) as well as on -1 (nothing waiting), so the result does not tell the
  // two apart.
  while ((n = recv(ours, chunk, sizeof chunk, MSG_DONTWAIT)) > 0)
    rest.append(chunk, static_cast<size_t>(n));
  return rest;
}

std::string SocketPair::waiting(size_t limit) const {
  std::string buf(limit, '\0');
  ssize_t n = recv(ours, &buf[0], buf.size(), MSG_PEEK | MSG_DONTWAIT);
  // With 5 bytes waiting and a limit of 8192, the buffer shrinks to 5; an error or end of input
  // gives an empty string.
  buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return buf;
}

std::vector<std::string> SocketPair::peer_records() const {
  std::vector<std::string> out;
  char chunk[4096];
  ssize_t n;
  while ((n = recv(peer, chunk, sizeof chunk, MSG_DONTWAIT)) > 0)
    out.emplace_back(chunk, static_cast<size_t>(n));
  return out;
}

Socket connect_tcp(const std::string& ip, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1) return Socket();
  Socket s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid() || connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return Socket();
  return s;
}
