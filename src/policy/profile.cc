// SPDX-License-Identifier: GPL-2.0-or-later
#include "policy/profile.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>

#include "base/log.h"
#include "base/mac.h"

namespace {

// fgets reads at most one byte less than this: a longer line arrives in several chunks.
constexpr int read_chunk_size = 2048;
// A time block counts in half hours.
constexpr std::int64_t seconds_per_unit = 3600 / 2;
// Day entries past Saturday are never read.
constexpr int days_per_week = 7;

// Borrowed member of an object; anything that is not an object has no members.
json_object* member(json_object* object, const char* name) {
  if (!json_object_is_type(object, json_type_object)) return nullptr;
  return json_object_object_get(object, name);
}

// Borrowed element of an array; json-c asserts on non-arrays, so test the type first.
json_object* element(json_object* array, std::int64_t index) {
  if (!json_object_is_type(array, json_type_array)) return nullptr;
  if (index < 0 || static_cast<std::size_t>(index) >= json_object_array_length(array))
    return nullptr;
  return json_object_array_get_idx(array, static_cast<std::size_t>(index));
}

// Examines one day from its last block to its first. Returns the seconds left in the
// covering block, or 0 when none covers t. A block that is null, not an array or invalid ends
// the day.
int scan_day(json_object* day, const std::string& id, int t) {
  for (std::int64_t k = static_cast<std::int64_t>(json_object_array_length(day)) - 1; k >= 0; --k) {
    json_object* block = element(day, k);
    if (!json_object_is_type(block, json_type_array)) break;
    // A block with an invalid value is as malformed as one that is not an array.
    std::optional<BlockSpan> span = block_span(block);
    if (!span) break;
    if (span->start < t && t < span->end) {
      int left = span->end - t;
      log_message(7, "Found time block for %s, %d, %d, time left: %d\n", id.c_str(), span->start,
                  span->end, left);
      return left;
    }
  }
  return 0;
}

}  // namespace

std::optional<int> block_units(json_object* value) {
  if (value == nullptr) return 0;  // missing or null
  if (json_object_is_type(value, json_type_int)) {
    // Beyond the int64 range json-c saturates, which stays out of range.
    std::int64_t v = json_object_get_int64(value);
    if (v < 0 || v > max_block_units) return std::nullopt;
    return static_cast<int>(v);
  }
  if (json_object_is_type(value, json_type_double)) {
    // 1e999 parses as infinity and NaN as itself: neither is a number of half hours.
    double v = json_object_get_double(value);
    if (!std::isfinite(v) || v != std::floor(v) || v < 0 || v > max_block_units)
      return std::nullopt;
    return static_cast<int>(v);  // -0.0 is 0
  }
  // A string, a boolean, an array or an object only looks like a number to a guess.
  return std::nullopt;
}

std::optional<BlockSpan> block_span(json_object* block) {
  std::optional<int> start = block_units(element(block, 0));
  std::optional<int> length = block_units(element(block, 1));
  if (!start || !length) return std::nullopt;
  // Within the int range: at most two weeks of seconds.
  int from = static_cast<int>(*start * seconds_per_unit);
  return BlockSpan{from, from + static_cast<int>(*length * seconds_per_unit)};
}

std::optional<std::string> read_whole_file(FILE* file) {
  if (file == nullptr) return std::nullopt;
  std::string text;
  bool gave_chunk = false;
  char chunk[read_chunk_size];
  while (std::fgets(chunk, sizeof chunk, file) != nullptr) {
    try {
      // A zero byte ends the chunk where fgets put it; the rest of the chunk is lost.
      text.append(chunk, std::strlen(chunk));
    } catch (const std::bad_alloc&) {
      // Keep what was gathered: a partial text still gets its chance with the parser.
      break;
    }
    gave_chunk = true;
  }
  if (!gave_chunk) return std::nullopt;
  return std::optional<std::string>(std::move(text));
}

ProfileDocument load_profile_document(FILE* file) {
  std::optional<std::string> text = read_whole_file(file);
  if (!text) return nullptr;
  return ProfileDocument(json_tokener_parse(text->c_str()));
}

