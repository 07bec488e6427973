// One portal connection served in steps as its bytes arrive, so that one thread can hold many
// at once: read the request, answer it, then linger until the peer has closed its side.
#pragma once

#include <chrono>
#include <cstddef>

#include "portal/connection.h"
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
  enum class State { reading, lingering, done };

  /// Takes the accepted connection (its descriptor is non-blocking) and logs it.
  explicit PortalSession(const ClientRecord& client);
  ~PortalSession();
  PortalSession(const PortalSession&) = delete;
  PortalSession& operator=(const PortalSession&) = delete;

  /// The socket has something to read, or the peer has gone.
  State on_readable(Clock::time_point now);
  /// The loop's clock has reached wake_at().
  State on_timer(Clock::time_point now);
  /// When the session must be woken even if nothing arrives: its deadline, or its linger's end.
  Clock::time_point wake_at() const;
  State state() const { return state_; }
  int fd() const { return client_.client_socket; }
  const char* peer_ip() const { return client_.peer_ip; }

 private:
  void answer(RequestReader::Status status, Clock::time_point now);
  void read_request_bytes(Clock::time_point now);
  void discard_lingering();

  ClientRecord client_;
  RequestReader reader_;
  State state_ = State::reading;
  Clock::time_point linger_until_{};
  size_t discarded_ = 0;
};
