// SPDX-License-Identifier: GPL-2.0-or-later
// When a device's access by its profile next changes: the end of the block that covers a
// moment, or the start of the next block in the week. Pure: the moment is an argument.
#pragma once

#include <json-c/json.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "policy/profile.h"

constexpr int week_days = 7;
constexpr int day_seconds = 86400;

/// A profile's week as the lookup reads it: per weekday (0 = Sunday), the blocks it examines,
/// from the last one of the day entry down to the first or to a null one that ends the day.
struct WeekSchedule {
  std::array<std::vector<BlockSpan>, week_days> days;
};

/// A moment of the local week.
struct WeekMoment {
  int weekday;      // 0 = Sunday
  int time_of_day;  // seconds since local midnight
};

struct AccessChange {
  bool open = false;  // a block covers the moment: the lookup admits the device now
  /// Seconds from the moment to the change: to the end of the covering block when open (what the
  /// lookup gives), else to the start of the next block of the week, today's later ones and
  /// those a week ahead included. Absent when no block of the week ever admits.
  std::optional<std::int64_t> in_seconds;
};

/// The change after `at` of a device whose profile has the given week.
AccessChange next_access_change(const WeekSchedule& week, WeekMoment at);

/// The week of a profile object as the lookup reads its "tb"; absent when it has none (a
/// trusted profile).
std::optional<WeekSchedule> week_of_profile(json_object* profile);

/// The profile object that decides for `mac` on `weekday`, as the lookup's scan picks it: the
/// last profile whose id begins with the MAC, unless one before it ends the scan (no "tb", or no
/// usable entry for the day). Null when no profile belongs to the device. Borrowed.
json_object* deciding_profile(json_object* document, const ProfileIndex& index,
                              const std::string& mac, int weekday);

/// The moment `seconds` after `at`, and how many midnights lie between them.
struct LaterMoment {
  WeekMoment moment;
  std::int64_t days_ahead;
};
LaterMoment moment_after(WeekMoment at, std::int64_t seconds);