std::optional<std::string> member_text(json_object* object, const char* name) {
  if (object == nullptr || name == nullptr) return std::nullopt;
  json_object* value = member(object, name);
  if (value == nullptr) return std::nullopt;
  // For other types json-c renders the JSON text, which may fail to allocate.
  const char* characters = json_object_get_string(value);
  if (characters == nullptr) {
    log_message(3, "JSON string memory allocation Failure: %s\n", std::strerror(ENOMEM));
    return std::nullopt;
  }
  try {
    return std::string(characters);
  } catch (const std::bad_alloc&) {
    log_message(3, "JSON string memory allocation Failure: %s\n", std::strerror(ENOMEM));
    return std::nullopt;
  }
}

int read_policy(json_object* document) {
  if (document == nullptr) return 1;
  std::optional<std::string> policy = member_text(document, "policy");
  if (!policy) return 1;
  return policy->compare(0, 5, "allow") == 0 ? 1 : 0;
}

std::vector<TrustedEntry> collect_trusted(json_object* document) {
  std::vector<TrustedEntry> trusted;
  if (document == nullptr) return trusted;
  json_object* profiles = member(document, "profiles");
  if (profiles == nullptr) return trusted;
  if (!json_object_is_type(profiles, json_type_array)) {
    log_message(3, "Allow: invalid object\n");
    return trusted;
  }
  std::size_t count = json_object_array_length(profiles);
  for (std::size_t i = 0; i < count; ++i) {
    json_object* profile = json_object_array_get_idx(profiles, i);
    if (member(profile, "tb") != nullptr) continue;
    // A profile without an id would give an empty MAC to a rule: leave it out.
    std::optional<std::string> id = member_text(profile, "id");
    if (!id) continue;
    try {
      trusted.push_back(TrustedEntry{std::move(*id)});
    } catch (const std::bad_alloc&) {
      log_message(3, "Trusted list memory allocation Failure!\n");
      return {};
    }
  }
  return trusted;
}

namespace {

// A value quoted in a log line: the administrator finds it by its text.
constexpr std::size_t quoted_value_limit = 40;

std::string quoted_value(json_object* value) {
  const char* text = json_object_to_json_string_ext(value, JSON_C_TO_STRING_PLAIN);
  std::string quoted = text ? text : "?";
  if (quoted.size() > quoted_value_limit) quoted = quoted.substr(0, quoted_value_limit) + "...";
  return quoted;
}

std::string indexed(std::string base, std::size_t index) {
  return base + "[" + std::to_string(index) + "]";
}

// The value that makes a block invalid, or null when the block is valid.
json_object* invalid_value(json_object* block) {
  for (std::int64_t e = 0; e < 2; ++e)
    if (!block_units(element(block, e))) return element(block, e);
  return nullptr;
}

}  // namespace

std::vector<InvalidBlock> invalid_blocks(json_object* document) {
  std::vector<InvalidBlock> found;
  json_object* profiles = member(document, "profiles");
  if (!json_object_is_type(profiles, json_type_array)) return found;
  std::size_t count = json_object_array_length(profiles);
  for (std::size_t i = 0; i < count; ++i) {
    json_object* profile = json_object_array_get_idx(profiles, i);
    json_object* tb = member(profile, "tb");
    if (!json_object_is_type(tb, json_type_array)) continue;
    std::string tb_place = indexed("profiles", i) + ".tb";
    for (int d = 0; d < days_per_week; ++d) {
      json_object* day = element(tb, d);
      if (!json_object_is_type(day, json_type_array)) continue;
      for (std::int64_t k = static_cast<std::int64_t>(json_object_array_length(day)) - 1; k >= 0;
           --k) {
        json_object* block = element(day, k);
        if (!json_object_is_type(block, json_type_array)) break;
        if (block_span(block)) continue;
        found.push_back(
            {member_text(profile, "id").value_or(""),
             indexed(indexed(tb_place, static_cast<std::size_t>(d)), static_cast<std::size_t>(k)),
             d, quoted_value(invalid_value(block))});
        break;  // the lookup stops here
      }
    }
  }
  return found;
}

