// SPDX-License-Identifier: GPL-2.0-or-later
#include "daemon/control_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/control_client.h"
#include "base/control_request.h"
#include "base/log.h"
#include "policy/control.h"

namespace {

constexpr int control_backlog = 16;  // requests come one at a time from an administrator
std::string bound_path;

}  // namespace

int open_control_socket(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path)
    fatal_error(("Control socket path too long: " + path).c_str());
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) fatal_error(strerror(errno));
  // A socket left by a daemon that was killed is only a name now: it is replaced. One that
  // answers belongs to a daemon that runs: this start ends before it touches anything of it.
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool live = probe >= 0 && connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (probe >= 0) close(probe);
    if (live)
      fatal_error(("Another qeld is running: its control socket " + path + " answers").c_str());
    unlink(path.c_str());
  }
  // Created 0600 from the start, never open to others for a moment.
  mode_t old_mask = umask(0177);
  int bound = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  umask(old_mask);
  if (bound < 0 || listen(fd, control_backlog) < 0) {
    std::string why = "Control socket " + path + ": " + strerror(errno);
    fatal_error(why.c_str());
  }
  bound_path = path;
  return fd;
}

void remove_control_socket() {
  if (!bound_path.empty()) unlink(bound_path.c_str());
}

bool control_peer_allowed(int fd) {
  ucred cred{};
  socklen_t length = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0 && cred.uid == 0) return true;
  log_message(4, "Control request refused: peer uid %ld, pid %ld is not root\n",
              static_cast<long>(cred.uid), static_cast<long>(cred.pid));
  return false;
}

void refuse_control_connection(int fd, ControlRefusal why, size_t open) {
  std::string text =
      why == ControlRefusal::busy
          ? "the daemon is serving " + std::to_string(open) +
                " control connections already, as many as it takes at once: try again shortly"
          : std::string("the daemon answers root only");
  std::string line = control_error_answer(text) + "\n";
  // What the peer sent is taken first: a close with unread bytes would reset the connection
  // before the peer reads why.
  char sink[control_request_limit];
  while (recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
  }
  ssize_t sent = send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  (void)sent;  // a peer that went away, or one whose buffer is full, only misses the reason
  close(fd);
}

ControlSession::ControlSession(int fd, Clock::time_point deadline) : fd_(fd), deadline_(deadline) {
  // Room for the largest answer the tool reads, beyond the system's limit for others: the
  // daemon runs as root, and the answer must leave in one go.
  int size = static_cast<int>(control_answer_limit);
  if (setsockopt(fd_, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
    setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

ControlSession::~ControlSession() {
  close(fd_);
}

ControlSession::State ControlSession::on_readable(Clock::time_point) {
  char chunk[control_request_limit];
  if (state_ == State::waiting) {
    // The request is in: what else comes is dropped, and a tool that went away loses its answer.
    ssize_t n;
    do {
      n = recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
    } while (n > 0 || (n < 0 && errno == EINTR));
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) state_ = State::done;
    return state_;
  }
  for (;;) {
    ssize_t n = recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return state_;
    if (n <= 0) {
      answer(control_error_answer(line_.empty() ? "empty request" : "request without line end"));
      return state_;
    }
    const char* end = static_cast<const char*>(std::memchr(chunk, '\n', static_cast<size_t>(n)));
    size_t take = end ? static_cast<size_t>(end - chunk) : static_cast<size_t>(n);
    line_.append(chunk, take);
    if (line_.size() >= control_request_limit) {
      answer(control_error_answer("request too long"));
      return state_;
    }
    if (!end) continue;
    std::string error;
    std::optional<ControlRequest> request = parse_control_request(line_, &error);
    if (!request) {
      answer(control_error_answer(error));
    } else {
      std::string text;
      {
        // Its rules queue like any other firewall work: the portal goes on while they run,
        // and the answer leaves once they have.
        QueueCommands queued;
        text = serve_control_request(*request, time(nullptr));
      }
      answer_when_done(text);
    }
    return state_;
  }
}

ControlSession::State ControlSession::on_timer(Clock::time_point now) {
  if (now < deadline_) return state_;
  if (state_ == State::waiting)
    answer(pending_);
  else if (state_ == State::reading)
    answer(control_error_answer("no request before the deadline"));
  return state_;
}

void ControlSession::answer_when_done(const std::string& text) {
  waits_for_[0] = last_queued_command(Family::ipv4);
  waits_for_[1] = last_queued_command(Family::ipv6);
  pending_ = text;
  state_ = State::waiting;
  on_commands_progress();
}

ControlSession::State ControlSession::on_commands_progress() {
  if (state_ == State::waiting && queued_command_ended(Family::ipv4, waits_for_[0]) &&
      queued_command_ended(Family::ipv6, waits_for_[1]))
    answer(pending_);
  return state_;
}

void ControlSession::answer(const std::string& text) {
  std::string line = text + "\n";
  // More than the tool reads would be lost anyway; it learns why instead.
  if (line.size() > control_answer_limit)
    line = control_error_answer("the answer is too large (" + std::to_string(line.size()) +
                                " bytes)") +
           "\n";
  // The socket's buffer holds the whole answer (see ControlSession's constructor), so that
  // it leaves at once and a tool that stops reading never holds the loop.
  size_t sent = 0;
  while (sent < line.size()) {
    ssize_t n = send(fd_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // An administrator's tool that went away loses its answer, nothing else.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
      log_message(4, "Control answer cut short: %zu of %zu bytes sent\n", sent, line.size());
    break;
  }
  state_ = State::done;
}
