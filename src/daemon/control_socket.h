// The control socket: a Unix stream socket that serves one request per connection to root.
#pragma once

#include <string>

#include "portal/connection.h"

/// Replaces a socket a killed daemon left behind, binds `path` with mode 0600 and listens;
/// fatal on failure.
int open_control_socket(const std::string& path);

/// Removes the socket at a clean exit.
void remove_control_socket();

/// One control connection: reads its line, answers it, closes.
class ControlSession {
 public:
  enum class State { reading, done };
  ControlSession(int fd, Clock::time_point deadline);
  ~ControlSession();
  ControlSession(const ControlSession&) = delete;
  ControlSession& operator=(const ControlSession&) = delete;

  State on_readable(Clock::time_point now);
  State on_timer(Clock::time_point now);
  Clock::time_point wake_at() const { return deadline_; }
  State state() const { return state_; }
  int fd() const { return fd_; }

 private:
  void answer(const std::string& text);

  int fd_;
  Clock::time_point deadline_;
  std::string line_;
  State state_ = State::reading;
};

/// Whether the peer of an accepted control connection is root; logs a refusal at level 4.
bool control_peer_allowed(int fd);
