// SPDX-License-Identifier: GPL-2.0-or-later
// One portal connection served in steps as its bytes arrive, so that one thread can hold many
// at once: read the request, answer it (an admission once its queued rule has run), then
// linger until the peer has closed its side.
#pragma once

#include <chrono>
#include <cstddef>

#include <optional>

#include "portal/connection.h"
#include "portal/handler.h"
#include "portal/http.h"

/// After the answer, what the peer still sends (a body, a pipelined request) is read and dropped
/// for at most this long and this much, within the connection's deadline, so that the peer sees
/// the whole answer and a normal end of stream instead of a reset.
constexpr std::chrono::milliseconds linger_time{1000};
constexpr size_t linger_bytes = 64 * 1024;

/// What one readable event may take of a connection before the others get their turn.
constexpr size_t read_budget_per_event = 16 * 1024;

class PortalSession {
 public:
  /// waiting: an admission whose rule is queued (rule()); its 302 leaves with on_rule_done().
  enum class State { reading, waiting, lingering, done };

  /// Takes the accepted connection (its descriptor is non-blocking) and logs it.
  explicit PortalSession(const ClientRecord& client);
  ~PortalSession();
  PortalSession(const PortalSession&) = delete;
  PortalSession& operator=(const PortalSession&) = delete;

  /// The socket has something to read, or the peer has gone.
  State on_readable(Clock::time_point now);
  /// The loop's clock has reached wake_at(). A session still waiting at its deadline answers
  /// then: the admission stands, and the rule is on its way.
  State on_timer(Clock::time_point now);
  /// The queued rule that a waiting session waits for has run.
  State on_rule_done(Clock::time_point now);
  /// The rule a waiting session waits for.
  JobId rule() const { return admitted_ ? admitted_->rule : 0; }
  /// When the session must be woken even if nothing arrives: its deadline, or its linger's end.
  Clock::time_point wake_at() const;
  State state() const { return state_; }
  int fd() const { return client_.client_socket; }
  const char* peer_ip() const { return client_.peer_ip; }

 private:
  void answer(RequestReader::Status status, Clock::time_point now);
  void end_answer(Clock::time_point now);
  void read_request_bytes(Clock::time_point now);
  void discard_lingering();

  ClientRecord client_;
  RequestReader reader_;
  State state_ = State::reading;
  std::optional<Admitted> admitted_;
  Clock::time_point linger_until_{};
  size_t discarded_ = 0;
};
