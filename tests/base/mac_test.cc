// SPDX-License-Identifier: GPL-2.0-or-later
#include "base/mac.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

// Checks two ways of reading a MAC address. leading_mac takes one from the front of a longer text,
// keeps its case and accepts a null pointer, while parse_mac needs the whole text to be an address
// and normalises it. Both answer a refusal with an empty optional.
TEST(LeadingMac, TakesSixHexPairsAtTheStartOnly) {
  struct Case {
    const char* id;
    std::optional<std::string> mac;
  };
  const Case cases[] = {
      {"00:1a:2b:3c:4d:99", "00:1a:2b:3c:4d:99"},
      {"00:1A:2B:3C:4D:5E kitchen", "00:1A:2B:3C:4D:5E"},
      {"00:1a:2b:3c:4d:99 -j ACCEPT", "00:1a:2b:3c:4d:99"},
      {"aa:bb:cc:dd:ee:ff:11", "aa:bb:cc:dd:ee:ff"},
      {"00:1a:2b:3c:4d", std::nullopt},
      {"00:1a:2b:3c:4d:9", std::nullopt},
      {"00:1a:2b:3c:4d:9g", std::nullopt},
      {"00-1a-2b-3c-4d-99", std::nullopt},
      {"0:1a:2b:3c:4d:99:", std::nullopt},
      {" 00:1a:2b:3c:4d:99", std::nullopt},
      {"printer", std::nullopt},
      {"", std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(leading_mac(c.id), c.mac) << (c.id ? c.id : "(null)");
}

// The separator must be the same throughout, and a trailing colon is refused, although leading_mac
// ignores what follows the sixth pair.
TEST(ParseMac, ColonsOrDashesInAnyCaseBecomeTheNeighbourTablesForm) {
  EXPECT_EQ(parse_mac("00:1A:2b:3C:4d:5E"), "00:1a:2b:3c:4d:5e");
  EXPECT_EQ(parse_mac("00-1a-2b-3c-4d-5e"), "00:1a:2b:3c:4d:5e");
  for (const char* bad : {"00:1a:2b:3c:4d", "00:1a:2b:3c:4d:5g", "00:1a-2b:3c:4d:5e",
                          "001a2b3c4d5e", "00:1a:2b:3c:4d:5e:", ""})
    EXPECT_EQ(parse_mac(bad), std::nullopt) << bad;
}

}  // namespace
