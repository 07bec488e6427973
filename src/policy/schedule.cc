// SPDX-License-Identifier: GPL-2.0-or-later
#include "policy/schedule.h"

#include <algorithm>

#include "base/mac.h"

namespace {

// The last second of a day that seconds_of_day gives (a leap second aside).
constexpr std::int64_t last_second = day_seconds - 1;

json_object* member(json_object* object, const char* name) {
  if (!json_object_is_type(object, json_type_object)) return nullptr;
  return json_object_object_get(object, name);
}

json_object* element(json_object* array, std::size_t index) {
  if (!json_object_is_type(array, json_type_array) || index >= json_object_array_length(array))
    return nullptr;
  return json_object_array_get_idx(array, index);
}

bool covers(const BlockSpan& block, std::int64_t t) {
  return block.start < t && t < block.end;
}

// Where a block begins to admit on its day, in seconds from its midnight: absent when no second
// of the day lies strictly inside it. One that begins before midnight admits from midnight.
std::optional<std::int64_t> begin_of(const BlockSpan& block) {
  std::int64_t first = std::max<std::int64_t>(std::int64_t{block.start} + 1, 0);
  std::int64_t last = std::min<std::int64_t>(std::int64_t{block.end} - 1, last_second);
  if (first > last) return std::nullopt;
  return std::max<std::int64_t>(block.start, 0);
}

// Whether a profile ends the lookup's scan on `weekday`, and so decides whatever follows it.
bool ends_scan(json_object* profile, int weekday) {
  json_object* tb = member(profile, "tb");
  if (tb == nullptr) return true;
  json_object* day = weekday >= 0 && weekday < week_days
                         ? element(tb, static_cast<std::size_t>(weekday))
                         : nullptr;
  return !json_object_is_type(day, json_type_array);
}

}  // namespace

AccessChange next_access_change(const WeekSchedule& week, WeekMoment at) {
  AccessChange change;
  if (at.weekday < 0 || at.weekday >= week_days) return change;
  const std::int64_t t = at.time_of_day;
  // The lookup's own choice: the first block examined that covers the moment.
  for (const BlockSpan& block : week.days[at.weekday]) {
    if (covers(block, t)) {
      change.open = true;
      change.in_seconds = std::int64_t{block.end} - t;
      return change;
    }
  }
  // Today's later blocks, the six days after, and today's a week ahead.
  for (int k = 0; k <= week_days; ++k) {
    for (const BlockSpan& block : week.days[(at.weekday + k) % week_days]) {
      std::optional<std::int64_t> begin = begin_of(block);
      if (!begin) continue;
      std::int64_t from_now = std::int64_t{k} * day_seconds + *begin - t;
      if (from_now < 0) continue;
      if (!change.in_seconds || from_now < *change.in_seconds) change.in_seconds = from_now;
    }
    if (change.in_seconds) break;  // a later day only begins later
  }
  return change;
}

std::optional<WeekSchedule> week_of_profile(json_object* profile) {
  json_object* tb = member(profile, "tb");
  if (tb == nullptr) return std::nullopt;
  WeekSchedule week;
  for (int d = 0; d < week_days; ++d) {
    json_object* day = element(tb, static_cast<std::size_t>(d));
    if (!json_object_is_type(day, json_type_array)) continue;
    for (std::size_t k = json_object_array_length(day); k-- > 0;) {
      json_object* block = element(day, k);
      if (!json_object_is_type(block, json_type_array)) break;
      // An invalid value ends the day's scan, as a malformed block does in a lookup.
      std::optional<BlockSpan> span = block_span(block);
      if (!span) break;
      week.days[d].push_back(*span);
    }
  }
  return week;
}

json_object* deciding_profile(json_object* document, const ProfileIndex& index,
                              const std::string& mac, int weekday) {
  json_object* profiles = member(document, "profiles");
  if (!json_object_is_type(profiles, json_type_array)) return nullptr;
  json_object* decided = nullptr;
  if (index.usable && mac.size() == static_cast<std::size_t>(mac_text_length)) {
    auto found = index.positions.find(ascii_lower(mac));
    if (found == index.positions.end()) return nullptr;
    for (std::size_t i : found->second) {
      decided = element(profiles, i);
      if (ends_scan(decided, weekday)) break;
    }
    return decided;
  }
  for (std::size_t i = 0; i < json_object_array_length(profiles); ++i) {
    json_object* profile = element(profiles, i);
    std::optional<std::string> id = member_text(profile, "id");
    if (!json_object_is_type(profile, json_type_object) || !id) break;
    if (!id_begins_with_mac(*id, mac.c_str())) continue;
    decided = profile;
    if (ends_scan(profile, weekday)) break;
  }
  return decided;
}

LaterMoment moment_after(WeekMoment at, std::int64_t seconds) {
  std::int64_t total = std::int64_t{at.time_of_day} + seconds;
  std::int64_t days =
      total >= 0 ? total / day_seconds : -((-total + day_seconds - 1) / day_seconds);
  int weekday = static_cast<int>(((at.weekday + days) % week_days + week_days) % week_days);
  return {{weekday, static_cast<int>(total - days * day_seconds)}, days};
}
