// SPDX-License-Identifier: GPL-2.0-or-later
#include "daemon/ticker.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(HalfHour, SecondsToTheNextBoundary) {
  struct Case {
    int hour, min, sec, expected;
  };
  // On a boundary the answer is the full 1800, not 0; 23:45:00 has 900 left, and 23:59:59 has 1,
  // across midnight. For 10:29:60 plain subtraction would give 1800 - 1800 = 0.
  for (const Case& c : std::vector<Case>{{10, 0, 0, 1800},
                                         {10, 29, 59, 1},
                                         {10, 30, 0, 1800},
                                         {10, 59, 59, 1},
                                         {23, 45, 0, 900},
                                         {23, 59, 59, 1},
                                         {0, 0, 0, 1800},
                                         {10, 29, 60, 1}}) {  // a leap second never gives 0
    // The date stays zeroed: only the time of day is given.
    struct tm t = {};
    t.tm_hour = c.hour;
    t.tm_min = c.min;
    t.tm_sec = c.sec;
    EXPECT_EQ(seconds_to_next_half_hour_at(t), c.expected)
        << c.hour << ":" << c.min << ":" << c.sec;
  }
}

}  // namespace
