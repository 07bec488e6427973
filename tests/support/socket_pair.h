// SPDX-License-Identifier: GPL-2.0-or-later
// Connected sockets for the unit tests and the benchmarks, owned so that every end is closed
// when its owner goes, also when a case fails half-way. Free of the test framework, so that
// the benchmark tool can use it too.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <string>
#include <vector>

/// One socket descriptor, closed when the object goes. It converts to the descriptor, so it
/// can be handed to the code under test and to the socket calls as it is.
class Socket {
 public:
  explicit Socket(int fd = -1) : fd_(fd) {}
  ~Socket() { reset(); }
  Socket(Socket&& other) noexcept : fd_(other.release()) {}
  Socket& operator=(Socket&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  operator int() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  /// Closes the descriptor held (if any) and holds `fd` instead.
  void reset(int fd = -1);
  /// Hands the descriptor over to a caller that closes it itself.
  int release();

 private:
  int fd_;
};

/// Two connected ends: the code under test reads or writes `ours`, the caller plays `peer`.
struct SocketPair {
  /// A local pair of `type`; SOCK_SEQPACKET keeps every send apart as a record of its own.
  explicit SocketPair(int type = SOCK_STREAM);
  /// A TCP connection over loopback (`ours` the accepted end), where a piece of an answer
  /// that is held back really waits, as it would on the LAN.
  static SocketPair over_loopback();

  bool connected() const { return ours.valid() && peer.valid(); }
  /// Sends all of `bytes` from the peer in one call; false when it took less.
  bool send_from_peer(const std::string& bytes) const;
  /// Ends the peer's output: the code under test then reads the end of input.
  void end_peer_output() const;
  /// Takes what is waiting for `ours`, without waiting for more.
  std::string unread() const;
  /// What is waiting for `ours`, up to `limit` bytes, left in place.
  std::string waiting(size_t limit = 8192) const;
  /// What is waiting for the peer, one entry per receive (per record on SOCK_SEQPACKET).
  std::vector<std::string> peer_records() const;

  Socket ours, peer;

 private:
  struct Unconnected {};
  explicit SocketPair(Unconnected) {}
};

/// A TCP connection to `ip`:`port`; an invalid socket when it cannot be made.
Socket connect_tcp(const std::string& ip, int port);