namespace {

// The profiles list of a document, or null when it has none that is an array.
json_object* profile_list(json_object* document) {
  json_object* profiles = member(document, "profiles");
  return json_object_is_type(profiles, json_type_array) ? profiles : nullptr;
}

// One profile whose id begins with the MAC: it decides for now, and says whether the scan
// ends with it (a profile without "tb", or without a usable entry for the day, ends it).
bool examine_profile(json_object* profile, const std::string& id, int time_of_day, int weekday,
                     std::string* matched, int* result) {
  log_message(7, "Found profile for: %s\n", id.c_str());
  if (matched) *matched = id;
  *result = 0;
  json_object* tb = member(profile, "tb");
  if (tb == nullptr) return true;
  // A "tb" that is not an array has no entry for any weekday, like "tb": [].
  json_object* day = weekday >= 0 && weekday < days_per_week ? element(tb, weekday) : nullptr;
  // A day entry that is not an array counts as a null one.
  if (!json_object_is_type(day, json_type_array)) return true;
  *result = scan_day(day, id, time_of_day);
  return false;
}

// The index keys the ids by the MAC text a lookup names in full.
constexpr std::size_t key_length = mac_text_length;

// The key of a MAC text in the index: its letters in lower case, as the scan compares them.
std::string index_key(const char* text) {
  return ascii_lower(std::string(text, key_length));
}

}  // namespace

int lookup_time_left_at(json_object* document, const char* mac, int time_of_day, int weekday,
                        std::string* matched) {
  int result = -1;
  if (document == nullptr || mac == nullptr) return result;
  json_object* profiles = profile_list(document);
  if (profiles == nullptr) return result;
  std::size_t count = json_object_array_length(profiles);
  for (std::size_t i = 0; i < count; ++i) {
    // Anything that is not a profile object ends the scan, as a null element does.
    json_object* profile = json_object_array_get_idx(profiles, i);
    if (!json_object_is_type(profile, json_type_object)) break;
    std::optional<std::string> id = member_text(profile, "id");
    if (!id) break;
    if (!id_begins_with_mac(*id, mac)) continue;
    if (examine_profile(profile, *id, time_of_day, weekday, matched, &result)) break;
  }
  return result;
}

ProfileIndex index_profiles(json_object* document) {
  ProfileIndex index;
  json_object* profiles = profile_list(document);
  if (profiles == nullptr) {
    index.usable = true;  // no list: every lookup gives -1, as the scan's
    return index;
  }
  try {
    std::size_t count = json_object_array_length(profiles);
    for (std::size_t i = 0; i < count; ++i) {
      // Where the scan would end, the index ends.
      json_object* profile = json_object_array_get_idx(profiles, i);
      if (!json_object_is_type(profile, json_type_object)) break;
      std::optional<std::string> id = member_text(profile, "id");
      if (!id) {
        // A missing or null id ends the scan; one that could not be copied leaves no index.
        json_object* value = member(profile, "id");
        if (value != nullptr && !json_object_is_type(value, json_type_null)) return {};
        break;
      }
      if (id->size() < key_length) continue;  // no MAC text of full length begins it
      index.positions[index_key(id->data())].push_back(i);
    }
  } catch (const std::bad_alloc&) {
    return {};
  }
  index.usable = true;
  return index;
}

int lookup_time_left_at(json_object* document, const ProfileIndex& index, const char* mac,
                        int time_of_day, int weekday, std::string* matched) {
  // Only a MAC text of full length is looked up by its key; any other takes the scan.
  if (!index.usable || mac == nullptr || std::strlen(mac) != key_length)
    return lookup_time_left_at(document, mac, time_of_day, weekday, matched);
  int result = -1;
  json_object* profiles = profile_list(document);
  if (profiles == nullptr) return result;
  auto found = index.positions.find(index_key(mac));
  if (found == index.positions.end()) return result;
  for (std::size_t i : found->second) {
    json_object* profile = json_object_array_get_idx(profiles, i);
    std::optional<std::string> id = member_text(profile, "id");
    if (!id) break;  // only when copying it failed now
    if (examine_profile(profile, *id, time_of_day, weekday, matched, &result)) break;
  }
  return result;
}

int lookup_time_left(json_object* document, const ProfileIndex& index, const char* mac,
                     std::string* matched) {
  if (document == nullptr) return -1;
  time_t now = time(nullptr);
  struct tm local {};
  // Should the conversion fail, no weekday is known: a profile then gives no access now.
  if (localtime_r(&now, &local) == nullptr)
    return lookup_time_left_at(document, index, mac, 0, -1, matched);
  return lookup_time_left_at(document, index, mac, seconds_of_day(local), local.tm_wday, matched);
}

int lookup_time_left(json_object* document, const char* mac, std::string* matched) {
  return lookup_time_left(document, ProfileIndex{}, mac, matched);
}

int seconds_of_day(const struct tm& time) {
  return time.tm_hour * 3600 + time.tm_min * 60 + time.tm_sec;
}
