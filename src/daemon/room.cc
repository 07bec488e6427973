// SPDX-License-Identifier: GPL-2.0-or-later
#include "daemon/room.h"

#include <map>

namespace {

// An entry being resolved, or FAILED, shows this address: it names no device.
constexpr std::string_view unresolved_mac = "00:00:00:00:00:00";

}  // namespace

std::string peer_key(const char* peer_ip, const std::optional<std::string>& mac) {
  // Without the all-zero test, all devices still being resolved would share one key and so one
  // cap.
  if (mac && !mac->empty() && *mac != unresolved_mac) return *mac;
  return peer_ip;
}

std::optional<size_t> connection_to_close(const std::vector<HeldConnection>& held) {
  struct Peer {
    size_t count = 0;
    size_t oldest = 0;  // index into held
  };
  std::map<std::string_view, Peer> peers;
  for (size_t i = 0; i < held.size(); ++i) {
    auto [it, fresh] = peers.try_emplace(held[i].peer, Peer{0, i});
    Peer& peer = it->second;
    ++peer.count;
    // The strict comparison keeps the lower index when accept times are equal.
    if (!fresh && held[i].accepted < held[peer.oldest].accepted) peer.oldest = i;
  }
  std::optional<size_t> victim;
  size_t most = 0;
  for (const auto& [key, peer] : peers) {
    // Peers come in key order, not by age, so a tie in count needs this test. If "a" holds indexes
    // 1 and 2 and "b" holds 0 and 3, accepted in index order, "a" is chosen first, then "b"
    // replaces it with victim 0.
    bool older =
        victim && (held[peer.oldest].accepted < held[*victim].accepted ||
                   (held[peer.oldest].accepted == held[*victim].accepted && peer.oldest < *victim));
    if (peer.count > most || (peer.count == most && older)) {
      most = peer.count;
      victim = peer.oldest;
    }
  }
  return victim;
}
