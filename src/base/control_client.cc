// SPDX-License-Identifier: GPL-2.0-or-later
#include "base/control_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

using Clock = std::chrono::steady_clock;

// Carries one request and its answer over a Unix stream socket and turns each failure into a text
// for the caller. exchange prepares its messages first, then connects, sends the line and collects
// bytes until a line end, the daemon's close, the size limit or the deadline. An owner object
// holds the descriptor, so every return closes it. A send that fails because the peer has closed
// still leads into the reading loop, where an answer may be waiting.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string seconds_text(std::chrono::milliseconds timeout) {
  char text[32];
  // %g drops trailing zeros: 10000 ms reads "10 s", 1500 ms reads "1.5 s".
  std::snprintf(text, sizeof text, "%g s", static_cast<double>(timeout.count()) / 1000);
  return text;
}

}  // namespace

bool exchange(const std::string& path, const std::string& line, std::chrono::milliseconds timeout,
              std::string* answer, std::string* error) {
  auto fail = [&](const std::string& why) {
    *error = why;
    return false;
  };
  auto system_error = [&](const std::string& what, int number) {
    return fail(what + " " + path + ": " + std::strerror(number));
  };
  const std::string no_answer =
      "no answer from the daemon at " + path + " within " + seconds_text(timeout);
  const std::string closed = "the daemon at " + path + " closed the connection without an answer";

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path must hold the terminator too, so a path of exactly its size is refused; the copy
  // below takes size() + 1 bytes for that reason.
  if (path.size() >= sizeof address.sun_path) return fail("socket path too long: " + path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // Fixed once before connecting, so the time spent on connect and send shortens what the reading
  // loop may still wait.
  const Clock::time_point deadline = Clock::now() + timeout;

  Descriptor sock(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return system_error("cannot make a socket for", errno);
  // On a Unix socket the send timeout bounds connect as well: a daemon whose backlog is full
  // keeps a connect waiting.
  timeval limit{};
  limit.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  limit.tv_usec = static_cast<suseconds_t>(timeout.count() % 1000 * 1000);
  if (setsockopt(sock.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0)
    return system_error("cannot set a timeout on the socket for", errno);
  if (connect(sock.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (errno == EAGAIN) return fail(no_answer);
    return system_error("cannot reach the daemon at", errno);
  }
  for (size_t sent = 0; sent < line.size();) {
    // send may take only part of the line, and the loop goes on from `sent`. MSG_NOSIGNAL turns a
    // closed peer into EPIPE; without it SIGPIPE would end the process.
    ssize_t n = send(sock.get(), line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return fail(no_answer);
    // A daemon that refuses the connection answers why and closes before reading: its answer
    // may be waiting all the same.
    if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) break;
    if (n < 0) return system_error("cannot send the request to the daemon at", errno);
    sent += static_cast<size_t>(n);
  }

  std::string got;
  for (;;) {
    // Rounded up, so that a last fraction of a millisecond is still waited for as 1 instead of
    // counting as expired.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return fail(no_answer);
    pollfd wait{sock.get(), POLLIN, 0};
    int ready = poll(&wait, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return system_error("cannot wait for the daemon at", errno);
    if (ready == 0) return fail(no_answer);
    char chunk[4096];
    // The cap keeps `got` within the limit. It is not 0 here, as a full buffer has already
    // returned below; a read of 0 bytes would look like a close.
    ssize_t n =
        recv(sock.get(), chunk, std::min(sizeof chunk, control_answer_limit - got.size()), 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // A daemon that closes with the request unread resets the connection.
    if (n < 0 && errno == ECONNRESET && got.empty()) return fail(closed);
    if (n < 0) return system_error("cannot read the answer of the daemon at", errno);
    if (n == 0) break;
    got.append(chunk, static_cast<size_t>(n));
    size_t end = got.find('\n');
    if (end != std::string::npos) {
      got.resize(end);
      break;
    }
    if (got.size() >= control_answer_limit) {
      return fail("the answer of the daemon at " + path + " is longer than " +
                  std::to_string(control_answer_limit) + " bytes");
    }
  }
  // A close after some text is accepted as the end of the answer; an empty line counts as none.
  if (got.empty()) return fail(closed);
  *answer = got;
  return true;
}
