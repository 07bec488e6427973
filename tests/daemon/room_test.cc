// SPDX-License-Identifier: GPL-2.0-or-later
#include "daemon/room.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A held connection as "peer@seconds": its key and its accept time in seconds from a start.
std::vector<HeldConnection> held_of(const std::vector<std::string>& texts,
                                    std::vector<std::string>& keys) {
  keys.clear();
  keys.reserve(texts.size());  // the views below point into it
  std::vector<HeldConnection> held;
  for (const std::string& text : texts) {
    // "a@5" gives the key "a" and an accept time five seconds after the clock's epoch; only the
    // order of the times matters to the tests.
    size_t at = text.find('@');
    keys.push_back(text.substr(0, at));
    held.push_back(
        {keys.back(), Clock::time_point{} + std::chrono::seconds(std::stoi(text.substr(at + 1)))});
  }
  return held;
}

}  // namespace

TEST(ConnectionToClose, TheOldestOfThePeerThatHoldsTheMost) {
  struct Case {
    const char* what;
    std::vector<std::string> held;
    // An index into `held`, not an accept time; nullopt when there is nothing to close.
    std::optional<size_t> victim;
  };
  // In the third case b holds three connections to a's two, so a@1 is spared although it is the
  // oldest, and b@2 at index 1 goes. In the tie, a and b hold two each: b@2 is older than a@4, so
  // index 1 goes again, while c@1, older still, holds only one and does not count.
  const Case cases[] = {
      {"nothing held", {}, std::nullopt},
      {"one connection", {"a@5"}, 0},
      {"the peer with the most, not the oldest connection overall",
       {"a@1", "b@2", "b@3", "a@4", "b@5"},
       1},
      {"its oldest, wherever it stands", {"b@9", "a@1", "b@3", "b@7"}, 2},
      {"a tie of counts: the peer holding the oldest connection of all",
       {"a@4", "b@2", "a@5", "b@6", "c@1"},
       1},
      {"all hold one: the oldest of all", {"c@3", "a@2", "b@1", "d@4"}, 2},
      {"equal accept times go by order", {"b@1", "a@1", "a@1", "b@1"}, 0},
      {"a peer's own equal times go by order too", {"a@2", "b@1", "b@1", "b@1", "a@0"}, 1},
      {"one big peer among many small ones",
       {"x@1", "y@2", "z@3", "big@8", "big@6", "big@7", "w@0"},
       4},
  };
  for (const Case& c : cases) {
    // Declared before `held` and kept as long, because the held connections only view these
    // strings.
    std::vector<std::string> keys;
    std::vector<HeldConnection> held = held_of(c.held, keys);
    EXPECT_EQ(connection_to_close(held), c.victim) << c.what;
  }
}

TEST(PeerKey, TheDeviceWhenTheNeighbourTableKnowsItElseTheAddress) {
  struct Case {
    // The MAC address found for the peer, or nullopt where there is none; the key then falls back
    // to the IP address.
    std::optional<std::string> mac;
    const char* key;
  };
  const Case cases[] = {
      {"02:f6:00:00:00:01", "02:f6:00:00:00:01"},
      {std::nullopt, "10.200.0.60"},
      {"00:00:00:00:00:00", "10.200.0.60"},  // still being resolved, or FAILED
      {"", "10.200.0.60"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(peer_key("10.200.0.60", c.mac), c.key) << c.mac.value_or("none");
}
