// SPDX-License-Identifier: GPL-2.0-or-later
// The profile document (JSON) and its weekly time-block lookup. Keeps no state.
#pragma once

#include <json-c/json.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

struct JsonPut {
  void operator()(json_object* o) const { json_object_put(o); }
};
/// The parsed root; released once, with json_object_put, when the owner goes.
using ProfileDocument = std::unique_ptr<json_object, JsonPut>;

struct TrustedEntry {
  std::string id;
};

/// Whole text of an open file from its current position, or absent when it gives nothing.
std::optional<std::string> read_whole_file(FILE* file);

/// Parsed document of an open file (which stays open), or absent for an empty or non-JSON text.
ProfileDocument load_profile_document(FILE* file);

/// Copy of a member's text (a string's characters, else its JSON text); absent when missing or
/// null.
std::optional<std::string> member_text(json_object* object, const char* name);

/// 1 when devices without a profile are admitted, 0 when they are refused.
int read_policy(json_object* document);

/// Ids of the profiles without time blocks, in document order; profiles without an id are left out.
std::vector<TrustedEntry> collect_trusted(json_object* document);

/// Where the profiles of each device stand in a document's list, so that a lookup goes straight
/// to them instead of walking the list: the positions (ascending) of the profiles whose id begins
/// with a MAC text, under that text in lower case, up to where a scan of the list would end.
/// Built once for a document that goes into force; not usable (the scan is taken) when memory ran
/// out while building it.
struct ProfileIndex {
  std::unordered_map<std::string, std::vector<std::size_t>> positions;
  bool usable = false;
};
ProfileIndex index_profiles(json_object* document);

/// -1: no profile for `mac`; 0: a profile but no access now; > 0: seconds left in the covering
/// block. Reads the clock once. `matched`, when given, gets the id of the profile that decided.
int lookup_time_left(json_object* document, const char* mac, std::string* matched = nullptr);

/// The same lookup at a given moment: seconds since local midnight and weekday (0 = Sunday).
int lookup_time_left_at(json_object* document, const char* mac, int time_of_day, int weekday,
                        std::string* matched = nullptr);

/// The same lookups through the document's index: the same results and log lines as the scan.
int lookup_time_left(json_object* document, const ProfileIndex& index, const char* mac,
                     std::string* matched = nullptr);
int lookup_time_left_at(json_object* document, const ProfileIndex& index, const char* mac,
                        int time_of_day, int weekday, std::string* matched = nullptr);

/// The largest time-block value, in half hours: a week. A block's start and duration are whole
/// numbers from 0 to this; anything else (negative, fractional, not finite, larger, not a
/// number) means something the daemon cannot know, and makes the block invalid.
constexpr int max_block_units = 7 * 48;

/// A block element (start or duration) in half hours, as the lookup reads it: a missing or null
/// element is 0, a number of whole value from 0 to max_block_units is that value (-0, 1e1 and
/// 20.0 included); absent for anything else.
std::optional<int> block_units(json_object* value);

/// A block (an array) as the lookup reads it, in seconds from its day's midnight; it covers the
/// moments strictly between the two. Absent when one of its values is invalid: the lookup then
/// treats the block as a malformed one, which ends the day.
struct BlockSpan {
  int start;
  int end;
};
std::optional<BlockSpan> block_span(json_object* block);

/// A block that a lookup meets and that is invalid because of `value`: the first such block of
/// each day entry, read from the last block to the first as lookups read them (the blocks
/// before it are never examined).
struct InvalidBlock {
  std::string id;     // the profile's id; empty when it has none
  std::string place;  // "profiles[0].tb[2][1]"
  int weekday;        // 0 = Sunday
  std::string value;  // the offending value as JSON text, cut to a readable length
};
std::vector<InvalidBlock> invalid_blocks(json_object* document);

int seconds_of_day(const struct tm& time);
