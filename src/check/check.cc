// SPDX-License-Identifier: GPL-2.0-or-later
#include "check/check.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>

#include "base/mac.h"
#include "policy/decision.h"
#include "policy/document.h"
#include "policy/profile.h"

namespace {

// Reports what the daemon would refuse, ignore or read otherwise in a profile document, draws each
// device's week, and sets the running daemon's view of a device beside the file's. check_profile
// passes from the read result through the parser to Checker, which walks policy, profiles, days
// and blocks and appends findings in that order. Pictures and single answers go through answer_in
// over a Household gathered once per document. describe_running builds two Side records, one from
// the daemon's status and one from the file, both at the daemon's clock, and compares them.
constexpr int days_per_week = 7;
constexpr int cells_per_day = 48;  // half hours
constexpr int seconds_per_cell = 1800;
constexpr int seconds_per_day = 86400;
// Indexed like tm_wday and like the day entries of "tb": Sunday is 0. full_day_names keeps the
// same order.
constexpr const char* day_names[days_per_week] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* full_day_names[days_per_week] = {"sunday",   "monday", "tuesday", "wednesday",
                                                       "thursday", "friday", "saturday"};

std::string index_place(const std::string& base, std::size_t index) {
  return base + "[" + std::to_string(index) + "]";
}

// The JSON text of a value, as a message quotes it.
std::string json_text(json_object* value) {
  // The text belongs to the value and may be replaced by the next conversion of it, so it is
  // copied into the returned string.
  const char* text = json_object_to_json_string_ext(value, JSON_C_TO_STRING_SPACED);
  return text ? text : "null";
}

// Gives null for a missing name, for a JSON null and for anything that is not an object, null
// itself included. Calls can therefore be chained, and a member written as null counts as absent.
// The pointer is borrowed from the object.
json_object* member(json_object* object, const char* name) {
  if (!json_object_is_type(object, json_type_object)) return nullptr;
  return json_object_object_get(object, name);
}

// "line:column" where the daemon's parser stopped.
std::string position(const ParsedProfile& parsed) {
  return std::to_string(parsed.line) + ":" + std::to_string(parsed.column);
}

std::string text_position(const TextPosition& at) {
  return std::to_string(at.line) + ":" + std::to_string(at.column);
}

bool blank(const std::string& text, std::size_t from) {
  // The clamp keeps the iterator inside the text if `from` lies beyond its end; an empty rest
  // counts as blank.
  return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(std::min(from, text.size())),
                     text.end(),
                     [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
}

// Edit distance with transpositions, enough to tell "alow" and "allwo" from "deny".
int distance(const std::string& a, const std::string& b) {
  // d[i][j] is the number of edits between the first i characters of `a` and the first j of `b`.
  // Row and column 0 stand for an empty prefix, where each character costs one edit, and the
  // answer ends up in the last cell.
  std::vector<std::vector<int>> d(a.size() + 1, std::vector<int>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = static_cast<int>(i);
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = static_cast<int>(j);
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      int cost = a[i - 1] == b[j - 1] ? 0 : 1;
      // The three ways to reach a cell: drop a character of `a`, add one of `b`, or replace one,
      // which is free when they are equal.
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // Two neighbours in swapped order cost one edit: "allwo" is 1 away from "allow", where
      // replacing both letters would cost 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

std::string clock_text(int seconds) {
  char text[16];
  // Hours are not wrapped at a day, so 86400 reads "24:00", which the hint about hours relies on.
  // Seconds show only when there are some: 63000 is "17:30", 45 is "00:00:45". The value must not
  // be negative.
  int h = seconds / 3600, m = seconds / 60 % 60, s = seconds % 60;
  if (s != 0)
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", h, m, s);
  else
    std::snprintf(text, sizeof text, "%02d:%02d", h, m);
  return text;
}

// The moment `end` seconds after midnight of `weekday`: "13:00" the same day, "Sun 01:00" on a
// later day of the week, "04:00, 9 days later" beyond that.
std::string until_text(int weekday, std::int64_t end) {
  // For Monday (1) and 90000 seconds, days is 1 and 3600 seconds remain, which gives "Tue 01:00".
  // An end of exactly 86400 is already the next day's 00:00.
  std::int64_t days = end / seconds_per_day;
  std::string until = clock_text(static_cast<int>(end % seconds_per_day));
  // From seven days on a weekday name would be ambiguous, so the count is given: 792000 seconds
  // are 9 days and 4 hours, "04:00, 9 days later".
  if (days >= days_per_week) return until + ", " + std::to_string(days) + " days later";
  if (days > 0) return std::string(day_names[(weekday + days) % days_per_week]) + " " + until;
  return until;
}

// "Mon", "Mon and Tue", "Mon, Tue and Wed".
std::string spoken_list(const std::vector<std::string>& items) {
  std::string text;
  // The first item is tested before the last one, so a list of one gets no "and".
  for (std::size_t i = 0; i < items.size(); ++i)
    text += (i == 0 ? "" : i + 1 == items.size() ? " and " : ", ") + items[i];
  return text;
}

std::string pair_text(int start, int length) {
  return "[" + std::to_string(start) + ", " + std::to_string(length) + "]";
}

// A valid block as the lookup reads it: its elements in half hours, its span in seconds.
struct Block {
  int start;
  int length;
  BlockSpan span;
  // The index function gives null past the end of an array, so a block with a missing element
  // still yields two numbers. `block` must be an array, and the span is the one block_span
  // computed for the same value.
  Block(json_object* block, const BlockSpan& span)
      : start(block_units(json_object_array_get_idx(block, 0)).value_or(0)),
        length(block_units(json_object_array_get_idx(block, 1)).value_or(0)),
        span(span) {}
  // A start of 48 is 24:00, beyond the day. A length of 0 covers nothing, and neither does a span
  // that ends at or before midnight.
  bool never_applies() const { return start >= cells_per_day || length <= 0 || span.end <= 0; }
  // "08:00 to 17:30", or "18:00 to Tue 16:30" past midnight of `weekday`.
  std::string text(int weekday) const {
    // A span may begin before midnight; it is shown from 00:00, as clock_text takes no negative
    // seconds.
    return clock_text(std::max(span.start, 0)) + " to " + until_text(weekday, span.end);
  }
};

// A day that holds two plain values rather than blocks, such as [16, 4] or ["16", "4"]: most
// likely one block that lost its own brackets.
bool bare_block(json_object* day) {
  // `day` must be an array. Null elements do not count as plain values, so [null, 4] is not taken
  // for a bare block.
  if (json_object_array_length(day) != 2) return false;
  for (std::size_t e = 0; e < 2; ++e) {
    json_object* value = json_object_array_get_idx(day, e);
    if (!json_object_is_type(value, json_type_int) &&
        !json_object_is_type(value, json_type_double) &&
        !json_object_is_type(value, json_type_string))
      return false;
  }
  return true;
}

// A refusing policy text that was most likely meant to admit.
bool looks_like_allow(const std::string& policy) {
  // Only the first word counts, in lower case: "Allow all" gives "allow". The prefix test catches
  // "ALLOWED", the distance catches "alow" and "allwo", while "deny" is too far away for either.
  std::string word = ascii_lower(policy.substr(0, policy.find_first_of(" \t")));
  return word.compare(0, 5, "allow") == 0 || distance(word, "allow") <= 2;
}

// The device MAC of a profile id in the neighbour table's form, or absent.
std::optional<std::string> profile_mac(json_object* profile) {
  // Text after the MAC in an id is dropped and the case is folded, so two ids that differ only in
  // these give the same key for the duplicate tests and the trusted set.
  std::optional<std::string> id = member_text(profile, "id");
  if (!id) return std::nullopt;
  std::optional<std::string> mac = leading_mac(id->c_str());
  if (!mac) return std::nullopt;
  return ascii_lower(*mac);
}

// What every answer about one document needs, read once: a picture of 10,000 profiles asks
// 336 times per profile, and a scan each time would make it quadratic.
struct Household {
  // The document is borrowed and must outlive this object. Trusted entries whose id does not begin
  // with a MAC are left out, as no device could be matched with them.
  explicit Household(json_object* document)
      : document(document), allow(read_policy(document)), index(index_profiles(document)) {
    for (const TrustedEntry& entry : collect_trusted(document))
      if (std::optional<std::string> granted = leading_mac(entry.id.c_str()))
        trusted.insert(ascii_lower(*granted));
  }
  json_object* document;
  int allow;
  ProfileIndex index;
  std::set<std::string> trusted;  // lower-case MACs
};

bool is_trusted(json_object* document, const std::string& mac) {
  // Reads the whole document for one question and leaves the policy out of it: the caller has to
  // check that the policy refuses, since only then does answer_in look at the trusted set.
  return Household(document).trusted.count(mac) != 0;
}

// `mac` must be in lower case, as the trusted set is. The trusted test comes before the lookup, so
// a granted device gets its verdict whatever the time of day.
Answer answer_in(const Household& household, const std::string& mac, int time_of_day, int weekday) {
  // A granted device carries its own mark and never meets the portal.
  if (household.allow == 0 && household.trusted.count(mac)) return {Verdict::trusted, 0};
  int left =
      lookup_time_left_at(household.document, household.index, mac.c_str(), time_of_day, weekday);
  // Only a timed admission carries seconds; the other verdicts return 0 for them.
  switch (decide_request(left, household.allow == 1)) {
    case Outcome::admit_timed: return {Verdict::timed, left};
    case Outcome::refuse_not_now: return {Verdict::not_now, 0};
    case Outcome::admit_no_profile: return {Verdict::unlimited_no_profile, 0};
    case Outcome::refuse_no_access: return {Verdict::no_access, 0};
  }
  return {Verdict::no_access, 0};
}

class Checker {
 public:
  // Keeps a reference to the caller's vector, which must outlive the checker. Findings already in
  // it stay in front.
  explicit Checker(std::vector<Finding>& out) : out_(out) {}

  // An object: the daemon refuses any other root.
  void document(json_object* root) {
    // Read before anything else, because the messages for unknown members, the policy text and the
    // profiles all depend on whether the policy admits. The root must be an object, as its members
    // are iterated next.
    allow_ = read_policy(root) == 1;
    // The order of the known names matters: without() takes the second one as the name whose
    // absence counts when no other was meant, and the message for a stranger names the first two.
    unknown_members(root, "", {"policy", "profiles"});
    policy(member(root, "policy"));
    json_object* profiles = member(root, "profiles");
    // Missing profiles, or null ones, give no finding here.
    if (profiles == nullptr) return;
    if (!json_object_is_type(profiles, json_type_array)) {
      error("profiles", "is not an array: the daemon finds no profiles in it");
      return;
    }
    bool timed = false;
    std::size_t count = json_object_array_length(profiles);
    for (std::size_t i = 0; i < count; ++i) {
      json_object* profile = json_object_array_get_idx(profiles, i);
      this->profile(profile, index_place("profiles", i));
      // One profile with a "tb" other than null is enough for the warning below, which is given
      // once for the document and not per profile.
      timed = timed || member(profile, "tb") != nullptr;
    }
    if (allow_ && timed)
      warning("policy",
              "devices without a profile are admitted, so a device that changes its MAC address "
              "(many phones choose a new one per network) escapes its schedule; \"policy\": "
              "\"deny\" closes that gap");
  }

 private:
  void error(const std::string& place, const std::string& text) {
    out_.push_back({Severity::error, place, text});
  }
  void warning(const std::string& place, const std::string& text) {
    out_.push_back({Severity::warning, place, text});
  }

  // The daemon ignores members it does not know, so each is an error: a misspelt "tb" leaves
  // a device trusted. One close to a known name says which was probably meant and what the
  // daemon does without it.
  void unknown_members(json_object* object, const std::string& prefix,
                       const std::vector<std::string>& known) {
    // The json-c macro declares `key` and `value` itself. The object must not change during the
    // loop.
    json_object_object_foreach(object, key, value) {
      (void)value;
      std::string name = key;
      if (std::find(known.begin(), known.end(), name) != known.end()) continue;
      std::string text = "is not a member the daemon knows, and is ignored";
      std::string meant = meant_name(name, known, object);
      if (meant.empty()) {
        text += " (" + std::string(prefix.empty() ? "the root" : "a profile") + " has \"" +
                known[0] + "\" and \"" + known[1] + "\")";
      } else {
        text += ": \"" + meant + "\" was probably meant";
        if (ascii_lower(name) == meant) text += " (member names are in lower case)";
      }
      // Adds the consequence: what the daemon does without the member that was probably meant, or
      // that it reads only the correctly spelt one when both are there.
      std::string instead = without(known, object, meant);
      if (!instead.empty()) text += "; " + instead;
      error(prefix + name, text);
    }
  }

  // The known name that `name` was most likely meant as: the same in other letter case, or a
  // small edit away (one for the two-letter names, which are all one edit from each other's
  // neighbours, two for longer ones), a name the object lacks first; "" for none.
  static std::string meant_name(const std::string& name, const std::vector<std::string>& known,
                                json_object* object) {
    // Exact names never get here, so a distance of 0 means that only the letter case differs, as
    // in "TB".
    std::string lower = ascii_lower(name), best;
    int best_rank = 0;
    for (const std::string& k : known) {
      int d = distance(lower, k);
      // For two-letter names a limit of 2 would match any other two-letter word, so one edit is
      // the most they allow.
      if (d > (k.size() <= 2 ? 1 : 2)) continue;
      // Nearer first; at the same distance, one the object does not have.
      int rank = d * 2 + (member(object, k.c_str()) != nullptr ? 1 : 0);
      // The strict comparison keeps the earlier known name when ranks are equal.
      if (best.empty() || rank < best_rank) {
        best = k;
        best_rank = rank;
      }
    }
    return best;
  }

  // What the daemon does for want of a known name the object lacks: the one meant, else the
  // one whose absence surprises ("tb" in a profile, "profiles" at the root); "" when nothing
  // is missing that counts.
  std::string without(const std::vector<std::string>& known, json_object* object,
                      const std::string& meant) const {
    std::string missing = meant.empty() ? known[1] : meant;
    // A name meant and present is the case of a stray copy: with both "tb" and "tbb" the daemon
    // reads only "tb". With nothing meant and the important name present there is nothing to add.
    if (missing.empty() || member(object, missing.c_str()) != nullptr) {
      if (!meant.empty()) return "the daemon reads only \"" + meant + "\"";
      return "";
    }
    // The same gap has opposite effects: a refusing policy grants a profile without time blocks at
    // once, an admitting one never admits its device.
    if (missing == "tb")
      return allow_ ? "without \"tb\" this device is never admitted under the admitting policy"
                    : "without \"tb\" this device is trusted: unlimited access";
    if (missing == "id") return "without \"id\" this profile matches no device";
    if (missing == "policy")
      return "without \"policy\" devices without a profile are admitted without limit";
    return std::string("without \"profiles\" no device has a profile, so every device is ") +
           (allow_ ? "admitted without limit" : "refused");
  }

  void policy(json_object* value) {
    if (value == nullptr) return;
    // A value of another type is judged by its JSON text, and no such text begins with "allow".
    if (!json_object_is_type(value, json_type_string)) {
      error("policy", "is not a string: the daemon reads it as the text " + json_text(value) +
                          ", which refuses devices without a profile");
      return;
    }
    std::string text = json_object_get_string(value);
    // An admitting policy has nothing to suspect, and a plain "deny" passes without a finding.
    if (!allow_ && looks_like_allow(text))
      error("policy", "\"" + text +
                          "\" refuses devices without a profile: only a text beginning with "
                          "\"allow\", in lower case, admits them");
  }

  void profile(json_object* profile, const std::string& place) {
    // The firewall load still grants the trusted profiles after it; lookups never get there.
    const char* unread =
        ": every lookup that reaches it ends here, so the time blocks of the "
        "profiles after it never apply";
    if (!json_object_is_type(profile, json_type_object)) {
      error(place, std::string("is not an object") + unread);
      return;
    }
    // Runs before the test for "id", so that a misspelt "id" is reported by its own name as well
    // as by what its absence causes.
    unknown_members(profile, place + ".", {"id", "tb"});
    std::optional<std::string> id = member_text(profile, "id");
    if (!id) {
      error(place, std::string("has no \"id\"") + unread);
      return;
    }
    json_object* tb = member(profile, "tb");
    // An id without a MAC does not end the check: the time blocks are still examined, so one run
    // shows their faults too.
    std::optional<std::string> mac = profile_mac(profile);
    if (!mac) {
      error(place + ".id",
            "\"" + *id +
                "\" does not begin with a MAC address (six hexadecimal pairs "
                "with colons, such as 00:1a:2b:3c:4d:5e): it never matches a device" +
                (tb == nullptr && !allow_ ? ", and no rule is made for it" : ""));
    } else {
      // emplace keeps the first profile of a device and says whether this one is new. Later
      // profiles of the same MAC are all told against that first place, and whether it lacks "tb"
      // decides which message applies.
      auto [first, fresh] = seen_.emplace(*mac, Seen{place, tb == nullptr});
      if (!fresh) {
        if (first->second.ends_lookups)
          error(place + ".id", "is the same device as " + first->second.place +
                                   ", which has no \"tb\": lookups end there, so this profile is "
                                   "never read");
        else
          error(place + ".id", "is the same device as " + first->second.place +
                                   ": a lookup reads its profiles in order, and the last one "
                                   "reached decides (see the picture of " +
                                   first->second.place + ")");
      }
    }
    // Under a refusing policy a profile without "tb" is the regular form of a trusted device, so
    // it gets no finding. An id without a MAC has been reported already and matches nothing, so
    // the warning skips it.
    if (tb == nullptr) {
      if (allow_ && mac)
        warning(place,
                "has no \"tb\": under the admitting policy this device is never admitted "
                "(only a refusing policy grants profiles without \"tb\" at once)");
      return;
    }
    times(tb, place + ".tb");
  }

  void times(json_object* tb, const std::string& place) {
    if (!json_object_is_type(tb, json_type_array)) {
      error(place, "is not an array: this device is never admitted");
      return;
    }
    std::size_t count = json_object_array_length(tb);
    // One finding at index 7 stands for all surplus entries.
    if (count > days_per_week)
      error(index_place(place, days_per_week),
            "entries past the seventh (Saturday) are never read");
    if (count < days_per_week) missing_days(place, count);
    // The bound of seven also keeps `d` a valid index into day_names.
    for (std::size_t d = 0; d < count && d < days_per_week; ++d) {
      json_object* day = json_object_array_get_idx(tb, d);
      // A null day gives no access that day, as an empty one does.
      if (day == nullptr) continue;
      std::string day_place = index_place(place, d);
      if (!json_object_is_type(day, json_type_array)) {
        error(day_place, std::string("is not an array: no access on ") + day_names[d]);
        continue;
      }
      // The daemon reads a day from its last block to its first and stops at a bad one.
      std::size_t blocks = json_object_array_length(day);
      // Testing before the decrement lets the unsigned counter run 2, 1, 0 for three blocks and
      // stop without wrapping. Findings of a day therefore come last block first, and blocks
      // before a malformed one are not reported on, just as they are not read.
      for (std::size_t k = blocks; k-- > 0;) {
        if (!block(day, k, index_place(day_place, k), static_cast<int>(d))) break;
      }
    }
  }

  // A lookup on a day without an entry finds no block and ends at this profile.
  void missing_days(const std::string& place, std::size_t count) {
    if (count == 0) {
      warning(place,
              "has no day entries (seven are read, Sunday first): this device is never "
              "admitted");
      return;
    }
    // The pointer range leaves the names from `count` on: five entries cover Sunday to Thursday,
    // and the text says "Fri and Sat". `count` must be below seven.
    std::vector<std::string> days(day_names + count, day_names + days_per_week);
    warning(place, "has " + std::to_string(count) + " day " + (count == 1 ? "entry" : "entries") +
                       " of seven, Sunday first: this device is never admitted on " +
                       spoken_list(days));
  }

  // Returns false when the daemon stops reading the day at this block.
  bool block(json_object* day, std::size_t index, const std::string& place, int weekday) {
    json_object* value = json_object_array_get_idx(day, index);
    if (!json_object_is_type(value, json_type_array)) {
      std::string hint;
      // For the day [16, 4] the walk meets 4 first and stops, so this hint appears once. Numbers
      // in quotes are converted, so ["16", "4"] gets the same suggestion, [[16, 4]].
      if (bare_block(day))
        hint = "; this day looks like one block without brackets of its own, which is written " +
               std::string("[") +
               pair_text(json_object_get_int(json_object_array_get_idx(day, 0)),
                         json_object_get_int(json_object_array_get_idx(day, 1))) +
               "]";
      error(place,
            json_text(value) +
                " is not an array [start, duration]: the daemon stops reading the day "
                "here" +
                std::string(index > 0 ? ", so the blocks before it never apply either" : "") +
                hint);
      return false;
    }
    // No span means that the daemon takes the block as malformed. From here on the block is valid,
    // and each remaining finding returns true because the daemon reads on.
    std::optional<BlockSpan> span = block_span(value);
    if (!span) {
      error(place, invalid_block(value, index, weekday));
      return false;
    }
    Block read(value, *span);
    // Tested before the range, so that the message explains where an odd number comes from: [20]
    // is read as [20, 0], with a missing duration, and never applies.
    std::string misread = misreadings(value);
    if (!misread.empty()) {
      error(place,
            json_text(value) + " is not two integers [start, duration] in half hours: the " +
                "daemon " + misread + ", so the block is " + pair_text(read.start, read.length) +
                (read.never_applies() ? ", which never applies" : ", " + read.text(weekday)));
      return true;
    }
    if (read.never_applies()) {
      error(place, json_text(value) +
                       " can never apply: a block must start before 24:00 (below 48) and last "
                       "at least one half hour");
      return true;
    }
    // An end at exactly 24:00 is not past midnight. The look at hours comes second, so a block
    // gets at most one of the two warnings.
    if (read.span.end > seconds_per_day)
      past_midnight(place, read, weekday);
    else if (read.start >= 0 && read.start < read.length && read.length <= 24)
      looks_like_hours(place, read, weekday);
    return true;
  }

  // An admission lasts to the block's end, while on the next day only that day's blocks admit.
  void past_midnight(const std::string& place, const Block& read, int weekday) {
    std::string end_hint;
    // A duration above the start and within one day may have been meant as an end. On Monday, [36,
    // 45] runs from 18:00 to Tue 16:30; read as an end, 45 is 22:30, and the hint suggests [36,
    // 9].
    if (read.length > read.start && read.length <= cells_per_day)
      end_hint = "; if " + std::to_string(read.length) + " was meant as the end (" +
                 clock_text(read.length * seconds_per_cell) + "), write " +
                 pair_text(read.start, read.length - read.start);
    warning(place,
            pair_text(read.start, read.length) + " ends past midnight: a device admitted on " +
                day_names[weekday] + " from " + clock_text(std::max(read.span.start, 0)) +
                " on stays admitted until " + until_text(weekday, read.span.end) +
                " (the end counts from " + day_names[weekday] +
                " 00:00), though requests on later days meet only their own blocks" + end_hint);
  }

  // A small rising pair reads like hours ([8, 17]) or like a start and an end ([16, 19]).
  void looks_like_hours(const std::string& place, const Block& read, int weekday) {
    // Offers both likely readings. [8, 17] in hours is 08:00 to 17:00, written [16, 18]; as a
    // start and an end in half hours it is 04:00 to 08:30, written [8, 9]. The caller admits
    // lengths up to 24 only, so the hour reading stays within a day.
    warning(place, pair_text(read.start, read.length) + " means " + read.text(weekday) +
                       " (a start and a duration in half hours); for " +
                       clock_text(read.start * 3600) + " to " + clock_text(read.length * 3600) +
                       " in hours write " +
                       pair_text(read.start * 2, (read.length - read.start) * 2) + ", for " +
                       clock_text(read.start * seconds_per_cell) + " to " +
                       clock_text(read.length * seconds_per_cell) + " write " +
                       pair_text(read.start, read.length - read.start));
  }

  // A block with a value the daemon does not take: it reads the day no further.
  static std::string invalid_block(json_object* block, std::size_t index, int weekday) {
    json_object* bad = nullptr;
    // Stops at the first element that block_units does not take; if both are bad, only the start
    // is quoted.
    for (std::size_t e = 0; e < 2 && bad == nullptr; ++e) {
      json_object* value = json_object_array_get_idx(block, e);
      if (!block_units(value)) bad = value;
    }
    std::string hint =
        json_object_is_type(bad, json_type_string) ? " (a number is written without quotes)" : "";
    return json_text(block) + " holds " + json_text(bad) + hint +
           ", which is not a whole number of half hours from 0 to " +
           std::to_string(max_block_units) +
           ": the daemon takes the block as malformed and stops reading " + day_names[weekday] +
           " here" + (index > 0 ? ", so the blocks before it never apply either" : "");
  }

  // What the daemon does with the elements of a valid block that are not plain integers, after
  // "the daemon ": "reads null as 0 and the missing duration as 0"; empty for two numbers.
  static std::string misreadings(json_object* block) {
    std::vector<std::string> reads;
    const char* names[2] = {"start", "duration"};
    std::size_t count = json_object_array_length(block);
    // Goes over the two expected positions and not over the array, so that missing elements are
    // noticed: an empty block reports both as 0.
    for (std::size_t e = 0; e < 2; ++e) {
      if (e >= count) {
        reads.push_back(std::string("the missing ") + names[e] + " as 0");
        continue;
      }
      json_object* value = json_object_array_get_idx(block, e);
      // A valid number is a whole one (20.0 is 20); only null is read as something else.
      if (json_object_is_type(value, json_type_null) || value == nullptr)
        reads.push_back(json_text(value) + " as " + std::to_string(*block_units(value)));
    }
    std::string text = reads.empty() ? "" : "reads " + spoken_list(reads);
    // The ignored values follow the other misreadings after "and", or stand alone when the first
    // two elements are plain: [20, 4, 6] gives only this part.
    if (count > 2)
      text += (text.empty() ? "" : " and ") + std::string("ignores the values past the duration");
    return text;
  }

  // The first profile found for a device: where it stands, and whether it has no "tb", in which
  // case lookups go no further.
  struct Seen {
    std::string place;
    bool ends_lookups;
  };
  std::vector<Finding>& out_;
  // Holds the real policy only after document() has read it; the helpers that use it are called
  // from there.
  bool allow_ = true;
  // Keyed by the lower-case MAC and never cleared, so one checker serves one document.
  std::map<std::string, Seen> seen_;
};

std::string policy_line(json_object* document) {
  if (document == nullptr) return "no document\n";
  json_object* value = member(document, "policy");
  std::string shown = value ? json_text(value) : "missing";
  return "policy " + shown + ": devices without a profile are " +
         (read_policy(document) ? "admitted without limit" : "refused") + "\n";
}

std::string hour_labels() {
  // Seven blanks match the prefix of a row: two, a three-letter day and two more. Three hours are
  // six cells, which a two-digit label and four blanks fill, so each label stands above the cell
  // where its hour begins.
  std::string line(7, ' ');
  for (int hour = 0; hour <= 24; hour += 3) {
    char label[8];
    std::snprintf(label, sizeof label, "%02d", hour);
    line += label;
    if (hour < 24) line += std::string(4, ' ');
  }
  return line + "\n";
}

std::string picture_of(const Household& household, const std::string& mac) {
  // The first cell of Sunday is the yardstick: the sentences below apply only if all 336 cells
  // share its verdict.
  Answer first = answer_in(household, mac, seconds_per_cell / 2, 0);
  std::string rows;
  int admitted = 0;
  bool constant = true;
  for (int d = 0; d < days_per_week; ++d) {
    rows += std::string("  ") + day_names[d] + "  ";
    for (int c = 0; c < cells_per_day; ++c) {
      // The middle of the cell: block ends are exclusive, so their boundary seconds admit nothing.
      Answer a = answer_in(household, mac, c * seconds_per_cell + seconds_per_cell / 2, d);
      constant = constant && a.verdict == first.verdict;
      // Only a timed admission is drawn and counted; an unlimited one that does not hold all week
      // stays a dot.
      bool in = a.verdict == Verdict::timed;
      admitted += in;
      rows += in ? '#' : '.';
    }
    rows += "\n";
  }
  // A verdict that holds all week is told in one sentence. A mixed week, or one that is timed
  // throughout, falls through to the grid.
  switch (first.verdict) {
    case Verdict::trusted:
      if (constant) return "  admitted without limit: granted when the firewall is built\n";
      break;
    case Verdict::unlimited_no_profile:
      if (constant)
        return "  never reached by a lookup: admitted without limit as a device without a "
               "profile\n";
      break;
    case Verdict::no_access:
      if (constant) return "  never reached by a lookup: refused as a device without a profile\n";
      break;
    case Verdict::not_now:
      if (constant) return "  never admitted\n";
      break;
    case Verdict::timed: break;
  }
  // Two cells make an hour: 5 admitted cells read "2 h 30 min", a full week of 336 reads "168 h".
  std::string total = "  admitted " + std::to_string(admitted / 2) + " h" +
                      (admitted % 2 ? " 30 min" : "") + " a week\n";
  return hour_labels() + rows + total;
}

}  // namespace

std::vector<Finding> check_profile(const ProfileRead& read) {
  std::vector<Finding> findings;
  const char* refused =
      ": the daemon refuses this file; it goes on with the profiles it read before, and does not "
      "start with this one";
  // An open error, a read problem and a parse failure each end the check with a single finding, as
  // there is no document left to look into.
  if (read.open_error != 0) {
    findings.push_back({Severity::error, "",
                        std::string("cannot open: ") + std::strerror(read.open_error) + refused});
    return findings;
  }
  if (!read.problem.empty()) {
    findings.push_back({Severity::error, "", read.problem + refused});
    return findings;
  }
  ParsedProfile parsed = parse_profile_text(read.text);
  // Only a syntax error has a position to show; other parse problems concern the file as a whole
  // and leave the place empty.
  if (!parsed.document) {
    findings.push_back(
        {Severity::error, parsed.syntax_error ? position(parsed) : "", parsed.problem + refused});
    return findings;
  }
  // Text after the document does not stop the check: the finding is recorded and the document is
  // examined as usual.
  if (!blank(read.text, parsed.end))
    findings.push_back(
        {Severity::error, position(parsed), "text after the end of the document is ignored"});
  // These come from the parser, as the finished object keeps one value per key and no longer shows
  // the repetition.
  for (const DuplicateKey& d : parsed.duplicates)
    findings.push_back({Severity::error, (d.object.empty() ? "" : d.object + ".") + d.key,
                        "\"" + d.key + "\" is given twice in " +
                            (d.object.empty() ? "the root object" : "this object") + ", at " +
                            text_position(d.first) + " and at " + text_position(d.again) +
                            " (line:column): the daemon reads the last one and ignores the " +
                            "first"});
  Checker(findings).document(parsed.document.get());
  return findings;
}

// The result serves as a status: 1 as soon as one error is present, 0 for warnings alone or no
// findings.
int check_status(const std::vector<Finding>& findings) {
  for (const Finding& f : findings)
    if (f.severity == Severity::error) return 1;
  return 0;
}

std::string format_finding(const std::string& file, const Finding& finding) {
  // With a place of "3:7" the line reads "file:3:7: error: ...", with a member path
  // "file:profiles[0].tb: ...", and without a place the file name stands alone.
  std::string place = finding.place.empty() ? "" : ":" + finding.place;
  const char* severity = finding.severity == Severity::error ? "error" : "warning";
  return file + place + ": " + severity + ": " + finding.text;
}

std::string weekly_picture(json_object* document) {
  // A null document is answered by this line alone: member() gives null for it, and the function
  // returns before a Household is built.
  std::string out = policy_line(document);
  json_object* profiles = member(document, "profiles");
  if (!json_object_is_type(profiles, json_type_array)) return out;
  std::map<std::string, std::size_t> pictured;
  Household household(document);
  std::size_t count = json_object_array_length(profiles);
  for (std::size_t i = 0; i < count; ++i) {
    json_object* profile = json_object_array_get_idx(profiles, i);
    std::optional<std::string> id = member_text(profile, "id");
    out += "\n" + index_place("profiles", i) + (id ? "  " + *id : "") + "\n";
    std::optional<std::string> mac = profile_mac(profile);
    if (!mac) {
      out += "  matches no device\n";
      continue;
    }
    // The picture shows a device, with all its profiles taken together, so it is drawn at the
    // first of them, and later ones refer to that index.
    auto [first, fresh] = pictured.emplace(*mac, i);
    if (!fresh) {
      out += "  the same device as " + index_place("profiles", first->second) + ", above\n";
      continue;
    }
    out += picture_of(household, *mac);
  }
  return out;
}

Answer answer_at(json_object* document, const std::string& mac, int time_of_day, int weekday) {
  // The Household is gathered for this one question and gone after it; callers with many questions
  // about a document keep one and use answer_in. `mac` must be in lower case.
  return answer_in(Household(document), mac, time_of_day, weekday);
}

std::string describe_answer(const Answer& answer, int time_of_day, int weekday) {
  switch (answer.verdict) {
    case Verdict::timed:
      // At 12:00 (43200) with 3600 seconds left this gives "until 13:00". The sum is made in 64
      // bits, as until_text counts from midnight and may get an end many days ahead.
      return "admitted for " + std::to_string(answer.seconds_left) +
             (answer.seconds_left == 1 ? " second" : " seconds") + ", until " +
             until_text(weekday, std::int64_t{time_of_day} + answer.seconds_left);
    case Verdict::trusted:
      return "admitted without limit: a profile without \"tb\", granted when the firewall is built";
    case Verdict::unlimited_no_profile:
      return "admitted without limit: no profile, and the policy admits devices without one";
    case Verdict::not_now: return std::string("refused: 503 \"") + text_not_now + "\"";
    case Verdict::no_access: return std::string("refused: 503 \"") + text_no_access + "\"";
  }
  return "";
}

std::optional<Moment> parse_moment(const std::string& text) {
  // The day ends at the first blank, so a text that begins with a blank has an empty day and is
  // refused. Further blanks before the time are skipped.
  std::size_t blank_at = text.find(' ');
  if (blank_at == std::string::npos) return std::nullopt;
  std::string day = ascii_lower(text.substr(0, blank_at));
  int weekday = -1;
  for (int d = 0; d < days_per_week; ++d)
    if (day == ascii_lower(day_names[d]) || day == full_day_names[d]) weekday = d;
  if (weekday < 0) return std::nullopt;
  std::size_t clock_at = text.find_first_not_of(' ', blank_at);
  if (clock_at == std::string::npos) return std::nullopt;
  // h:mm or hh:mm, optionally :ss; digits only.
  int fields[3] = {0, 0, 0};
  int count = 0;
  std::size_t digits = 0;
  // Runs one step past the end and treats that step as a colon, so the last field is closed by the
  // same branch as the others. "Mon 8:05" becomes fields 8 and 5 with a count of 2, and the result
  // is Monday at 29100 seconds.
  for (std::size_t i = clock_at; i <= text.size(); ++i) {
    char c = i < text.size() ? text[i] : ':';
    if (std::isdigit(static_cast<unsigned char>(c))) {
      // A third digit in one field, or a digit after the seconds field, ends the parse.
      if (count >= 3 || ++digits > 2) return std::nullopt;
      fields[count] = fields[count] * 10 + (c - '0');
    } else if (c == ':' && count < 3 && (digits == 2 || (count == 0 && digits == 1))) {
      // Only the hour may have a single digit: "8:5" fails here, and so does "08:00:", whose last
      // field is empty.
      ++count;
      digits = 0;
    } else {
      return std::nullopt;
    }
  }
  int h = fields[0], m = fields[1], s = fields[2];
  // Fewer than two fields is an hour alone. 24:00 is refused, as a moment lies within its day.
  if (count < 2 || h > 23 || m > 59 || s > 59) return std::nullopt;
  return Moment{weekday, h * 3600 + m * 60 + s};
}

std::string format_moment(const Moment& moment) {
  char text[32];
  int t = moment.time_of_day;
  // Seconds are always written, unlike in clock_text: 29100 on Monday is "Mon 08:05:00".
  std::snprintf(text, sizeof text, "%s %02d:%02d:%02d", day_names[moment.weekday % days_per_week],
                t / 3600, t / 60 % 60, t % 60);
  return text;
}

namespace {

std::optional<std::int64_t> int_member(json_object* object, const char* name) {
  // A member that is missing or of another type counts as not given, so a status with an
  // unexpected shape leads to the cautious branches of the callers.
  json_object* value = member(object, name);
  if (!json_object_is_type(value, json_type_int)) return std::nullopt;
  return json_object_get_int64(value);
}

std::string string_member(json_object* object, const char* name) {
  // An absent member and an empty text look the same to the caller.
  json_object* value = member(object, name);
  return json_object_is_type(value, json_type_string) ? json_object_get_string(value) : "";
}

std::vector<json_object*> items_of(json_object* object, const char* name) {
  // Gives an empty list when the name is missing or no array. The pointers are borrowed from the
  // object, so it must outlive them.
  json_object* value = member(object, name);
  std::vector<json_object*> items;
  if (!json_object_is_type(value, json_type_array)) return items;
  for (std::size_t i = 0; i < json_object_array_length(value); ++i)
    items.push_back(json_object_array_get_idx(value, i));
  return items;
}

std::string quoted_503(const char* text) {
  return std::string("503 \"") + text + "\"";
}

// The daemon's clock as a moment of the week, with the times of its status told against it.
class DaemonClock {
 public:
  DaemonClock(std::int64_t now, const Moment& moment) : now_(now), moment_(moment) {}
  static std::optional<DaemonClock> of(std::int64_t now) {
    // The weekday and the time come from one conversion in this process's time zone, so they
    // belong to the same second. The result is absent when the time cannot be converted.
    time_t t = static_cast<time_t>(now);
    struct tm local {};
    if (localtime_r(&t, &local) == nullptr) return std::nullopt;
    return DaemonClock(now, Moment{local.tm_wday, seconds_of_day(local)});
  }
  const Moment& moment() const { return moment_; }
  std::int64_t now() const { return now_; }
  // "13:00", "Wed 01:00"; an end already past (an admission the sweep has not yet removed)
  // on an earlier day by its own weekday.
  std::string at(std::int64_t when) const {
    // Counts from the midnight of the daemon's day: at 12:00 a time 3600 seconds ahead gives
    // 46800, "13:00". A time earlier today is still 0 or more and reads the same way; only one
    // before midnight turns negative.
    std::int64_t end = moment_.time_of_day + (when - now_);
    if (end >= 0) return until_text(moment_.weekday, end);
    time_t t = static_cast<time_t>(when);
    struct tm local {};
    if (localtime_r(&t, &local) == nullptr) return "?";
    return std::string(day_names[local.tm_wday]) + " " + clock_text(seconds_of_day(local));
  }

 private:
  std::int64_t now_;
  Moment moment_;
};

// What one side gives a device.
struct Side {
  std::string line;  // as the administrator reads it
  // In the same words on both sides, for the comparison only: "admitted until <epoch>",
  // "admitted without limit" or "refused: <the 503 text>"; empty when it cannot be known.
  std::string standing;
  std::string but;  // after "but ": how the daemon's side came about
};

// A text of the daemon's as it may reach the terminal: control characters become '?'.
std::string printable(std::string text) {
  // The cast keeps bytes from 0x80 up, as in UTF-8 text, out of the test; as negative chars they
  // would all become '?'.
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return text;
}

Side portal_side(const DaemonClock& clock, json_object* document, const std::string& mac,
                 bool allows) {
  if (document == nullptr)
    return {"not admitted: the portal answers from the document the daemon has in force", "", ""};
  const Moment& m = clock.moment();
  // The time blocks come from the document and the policy from the daemon, since the two take
  // effect at different moments. The result is what the device's next request would meet.
  int left = lookup_time_left_at(document, mac.c_str(), m.time_of_day, m.weekday);
  switch (decide_request(left, allows)) {
    case Outcome::admit_timed: {
      std::string when = "for " + std::to_string(left) + (left == 1 ? " second" : " seconds") +
                         ", until " + clock.at(clock.now() + left);
      return {"not admitted yet: its next web request is admitted " + when,
              "admitted until " + std::to_string(clock.now() + left),
              "the daemon admits it at its next web request " + when};
    }
    case Outcome::admit_no_profile:
      return {
          "not admitted yet: its next web request is admitted without limit (no profile, "
          "and the daemon's policy admits devices without one)",
          "admitted without limit",
          "the daemon admits it without limit at its next web request, under its admitting "
          "policy"};
    case Outcome::refuse_not_now:
    case Outcome::refuse_no_access: {
      // Both refusals share their wording and differ only in the quoted 503 text, which `left`
      // picks: 0 gives text_not_now, any other value text_no_access.
      const char* text = left == 0 ? text_not_now : text_no_access;
      return {"not admitted: the portal answers " + quoted_503(text),
              "refused: " + std::string(text), "the daemon's portal answers " + quoted_503(text)};
    }
  }
  return {"", "", ""};
}

// A word of the daemon's status as the administrator reads it: "time_block" as "time block".
std::string spoken(std::string word) {
  std::replace(word.begin(), word.end(), '_', ' ');
  return printable(word);
}

Side daemon_side(const DaemonClock& clock, json_object* status, json_object* document,
                 const std::string& mac) {
  // Stays null when the status does not list the device. The member readers accept null, so the
  // code then finds no pause and no admission and ends at the portal's answer.
  json_object* device = nullptr;
  for (json_object* d : items_of(status, "devices"))
    if (ascii_lower(string_member(d, "mac")) == mac) device = d;
  std::optional<std::int64_t> paused = int_member(device, "paused_until");
  // A pause that still runs is tested before the admissions, so it decides even when the device
  // holds one. A pause in the past has no effect here.
  if (paused && *paused > clock.now()) {
    std::string until = clock.at(*paused);
    return {"paused until " + until + ": the portal answers " + quoted_503(text_not_now),
            "refused: " + std::string(text_not_now), "the daemon has paused it until " + until};
  }
  // A device may hold more than one admission (a trusted one given extra time by hand): the
  // one without end is what it gets.
  std::vector<std::string> ways;
  for (json_object* way : items_of(device, "admitted"))
    if (json_object_is_type(way, json_type_string)) ways.push_back(json_object_get_string(way));
  auto has = [&](const char* way) {
    return std::find(ways.begin(), ways.end(), way) != ways.end();
  };
  bool daemon_allows = string_member(status, "policy_effect") == "allow";
  // Without an admission of its own, the device gets whatever the portal would tell it now.
  if (ways.empty()) return portal_side(clock, document, mac, daemon_allows);
  if (has("trusted"))
    return {"admitted without limit (trusted)", "admitted without limit",
            "the daemon grants it without limit as a trusted device"};
  if (has("policy"))
    return {"admitted without limit (policy)", "admitted without limit",
            "the daemon admits it without limit under its admitting policy"};
  std::optional<std::int64_t> end = int_member(device, "expires");
  // Neither unlimited way applies here, so the first one listed names the admission, in words fit
  // to print.
  std::string how = spoken(ways.front());
  if (!end) return {"admitted (" + how + ")", "", ""};
  std::string until = clock.at(*end);
  // An end equal to the daemon's current second counts as over.
  bool over = *end <= clock.now();
  std::string kind = how == "manual"       ? "a manual admission"
                     : how == "time block" ? "a time-block admission"
                                           : "an admission (" + how + ")";
  // Time-block admissions end at the sweeps, manual ones at their minute.
  bool swept = how == "time block";
  std::string removal = swept ? "the next sweep at :00 or :30 removes it" : "it is being removed";
  // The standing keeps the end even when it has passed, so a late admission differs from the
  // file's side, and the closing words tell that it is over.
  return {
      "admitted until " + until + " (" + how + ")" + (over ? ", which is over: " + removal : ""),
      "admitted until " + std::to_string(*end),
      "the daemon has " + kind + " until " + until +
          (over ? swept ? ", over but not yet swept" : ", over but not yet removed" : "")};
}

Side file_side(const DaemonClock& clock, json_object* document, const std::string& mac) {
  // Asks the file at the daemon's moment, so both sides are judged at the same second.
  const Moment& m = clock.moment();
  Answer answer = answer_at(document, mac, m.time_of_day, m.weekday);
  std::string standing;
  switch (answer.verdict) {
    case Verdict::timed:
      // An absolute second can be compared with the daemon's "expires": at 1000 with 600 seconds
      // left the text is "admitted until 1600". These texts must match those of daemon_side and
      // portal_side letter for letter.
      standing = "admitted until " + std::to_string(clock.now() + answer.seconds_left);
      break;
    case Verdict::trusted:
    case Verdict::unlimited_no_profile: standing = "admitted without limit"; break;
    case Verdict::not_now: standing = "refused: " + std::string(text_not_now); break;
    case Verdict::no_access: standing = "refused: " + std::string(text_no_access); break;
  }
  return {describe_answer(answer, m.time_of_day, m.weekday), standing, ""};
}

bool listed(json_object* status, const char* name, const std::string& mac) {
  // Items are folded to lower case, so `mac` must be given in that form.
  for (json_object* item : items_of(status, name))
    if (json_object_is_type(item, json_type_string) &&
        ascii_lower(json_object_get_string(item)) == mac)
      return true;
  return false;
}

}  // namespace

ProfileDocument status_of_answer(const std::string& answer, std::string* error) {
  // Text that is not JSON gives a null root, which the member readers accept, so it ends at the
  // message for an answer that is not understood.
  ProfileDocument root(json_tokener_parse(answer.c_str()));
  json_object* ok = member(root.get(), "ok");
  json_object* status = member(root.get(), "status");
  // Only an explicit false is a refusal by the daemon; a missing "ok", or one of another type, is
  // handled below.
  if (json_object_is_type(ok, json_type_boolean) && !json_object_get_boolean(ok)) {
    std::string why = printable(string_member(root.get(), "error"));
    *error = "the daemon refused the status request" + (why.empty() ? "" : ": " + why);
    return nullptr;
  }
  // "now" is required because every time in the status is told against it.
  if (!json_object_is_type(ok, json_type_boolean) ||
      !json_object_is_type(status, json_type_object) || !int_member(status, "now")) {
    *error = "the daemon's answer is not understood: " + printable(answer.substr(0, 200));
    return nullptr;
  }
  // Takes a reference of its own: `root` drops the whole answer on return, and the status would go
  // with it.
  return ProfileDocument(json_object_get(status));
}

std::string status_profile_path(json_object* status) {
  // Gives an empty text when the status has no profile file or no path in it.
  return string_member(member(status, "profile_file"), "path");
}

std::string describe_running(json_object* status, json_object* document, const std::string& mac) {
  std::optional<DaemonClock> clock = DaemonClock::of(int_member(status, "now").value_or(0));
  if (!clock) return mac + ": the local time of the daemon's clock is unknown\n";
  Side daemon = daemon_side(*clock, status, document, mac);
  std::string out = mac + " on " + format_moment(clock->moment()) +
                    " (the daemon's clock): " + daemon.line + "\n";
  // Without a document there is no file side to compare, but the daemon's own line and the note on
  // its profile file are still given.
  if (document == nullptr) {
    out += "  the file alone gives no answer: the daemon refuses it (see above)\n";
  } else {
    Side file = file_side(*clock, document, mac);
    if (daemon.standing.empty() || daemon.standing == file.standing)
      out += "  the file alone gives the same: " + file.line + "\n";
    else
      out += "  the file alone gives: " + file.line + ", but " + daemon.but + "\n";
    // The policy and the trusted devices change at a reload only; the time blocks follow the
    // file at the next request after each change.
    bool file_allows = read_policy(document) == 1;
    // Trust counts only under a refusing policy, the same condition as in answer_in.
    bool file_trusts = !file_allows && is_trusted(document, mac);
    bool daemon_allows = string_member(status, "policy_effect") == "allow";
    // Either difference means that the daemon still works with older settings than the file holds,
    // even when the answers for this device agree at the moment.
    if (file_allows != daemon_allows || file_trusts != listed(status, "trusted", mac))
      out +=
          "  the daemon's policy and trusted devices are those of its last reload: "
          "qelctl reload applies the file's\n";
  }
  json_object* file = member(status, "profile_file");
  // Added whatever the comparison gave, as a refused file also explains why the daemon's side may
  // lag behind.
  if (string_member(file, "state") == "broken")
    out += "  the daemon refuses its profile file as it is now (" +
           printable(string_member(file, "error")) +
           ") and goes on with the document that loaded before\n";
  return out;
}
