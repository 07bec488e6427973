// SPDX-License-Identifier: GPL-2.0-or-later
// What a portal connection counts against, and which held one gives way when all are taken.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "portal/connection.h"

/// What the per-peer cap counts a connection against: the device's MAC from the neighbour
/// table, so that the addresses of one device share one cap, or its IPv4 address when the
/// table has no usable entry (none, or one still being resolved).
std::string peer_key(const char* peer_ip, const std::optional<std::string>& mac);

/// One held connection as the choice sees it.
struct HeldConnection {
  std::string_view peer;  // its peer_key
  Clock::time_point accepted;
};

/// Which of `held` to close so that a newcomer fits: the oldest connection of the peer that
/// holds the most; between peers that hold as many, the one whose oldest connection is the
/// oldest of all. Equal accept times go by the order of `held` (the order of accepting).
/// Nothing when `held` is empty.
std::optional<size_t> connection_to_close(const std::vector<HeldConnection>& held);
