// SPDX-License-Identifier: GPL-2.0-or-later
#include "policy/schedule.h"

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <optional>
#include <string>

#include "base/settings.h"
#include "policy/profile.h"

namespace {

// Checks when a device's access next changes, worked out from the weekly blocks of its profile.
// week_of_profile() turns a profile into a WeekSchedule, next_access_change() gives the state at a
// moment and the seconds to the next change, and deciding_profile() picks which of several
// profiles counts. The results must agree with the lookup in policy/profile.h, so one test sweeps
// a whole week through both. Moments are a weekday, with Sunday as 0, and a second of that day.
constexpr int hour = 3600;
constexpr int day = 86400;
constexpr int sunday = 0, monday = 1, tuesday = 2, wednesday = 3, saturday = 6;

ProfileDocument parsed(const std::string& text) {
  ProfileDocument document(json_tokener_parse(text.c_str()));
  // EXPECT and not ASSERT, because an ASSERT cannot be used in a function that returns a value.
  EXPECT_NE(document, nullptr) << text;
  return document;
}

std::optional<WeekSchedule> week_of(const std::string& profile) {
  // The document is released on return while the schedule lives on, so the schedule must not point
  // into the JSON.
  ProfileDocument document = parsed(profile);
  return week_of_profile(document.get());
}

// Each row: a profile's "tb", a moment of the week, and what changes next: open (a block covers
// the moment) with the seconds to its end, or closed with the seconds to the next start.
TEST(NextAccessChange, EndOfTheCoveringBlockOrStartOfTheNext) {
  // Tuesday alone has blocks: 07:00 to 09:00 and 10:00 to 13:00.
  const char* example = R"({"tb": [[], [], [[14, 4], [20, 6]], [], [], [], []]})";
  struct Case {
    const char* name;
    const char* profile;
    WeekMoment at;
    bool open;
    // Empty when no change will ever come, which differs from 0, a change due at this very second.
    std::optional<std::int64_t> in_seconds;
  };
  // The search for the next start runs round the week. From Tuesday 13:00 it comes back to Tuesday
  // 07:00, six hours short of seven days. From Saturday 23:00 there is one hour to midnight, then
  // two full days and seven hours, which makes 2 days and 8 hours. At the first second of a block
  // the state is still closed, with 0 seconds to go, because the lookup does not count the start
  // as inside.
  const Case cases[] = {
      {"in the later block, as the lookup gives it",
       example,
       {tuesday, 10 * hour + 900},
       true,
       9900},
      {"the last second of a block", example, {tuesday, 9 * hour - 1}, true, 1},
      {"a block's first second does not admit: it begins now",
       example,
       {tuesday, 10 * hour},
       false,
       0},
      {"between two blocks: the later one's start", example, {tuesday, 9 * hour}, false, hour},
      {"before the first block of the day", example, {tuesday, 6 * hour}, false, hour},
      {"after the day's last block: a week ahead",
       example,
       {tuesday, 13 * hour},
       false,
       7 * day - 6 * hour},
      {"on another day: the next Tuesday", example, {wednesday, 0}, false, 6 * day + 7 * hour},
      {"late on Saturday: over midnight to Tuesday",
       example,
       {saturday, 23 * hour},
       false,
       2 * day + 8 * hour},
      {"the day entry's later block wins where both cover",
       R"({"tb": [[[16, 8], [18, 2]], [], [], [], [], [], []]})",
       {sunday, 9 * hour + 1800},
       true,
       1800},
      {"a block past midnight ends on the next day",
       R"({"tb": [[], [[46, 4]], [], [], [], [], []]})",
       {monday, 23 * hour + 1800},
       true,
       1800 * 3},
      {"a null block ends the day: blocks below it never count",
       R"({"tb": [[[2, 2], null, [20, 2]], [], [], [], [], [], []]})",
       {sunday, 0},
       false,
       10 * hour},
      {"blocks that never admit are passed over",
       R"({"tb": [[[48, 4], [10, 0], [30, -2]], [[20, 2]], [], [], [], [], []]})",
       {sunday, 0},
       false,
       day + 10 * hour},
      {"no block in the week",
       R"({"tb": [[], [], [], [], [], [], []]})",
       {sunday, 0},
       false,
       std::nullopt},
      {"\"tb\": [] has no day", R"({"tb": []})", {monday, 0}, false, std::nullopt},
      {"a shorter \"tb\" has no later days",
       R"({"tb": [[], [[2, 2]]]})",
       {tuesday, 0},
       false,
       6 * day + hour},
      {"no weekday known", example, {-1, 0}, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<WeekSchedule> week = week_of(c.profile);
    // Stops before the dereference below if the profile gave no schedule.
    ASSERT_TRUE(week);
    AccessChange change = next_access_change(*week, c.at);
    EXPECT_EQ(change.open, c.open);
    EXPECT_EQ(change.in_seconds, c.in_seconds);
  }
}

// Where the lookup gives seconds left, the change of an open moment is those very seconds.
TEST(NextAccessChange, OpenMomentsEndWhereTheLookupSaysTheyEnd) {
  settings.verbosity = 0;
  ProfileDocument document = parsed(
      R"({"profiles": [{"id": "02:00:00:00:00:01", "tb": [[[0, 48]], [[14, 4], [20, 6]],
      [[16, 8], [18, 2]], [[46, 4]], [], [[1, 1], [3, 1]], [[47, 1]]]}]})");
  // An empty ProfileIndex makes this go by the scan. The one profile has entries for all seven
  // days, so asking for Sunday gives the profile that decides on the other days too.
  json_object* profile = deciding_profile(document.get(), ProfileIndex{}, "02:00:00:00:00:01", 0);
  std::optional<WeekSchedule> week = week_of_profile(profile);
  ASSERT_TRUE(week);
  for (int weekday = 0; weekday < 7; ++weekday) {
    // Block edges fall on multiples of 1800, so steps of 450 seconds hit them all as well as three
    // moments inside each half hour, 192 a day.
    for (int t = 0; t < day; t += 450) {
      int left = lookup_time_left_at(document.get(), "02:00:00:00:00:01", t, weekday);
      AccessChange change = next_access_change(*week, {weekday, t});
      ASSERT_EQ(change.open, left > 0) << weekday << " " << t;
      // A closed moment has no counterpart to compare, since the lookup then gives 0 and not the
      // wait for the next start.
      if (left > 0) {
        ASSERT_EQ(change.in_seconds, left) << weekday << " " << t;
      }
    }
  }
}

