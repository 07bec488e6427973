// The portal's listening socket and the loop that serves one connection at a time.
#pragma once

#include <chrono>

using Clock = std::chrono::steady_clock;

/// How long one connection may hold the accept loop, from its accept to its close.
/// A whole-connection bound, so a client that trickles bytes is cut off too.
constexpr std::chrono::seconds connection_deadline{5};

struct ClientRecord {
  char peer_ip[16] = {};
  int client_socket = -1;
  Clock::time_point deadline = Clock::time_point::max();
};

/// Binds `portal_port` on the internal interface's address only; fatal on every failure.
int open_listener();

/// Accepts and serves connections for ever. Between two connections it runs the
/// operations that signals have asked for (see daemon/signals.h).
[[noreturn]] void accept_loop(int listener);
