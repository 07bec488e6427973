// One accepted portal connection and the time it may take.
#pragma once

#include <chrono>

using Clock = std::chrono::steady_clock;

/// How long one connection may take, from its accept to its close.
/// A whole-connection bound, so a client that trickles bytes is cut off too.
constexpr std::chrono::seconds connection_deadline{5};

struct ClientRecord {
  char peer_ip[16] = {};
  int client_socket = -1;
  Clock::time_point deadline = Clock::time_point::max();
};