// No schedule means that the profile sets no limits, as for a trusted device. A "tb" that is
// present but unusable must still give a schedule, one without any block, so that it does not pass
// for unlimited access.
TEST(WeekOfProfile, NoTimeBlocksIsNoWeek) {
  EXPECT_FALSE(week_of(R"({"id": "02:00:00:00:00:01"})"));
  EXPECT_FALSE(week_of(R"({"id": "02:00:00:00:00:01", "tb": null})"));
  EXPECT_TRUE(week_of(R"({"tb": "nonsense"})")) << "a \"tb\" of no days is still present";
}

// The profile that decides is the one the lookup's scan ends on, with or without the index.
TEST(DecidingProfile, AsTheLookupsScanPicksIt) {
  ProfileDocument document = parsed(R"({"profiles": [
      {"id": "02:00:00:00:00:01 first", "tb": [[[2, 2]], [], [], [], [], [], []]},
      {"id": "02:00:00:00:00:01 second", "tb": [[], [], [], [], [], [], [[4, 4]]]},
      {"id": "02:00:00:00:00:02 short", "tb": [[]]},
      {"id": "02:00:00:00:00:02 full", "tb": [[], [], [], [], [], [], []]},
      {"id": "02:00:00:00:00:03 trusted"},
      {"id": "02:00:00:00:00:03 never read", "tb": []}]})");
  ProfileIndex index = index_profiles(document.get());
  struct Case {
    const char* mac;
    int weekday;
    const char* label;  // of the profile that decides; null for none
  };
  // Both profiles of 01 have a Sunday, so the later decides. For 02 the short "tb" has a Sunday,
  // so the scan goes on to "full", but it has no Monday and ends the scan there. The profile of 03
  // without "tb" ends it at once.
  const Case cases[] = {
      {"02:00:00:00:00:01", sunday, "second"}, {"02:00:00:00:00:02", sunday, "full"},
      {"02:00:00:00:00:02", monday, "short"},  {"02:00:00:00:00:03", sunday, "trusted"},
      {"02:00:00:00:00:04", sunday, nullptr},
  };
  for (const Case& c : cases) {
    const ProfileIndex* ways[] = {&index, nullptr};
    for (const ProfileIndex* used : ways) {
      SCOPED_TRACE(std::string(c.mac) + (used ? " with the index" : " by the scan"));
      json_object* profile =
          deciding_profile(document.get(), used ? *used : ProfileIndex{}, c.mac, c.weekday);
      if (!c.label) {
        EXPECT_EQ(profile, nullptr);
        continue;
      }
      std::optional<std::string> id = member_text(profile, "id");
      ASSERT_TRUE(id);
      // A MAC text has 17 characters and a space follows, so the label starts at 18.
      EXPECT_EQ(id->substr(18), c.label);
    }
  }
}

// days_ahead counts the midnights crossed, not spans of 24 hours: one hour after Saturday 23:00 is
// already 1. Three days and nine hours lead to Wednesday 08:00 across four midnights, and going
// back a day gives Friday with -1.
TEST(MomentAfter, CountsMidnightsAndWrapsTheWeek) {
  const std::pair<std::int64_t, LaterMoment> cases[] = {
      {0, {{saturday, 23 * hour}, 0}},
      {hour - 1, {{saturday, 24 * hour - 1}, 0}},
      {hour, {{sunday, 0}, 1}},
      {3 * day + 9 * hour, {{wednesday, 8 * hour}, 4}},
      {-24 * hour, {{6 - 1, 23 * hour}, -1}},
  };
  for (const auto& [seconds, expected] : cases) {
    LaterMoment later = moment_after({saturday, 23 * hour}, seconds);
    EXPECT_EQ(later.moment.weekday, expected.moment.weekday) << seconds;
    EXPECT_EQ(later.moment.time_of_day, expected.moment.time_of_day) << seconds;
    EXPECT_EQ(later.days_ahead, expected.days_ahead) << seconds;
  }
}

}  // namespace
