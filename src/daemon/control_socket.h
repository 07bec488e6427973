// SPDX-License-Identifier: GPL-2.0-or-later
// The control socket: a Unix stream socket that serves one request per connection to root.
#pragma once

#include <string>

#include "firewall/runner.h"
#include "portal/connection.h"

/// Replaces a socket a killed daemon left behind, binds `path` with mode 0600 and listens;
/// fatal on failure.
int open_control_socket(const std::string& path);

/// Removes the socket at a clean exit.
void remove_control_socket();

/// One control connection: reads its line, answers it once the firewall commands that its
/// request queued have ended, closes.
class ControlSession {
 public:
  /// waiting: the answer is ready and waits for the queued commands (on_commands_progress).
  enum class State { reading, waiting, done };
  ControlSession(int fd, Clock::time_point deadline);
  ~ControlSession();
  ControlSession(const ControlSession&) = delete;
  ControlSession& operator=(const ControlSession&) = delete;

  State on_readable(Clock::time_point now);
  /// At the deadline a waiting answer leaves as it is: the commands are on their way.
  State on_timer(Clock::time_point now);
  /// Queued commands have ended: a waiting answer leaves once all of its request's have.
  State on_commands_progress();
  Clock::time_point wake_at() const { return deadline_; }
  State state() const { return state_; }
  int fd() const { return fd_; }

 private:
  void answer(const std::string& text);
  void answer_when_done(const std::string& text);

  int fd_;
  Clock::time_point deadline_;
  std::string line_;
  std::string pending_;         // the answer of a waiting session
  JobId waits_for_[2] = {0, 0};  // the last command each family had queued after the request
  State state_ = State::reading;
};

/// Whether the peer of an accepted control connection is root; logs a refusal at level 4.
bool control_peer_allowed(int fd);

/// Why an accepted control connection is refused before its request is read.
enum class ControlRefusal {
  busy,      // every one of the `open` connections the daemon serves at once is taken
  not_root,  // the peer is not root
};

/// Tells the peer why in one error answer, without waiting for it, and closes the connection.
void refuse_control_connection(int fd, ControlRefusal why, size_t open);
