// SPDX-License-Identifier: GPL-2.0-or-later
#include "portal/session.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "base/log.h"

PortalSession::PortalSession(const ClientRecord& client) : client_(client) {
  log_message(7, "Got request from %s\n", client_.peer_ip);
}

PortalSession::~PortalSession() {
  if (client_.client_socket >= 0) close(client_.client_socket);
}

Clock::time_point PortalSession::wake_at() const {
  return state_ == State::lingering ? linger_until_ : client_.deadline;
}

PortalSession::State PortalSession::on_readable(Clock::time_point now) {
  if (state_ == State::reading)
    read_request_bytes(now);
  else if (state_ == State::lingering)
    discard_lingering();
  return state_;
}

PortalSession::State PortalSession::on_timer(Clock::time_point now) {
  if (state_ == State::reading && now >= client_.deadline) {
    // Past the deadline the peer counts as gone: the request ends as it stands.
    answer(reader_.finish(), now);
  }
  if (state_ == State::waiting && now >= client_.deadline) on_rule_done(now);
  if (state_ == State::lingering && now >= linger_until_) state_ = State::done;
  return state_;
}

void PortalSession::read_request_bytes(Clock::time_point now) {
  // Peek, let the reader take what belongs to the request, and receive exactly that: a byte
  // past the request never leaves the socket before the answer.
  if (now >= client_.deadline) {
    answer(reader_.finish(), now);
    return;
  }
  char chunk[line_buffer_size];
  size_t taken_in_all = 0;
  while (taken_in_all < read_budget_per_event) {
    ssize_t seen = recv(fd(), chunk, sizeof chunk, MSG_PEEK | MSG_DONTWAIT);
    if (seen < 0 && errno == EINTR) continue;
    if (seen < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (seen <= 0) {
      answer(reader_.finish(), now);  // end of input, or an error: nothing more will come
      return;
    }
    size_t taken = 0;
    RequestReader::Status status = reader_.feed(chunk, static_cast<size_t>(seen), &taken);
    if (taken > 0) {
      ssize_t got;
      do {
        got = recv(fd(), chunk, taken, MSG_DONTWAIT);
      } while (got < 0 && errno == EINTR);
    }
    taken_in_all += taken;
    if (status != RequestReader::Status::need_more) {
      answer(status, now);
      return;
    }
  }
}

void PortalSession::answer(RequestReader::Status status, Clock::time_point now) {
  admitted_ = answer_request(fd(), client_.peer_ip, status == RequestReader::Status::request,
                             reader_.request());
  if (admitted_ && admitted_->rule != 0) {
    state_ = State::waiting;  // the 302 waits for its own rule, and nothing else waits for it
    return;
  }
  if (admitted_) send_admission(fd(), *admitted_);
  end_answer(now);
}

PortalSession::State PortalSession::on_rule_done(Clock::time_point now) {
  if (state_ != State::waiting) return state_;
  send_admission(fd(), *admitted_);
  end_answer(now);
  return state_;
}

void PortalSession::end_answer(Clock::time_point now) {
  // The end of the answer leaves now; what the peer still sends is read and dropped.
  shutdown(fd(), SHUT_WR);
  if (admitted_) complete_admission(*admitted_);
  admitted_.reset();
  state_ = State::lingering;
  linger_until_ = std::min(now + linger_time, client_.deadline);
}

void PortalSession::discard_lingering() {
  char sink[4096];
  while (discarded_ < linger_bytes) {
    ssize_t n = recv(fd(), sink, sizeof sink, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) break;  // the peer has closed: the exchange ended normally
    discarded_ += static_cast<size_t>(n);
  }
  state_ = State::done;
}
