// SPDX-License-Identifier: GPL-2.0-or-later
// One accepted portal connection and the time it may take.
#pragma once

#include <algorithm>
#include <chrono>
#include <climits>

using Clock = std::chrono::steady_clock;

/// How long one connection may take, from its accept to its close.
/// A whole-connection bound, so a client that trickles bytes is cut off too.
constexpr std::chrono::seconds connection_deadline{5};

struct ClientRecord {
  char peer_ip[16] = {};
  int client_socket = -1;
  Clock::time_point deadline = Clock::time_point::max();
};

/// Milliseconds from `now` to `at` for a poll or epoll wait: 0 once it has passed, rounded up so
/// that a wait never ends just short of it and spins, at most INT_MAX.
inline int milliseconds_until(Clock::time_point at, Clock::time_point now) {
  if (at <= now) return 0;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(at - now).count();
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

/// The shorter of two waits in milliseconds, where -1 waits for ever.
inline int shorter_wait(int a, int b) {
  return a < 0 ? b : b < 0 ? a : std::min(a, b);
}
