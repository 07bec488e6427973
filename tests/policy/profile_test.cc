// SPDX-License-Identifier: GPL-2.0-or-later
#include "policy/profile.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "base/settings.h"

namespace {

// Checks the path from a profile file to an answer: reading the text, parsing it, and asking the
// document for its policy, its trusted ids and the seconds a device has left. A lookup gives a
// positive number of seconds inside a block, 0 where a profile was found but admits nothing now,
// and -1 where no profile was found. Lookup tables go through run_lookups(), which tries each row
// by the plain scan and again through an index and expects the same result and log from both.
// Blocks are a start and a length in half hours, while times of day are in seconds.
ProfileDocument parse(const std::string& text) {
  return ProfileDocument(json_tokener_parse(text.c_str()));
}

// An unnamed temporary file holding `content`, rewound; it goes away when closed.
struct TempFile {
  // std::tmpfile() may fail and leave `file` null, so tests assert on it before use. The length
  // comes from the string and not from a terminator, which lets a test write zero bytes.
  explicit TempFile(const std::string& content) : file(std::tmpfile()) {
    if (file == nullptr) return;
    std::fwrite(content.data(), 1, content.size(), file);
    // Reading starts at the current position, which stands at the end after the write; without the
    // rewind the file would seem empty.
    std::rewind(file);
  }
  ~TempFile() {
    // std::fclose() must not be given a null pointer. Because the file is closed here, the code
    // under test must leave it open.
    if (file != nullptr) std::fclose(file);
  }
  FILE* file;
};

// Ends each part with a newline as the log does; an empty list gives "", which stands for no log
// output.
std::string lines(const std::vector<std::string>& parts) {
  std::string joined;
  for (const auto& p : parts) joined += p + "\n";
  return joined;
}

int hms(int h, int m, int s) {
  return h * 3600 + m * 60 + s;
}

// Counted as tm_wday counts, which is also the index of the day in a "tb" array.
constexpr int sunday = 0, tuesday = 2, wednesday = 3;
const char* const kitchen_mac = "00:1a:2b:3c:4d:5e";

// A profile whose day `weekday` holds `day` (a JSON array text); other days are empty.
std::string profile(const std::string& id, int weekday, const std::string& day) {
  // Fills all seven days, so a lookup on another day meets an empty list and not a missing entry.
  // For example, weekday 3 with [[0, 4]] gives [], [], [], [[0, 4]], [], [], [].
  std::string tb;
  for (int d = 0; d < 7; ++d) tb += std::string(d ? ", " : "") + (d == weekday ? day : "[]");
  return "{\"id\": \"" + id + "\", \"tb\": [" + tb + "]}";
}

// The profiles go in as raw JSON text, so a test can also pass elements such as null, "x" or []
// that are no profiles.
std::string document(const std::vector<std::string>& profiles) {
  std::string joined;
  for (size_t i = 0; i < profiles.size(); ++i) joined += (i ? ", " : "") + profiles[i];
  return "{\"policy\": \"deny\", \"profiles\": [" + joined + "]}";
}

// One lookup with its exact result and log. `doc` is ignored when run_lookups() is given a shared
// document, so those rows leave it empty.
struct LookupCase {
  const char* name;
  std::string doc;
  const char* mac;
  int weekday;
  int time_of_day;
  int expected;
  std::string log;
};

// `shared` is borrowed: the caller keeps ownership and must hold the document until this returns.
// A failed ASSERT in here leaves this helper and skips its remaining rows, but the calling test
// goes on.
void run_lookups(const std::vector<LookupCase>& cases, json_object* shared = nullptr) {
  // The log is compared as well, so it has to reach stderr, where the capture can see it.
  settings.debug_to_stderr = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // `doc` owns the parsed tree and `root` merely points into it, so `doc` has to live to the end
    // of the round.
    ProfileDocument doc = shared ? nullptr : parse(c.doc);
    json_object* root = shared ? shared : doc.get();
    ASSERT_NE(root, nullptr) << "fixture does not parse";
    testing::internal::CaptureStderr();
    int result = lookup_time_left_at(root, c.mac, c.time_of_day, c.weekday);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(log, c.log);
    // The daemon looks up through the document's index: the same answer and the same lines.
    ProfileIndex index = index_profiles(root);
    ASSERT_TRUE(index.usable);
    testing::internal::CaptureStderr();
    int indexed = lookup_time_left_at(root, index, c.mac, c.time_of_day, c.weekday);
    std::string indexed_log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(indexed, c.expected) << "through the index";
    EXPECT_EQ(indexed_log, c.log) << "through the index";
  }
}

// Returns null if the example cannot be opened; the caller closes the file.
FILE* open_example() {
  return std::fopen(QELD_SOURCE_DIR "/examples/profiles.json", "r");
}

}  // namespace

TEST(ProfileLookup, WorkedExampleFromExampleFile) {
  FILE* file = open_example();
  ASSERT_NE(file, nullptr);
  ProfileDocument doc = load_profile_document(file);
  // Closed before the first lookup, since the document holds the parsed content and needs the file
  // no longer.
  std::fclose(file);
  ASSERT_NE(doc, nullptr);

  // The log shows the id as the file spells it, in capitals and with its label, although the
  // lookup below passes the MAC in lower case.
  const std::string kitchen = "Found profile for: 00:1A:2B:3C:4D:5E kitchen";
  const std::string other = "Found profile for: 00:1a:2b:3c:4d:99";
  // The Tuesday blocks run from 25200 to 32400 (07:00 to 09:00) and from 36000 to 46800 (10:00 to
  // 13:00). At 10:15 the time is 36900, so 46800 - 36900 = 9900 seconds are left. Both edges lie
  // outside a block: at 10:00:00 and at 13:00:00 the answer is 0.
  run_lookups(
      {
          {"covered by the later block", "", kitchen_mac, tuesday, hms(10, 15, 0), 9900,
           lines(
               {kitchen,
                "Found time block for 00:1A:2B:3C:4D:5E kitchen, 36000, 46800, time left: 9900"})},
          {"last second of the earlier block", "", kitchen_mac, tuesday, hms(8, 59, 59), 1,
           lines({kitchen,
                  "Found time block for 00:1A:2B:3C:4D:5E kitchen, 25200, 32400, time left: 1"})},
          {"start of a block is not inside", "", kitchen_mac, tuesday, hms(10, 0, 0), 0,
           lines({kitchen})},
          {"end of a block is not inside", "", kitchen_mac, tuesday, hms(13, 0, 0), 0,
           lines({kitchen})},
          {"first second after a start", "", kitchen_mac, tuesday, hms(7, 0, 1), 7199,
           lines(
               {kitchen,
                "Found time block for 00:1A:2B:3C:4D:5E kitchen, 25200, 32400, time left: 7199"})},
          {"empty day", "", kitchen_mac, wednesday, hms(10, 15, 0), 0, lines({kitchen})},
          {"profile without tb", "", "00:1a:2b:3c:4d:99", tuesday, hms(10, 15, 0), 0,
           lines({other})},
          {"profile without tb, other day", "", "00:1a:2b:3c:4d:99", sunday, 5, 0, lines({other})},
          {"MAC in capitals against a lower-case id", "", "00:1A:2B:3C:4D:99", sunday, 5, 0,
           lines({other})},
          {"no profile", "", "00:1a:2b:3c:4d:77", tuesday, hms(10, 15, 0), -1, ""},
      },
      doc.get());

  EXPECT_EQ(read_policy(doc.get()), 0);
  // The profile without "tb" is the trusted one. A lookup gives 0 for it, so unlimited access
  // comes from this list and not from the lookup.
  std::vector<TrustedEntry> trusted = collect_trusted(doc.get());
  ASSERT_EQ(trusted.size(), 1u);
  EXPECT_EQ(trusted[0].id, "00:1a:2b:3c:4d:99");
}

TEST(ProfileLookup, BlocksWithinADay) {
  const std::string found = std::string("Found profile for: ") + kitchen_mac;
  auto block_log = [](int start, int end, int left) {
    return std::string("Found time block for ") + kitchen_mac + ", " + std::to_string(start) +
           ", " + std::to_string(end) + ", time left: " + std::to_string(left);
  };
  // Puts the given blocks on Sunday in a document with a single profile.
  auto one = [](const std::string& day) { return document({profile(kitchen_mac, sunday, day)}); };
  // Units are multiplied by 1800. The block [46, 4] runs from 82800 to 90000, past midnight, so at
  // 23:30 (84600) it leaves 5400. Blocks are tried from the last to the first and the first that
  // covers wins: at 09:30 (34200), [18, 2] ends at 36000 and gives 1800, though [16, 8] would give
  // 9000. A block at unit 48 starts at 86400, which no time of day reaches.
  run_lookups({
      {"whole day at midnight", one("[[0, 48]]"), kitchen_mac, sunday, 0, 0, lines({found})},
      {"whole day one second later", one("[[0, 48]]"), kitchen_mac, sunday, 1, 86399,
       lines({found, block_log(0, 86400, 86399)})},
      {"block running past midnight", one("[[46, 4]]"), kitchen_mac, sunday, hms(23, 30, 0), 5400,
       lines({found, block_log(82800, 90000, 5400)})},
      {"last block examined first", one("[[16, 8], [18, 2]]"), kitchen_mac, sunday, hms(9, 30, 0),
       1800, lines({found, block_log(32400, 36000, 1800)})},
      {"earlier block counts when the later does not cover", one("[[16, 8], [20, 2]]"), kitchen_mac,
       sunday, hms(9, 30, 0), 9000, lines({found, block_log(28800, 43200, 9000)})},
      {"block starting at unit 48 never applies", one("[[48, 4]]"), kitchen_mac, sunday, 86399, 0,
       lines({found})},
      {"block with one element lasts nothing", one("[[0]]"), kitchen_mac, sunday, 100, 0,
       lines({found})},
      {"empty block lasts nothing", one("[[]]"), kitchen_mac, sunday, 100, 0, lines({found})},
      // Block 2 does not cover, null block 1 ends the day, so covering block 0 is never seen.
      {"null block ends the day", one("[[0, 48], null, [40, 2]]"), kitchen_mac, sunday, 3600, 0,
       lines({found})},
      {"block after a null one is still examined", one("[[0, 48], null, [0, 4]]"), kitchen_mac,
       sunday, 3600, 3600, lines({found, block_log(0, 7200, 3600)})},
      {"block that is not an array ends the day", one("[[0, 48], 7, [40, 2]]"), kitchen_mac, sunday,
       3600, 0, lines({found})},
      {"object as a block ends the day", one("[[0, 48], {\"a\": 1}]"), kitchen_mac, sunday, 3600, 0,
       lines({found})},
      // Whole numbers however written, up to a week of half hours.
      {"-0 and 4.0 are whole numbers", one("[[-0, 4.0]]"), kitchen_mac, sunday, 100, 7100,
       lines({found, block_log(0, 7200, 7100)})},
      {"a block of a whole week", one("[[0, 336]]"), kitchen_mac, sunday, 1, 604799,
       lines({found, block_log(0, 604800, 604799)})},
  });
  // Any other value makes its block malformed: the day ends there, so the covering [0, 48]
  // before it is never examined, and no admission comes of the value.
  std::vector<LookupCase> invalid;
  // Some of these are not whole numbers, some are no numbers, and others are whole but out of
  // range: 1e3 is 1000, above the limit of 336, while 2e1 is accepted in BlockValues.
  for (const char* value : {"-1", "337", "1.5", "1e3", "1e999", "-1e999", "NaN", "2147483648",
                            "99999999999999999999", "\"2\"", "true", "[1]", "{}"}) {
    // Tries each value as the start and as the length. If a bad block were merely skipped, [0, 48]
    // would cover 3600 and leave 82800; the expected 0 shows that the day ended.
    for (const std::string& block :
         {std::string("[") + value + ", 4]", std::string("[1, ") + value + "]"})
      invalid.push_back(
          {value, one("[[0, 48], " + block + "]"), kitchen_mac, sunday, 3600, 0, lines({found})});
  }
  run_lookups(invalid);
}

// A missing or null value counts as 0 and keeps its block well formed, while std::nullopt marks
// the block as malformed, which ends the day. The two must not be merged, or a bad value could let
// earlier blocks be examined.
TEST(ProfileLookup, BlockValues) {
  const struct {
    const char* text;
    std::optional<int> units;
  } cases[] = {
      {"0", 0},
      {"-0", 0},
      {"-0.0", 0},
      {"336", 336},
      {"2e1", 20},
      {"20.0", 20},
      {"null", 0},
      {"-1", std::nullopt},
      {"337", std::nullopt},
      {"1.5", std::nullopt},
      {"1e999", std::nullopt},
      {"NaN", std::nullopt},
      {"\"14\"", std::nullopt},
      {"false", std::nullopt},
  };
  for (const auto& c : cases) {
    // Wrapped in an array because json-c represents a JSON null as a null pointer, so a bare
    // "null" could not be told from a text that fails to parse.
    ProfileDocument value = parse(std::string("[") + c.text + "]");
    ASSERT_NE(value, nullptr) << c.text;
    EXPECT_EQ(block_units(json_object_array_get_idx(value.get(), 0)), c.units) << c.text;
  }
  EXPECT_EQ(block_units(nullptr), 0) << "a missing element";
}

// Holds the rules for several profiles of one MAC. A day whose blocks do not cover the time leaves
// 0 and lets the scan go on, so a later matching profile replaces the result, even a positive one.
// A matching profile with no usable entry for the day ends the scan with 0. An element that is not
// an object, or has no id, ends it with -1, even if a covering profile follows.
TEST(ProfileLookup, ScanOverProfiles) {
  const char* mac = kitchen_mac;
  const std::string found = std::string("Found profile for: ") + mac;
  const std::string covering = profile(mac, sunday, "[[0, 4]]");  // 00:00 to 02:00
  const std::string covering_log =
      std::string("Found time block for ") + mac + ", 0, 7200, time left: 3600";
  // Unit 10 is 05:00, so this block does not cover 01:00; its day is still a valid entry, and the
  // scan passes on.
  const std::string uncovered = profile(mac, sunday, "[[10, 2]]");
  const std::string no_tb = std::string("{\"id\": \"") + mac + "\"}";
  // One hour into the day, and so one hour before the end of the covering block: 7200 - 3600 =
  // 3600.
  const int t = 3600;
  // An id belongs to a MAC when it begins with it, whatever the case, so a label may follow but a
  // shortened id does not match. The id 5 is read as the text "5", which simply fails to match,
  // and the scan continues where a null id would have ended it. In the first row the covering
  // block is found and logged, yet the later profile sets the result back to 0.
  run_lookups({
      {"the last belonging profile decides", document({covering, uncovered}), mac, sunday, t, 0,
       lines({found, covering_log, found})},
      {"a later covering profile wins", document({uncovered, covering}), mac, sunday, t, 3600,
       lines({found, found, covering_log})},
      {"other profiles are passed over",
       document({profile("00:1a:2b:3c:4d:11", sunday, "[[0, 4]]"), covering}), mac, sunday, t, 3600,
       lines({found, covering_log})},
      {"profile without tb ends the scan", document({no_tb, covering}), mac, sunday, t, 0,
       lines({found})},
      {"tb null counts as missing",
       document({std::string("{\"id\": \"") + mac + "\", \"tb\": null}", covering}), mac, sunday, t,
       0, lines({found})},
      {"tb [] has no entry for today",
       document({std::string("{\"id\": \"") + mac + "\", \"tb\": []}", covering}), mac, sunday, t,
       0, lines({found})},
      {"tb with three entries on a Wednesday",
       document({std::string("{\"id\": \"") + mac + "\", \"tb\": [[], [], []]}",
                 profile(mac, wednesday, "[[0, 4]]")}),
       mac, wednesday, t, 0, lines({found})},
      {"null day entry ends the scan",
       document({std::string("{\"id\": \"") + mac + "\", \"tb\": [null]}", covering}), mac, sunday,
       t, 0, lines({found})},
      {"day entry that is not an array ends the scan",
       document({std::string("{\"id\": \"") + mac + "\", \"tb\": [5]}", covering}), mac, sunday, t,
       0, lines({found})},
      {"tb that is not an array ends the scan",
       document({std::string("{\"id\": \"") + mac + "\", \"tb\": {\"0\": [[0, 4]]}}", covering}),
       mac, sunday, t, 0, lines({found})},
      {"an empty day leaves 0 and the scan goes on",
       document({profile(mac, sunday, "[]"), covering}), mac, sunday, t, 3600,
       lines({found, found, covering_log})},
      {"entries past Saturday are never read",
       document({std::string("{\"id\": \"") + mac +
                 "\", \"tb\": [[], [], [], [], [], [], [], [[0, 4]]]}"}),
       mac, 7, t, 0, lines({found})},
      {"null element ahead of the profile", document({"null", covering}), mac, sunday, t, -1, ""},
      {"non-object element ahead of the profile", document({"\"x\"", covering}), mac, sunday, t, -1,
       ""},
      {"array element ahead of the profile", document({"[]", covering}), mac, sunday, t, -1, ""},
      {"profile without id ahead", document({"{\"tb\": []}", covering}), mac, sunday, t, -1, ""},
      {"profile with null id ahead", document({"{\"id\": null}", covering}), mac, sunday, t, -1,
       ""},
      {"numeric id is text that does not match", document({"{\"id\": 5}", covering}), mac, sunday,
       t, 3600, lines({found, covering_log})},
      {"id shorter than the MAC", document({profile("00:1a:2b:3c:4d", sunday, "[[0, 4]]")}), mac,
       sunday, t, -1, ""},
      {"id in capitals with a label",
       document({profile("00:1A:2B:3C:4D:5E laptop", sunday, "[[0, 4]]")}), mac, sunday, t, 3600,
       lines({"Found profile for: 00:1A:2B:3C:4D:5E laptop",
              "Found time block for 00:1A:2B:3C:4D:5E laptop, 0, 7200, time left: 3600"})},
      {"MAC in capitals", document({covering}), "00:1A:2B:3C:4D:5E", sunday, t, 3600,
       lines({found, covering_log})},
      {"profiles as an object", "{\"profiles\": {\"id\": \"00:1a:2b:3c:4d:5e\"}}", mac, sunday, t,
       -1, ""},
      {"profiles missing", "{\"policy\": \"deny\"}", mac, sunday, t, -1, ""},
      {"profiles null", "{\"profiles\": null}", mac, sunday, t, -1, ""},
      {"root is an array", "[" + covering + "]", mac, sunday, t, -1, ""},
      {"root is a string", "\"00:1a:2b:3c:4d:5e\"", mac, sunday, t, -1, ""},
  });
}

TEST(ProfileLookup, AbsentDocumentOrMac) {
  // A missing document or MAC gives the same -1 as a device without a profile, so callers need no
  // separate check.
  EXPECT_EQ(lookup_time_left_at(nullptr, kitchen_mac, 3600, sunday), -1);
  EXPECT_EQ(lookup_time_left(nullptr, kitchen_mac), -1);
  ProfileDocument doc = parse(document({profile(kitchen_mac, sunday, "[[0, 4]]")}));
  EXPECT_EQ(lookup_time_left_at(doc.get(), nullptr, 3600, sunday), -1);
}

// Each weekday gets a block that ends 3600 * weekday seconds after 01:00 next morning,
// so the result shows both the time of day and the weekday that the lookup read.
TEST(ProfileLookup, ReadsTheLocalClock) {
  // Day d gets 50 + 2 * d half hours from midnight, so its block ends at 90000 + 3600 * d. On a
  // Tuesday that is 54 units or 97200 seconds, and a lookup at 10:00:00 gives 97200 - 36000 =
  // 61200. Reading the wrong weekday would shift the result by at least an hour.
  std::string tb;
  for (int d = 0; d < 7; ++d)
    tb += std::string(d ? ", " : "") + "[[0, " + std::to_string(50 + 2 * d) + "]]";
  ProfileDocument doc =
      parse("{\"profiles\": [{\"id\": \"00:1a:2b:3c:4d:5e\", \"tb\": [" + tb + "]}]}");
  ASSERT_NE(doc, nullptr);

  // The clock is read on both sides of the lookup, because the moment the lookup itself used is
  // not known.
  time_t before_time = time(nullptr);
  int result = lookup_time_left(doc.get(), kitchen_mac);
  time_t after_time = time(nullptr);
  struct tm before {
  }, after{};
  ASSERT_NE(localtime_r(&before_time, &before), nullptr);
  ASSERT_NE(localtime_r(&after_time, &after), nullptr);
  // With a change of weekday it is unclear which block was read, and at second 0 the block does
  // not yet cover, since its start lies outside it.
  if (before.tm_wday != after.tm_wday || seconds_of_day(before) == 0)
    GTEST_SKIP() << "midnight, which no block covers, passed during the lookup";

  const int end = 90000 + 3600 * before.tm_wday;
  // Time left shrinks as the clock moves on, so the later reading gives the lower bound and the
  // earlier one the upper bound.
  EXPECT_GE(result, end - seconds_of_day(after));
  EXPECT_LE(result, end - seconds_of_day(before));
}

TEST(ProfileLookup, SecondsOfDay) {
  struct tm t {};
  t.tm_hour = 23;
  t.tm_min = 59;
  t.tm_sec = 59;
  EXPECT_EQ(seconds_of_day(t), 86399);
  t = {};
  EXPECT_EQ(seconds_of_day(t), 0);
}

// A policy whose text begins with "allow", in lower case, gives 1, and any other present value
// gives 0. Values that are not strings are judged by their JSON text, so ["allow"] begins with a
// bracket and refuses. A missing or null policy gives 1, and so does a root that is not an object,
// even the string "deny".
TEST(ProfilePolicy, PolicyValues) {
  struct Case {
    const char* doc;
    int expected;
  };
  const Case cases[] = {
      {R"({"policy": "allow"})", 1},
      {R"({"policy": "allowed"})", 1},
      {R"({"policy": "allow all"})", 1},
      {R"({"policy": "Allow"})", 0},
      {R"({"policy": "ALLOW"})", 0},
      {R"({"policy": "allo"})", 0},
      {R"({"policy": ""})", 0},
      {R"({"policy": "deny"})", 0},
      {R"({"policy": 5})", 0},
      {R"({"policy": true})", 0},
      {R"({"policy": ["allow"]})", 0},
      {R"({"policy": {"allow": 1}})", 0},
      {R"({"profiles": []})", 1},
      {R"({"policy": null})", 1},
      {R"(["allow"])", 1},
      {R"("allow")", 1},
      {R"("deny")", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    ProfileDocument doc = parse(c.doc);
    // A row that failed to parse would also read as 1 and could pass by accident.
    ASSERT_NE(doc, nullptr);
    EXPECT_EQ(read_policy(doc.get()), c.expected);
  }
  EXPECT_EQ(read_policy(nullptr), 1);
}

// A "tb" of any type but null excludes a profile, even an empty or senseless one. Elements that
// are no profiles, or have no id, are passed over here, whereas in a lookup they end the scan. The
// id is not checked for a MAC: 5 is collected as "5". A "profiles" member that is present but not
// an array gives an empty list and a log line; a missing or null one gives no line.
TEST(ProfileTrusted, CollectsProfilesWithoutTimeBlocks) {
  struct Case {
    const char* name;
    const char* doc;
    std::vector<std::string> ids;
    std::string log;
  };
  const Case cases[] = {
      {"order kept, tb of any type excludes",
       R"({"profiles": [{"id": "aa:aa:aa:aa:aa:01"}, {"id": "b", "tb": []}, {"id": "aa:aa:aa:aa:aa:02 desk"},
                        {"id": "c", "tb": 5}, {"id": "d", "tb": {}}, {"id": "aa:aa:aa:aa:aa:03", "tb": null}]})",
       {"aa:aa:aa:aa:aa:01", "aa:aa:aa:aa:aa:02 desk", "aa:aa:aa:aa:aa:03"},
       ""},
      {"profiles without an id are left out",
       R"({"profiles": [{}, {"id": null}, {"id": "aa:aa:aa:aa:aa:01"}, null, "x", 7, []]})",
       {"aa:aa:aa:aa:aa:01"},
       ""},
      {"an id of another type is its JSON text", R"({"profiles": [{"id": 5}]})", {"5"}, ""},
      {"profiles as an object",
       R"({"profiles": {"id": "aa:aa:aa:aa:aa:01"}})",
       {},
       "Allow: invalid object\n"},
      {"profiles as a string",
       R"({"profiles": "aa:aa:aa:aa:aa:01"})",
       {},
       "Allow: invalid object\n"},
      {"profiles missing", R"({"policy": "deny"})", {}, ""},
      {"profiles null", R"({"profiles": null})", {}, ""},
      {"root is an array", R"([{"id": "aa:aa:aa:aa:aa:01"}])", {}, ""},
  };
  settings.debug_to_stderr = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProfileDocument doc = parse(c.doc);
    ASSERT_NE(doc, nullptr);
    testing::internal::CaptureStderr();
    std::vector<TrustedEntry> trusted = collect_trusted(doc.get());
    std::string log = testing::internal::GetCapturedStderr();
    std::vector<std::string> ids;
    for (const auto& e : trusted) ids.push_back(e.id);
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(log, c.log);
  }
  EXPECT_TRUE(collect_trusted(nullptr).empty());
}

TEST(ProfileMemberText, TextOfEachType) {
  ProfileDocument doc =
      parse(R"({"s": "kitchen", "n": 14, "o": {"a": 1}, "z": null, "nul": "ab\u0000cd", "e": ""})");
  ASSERT_NE(doc, nullptr);
  EXPECT_EQ(member_text(doc.get(), "s"), "kitchen");
  EXPECT_EQ(member_text(doc.get(), "n"), "14");
  // The spaces are those json-c puts in when it writes an object as text.
  EXPECT_EQ(member_text(doc.get(), "o"), "{ \"a\": 1 }");
  // An empty string is a value that is present, unlike the std::nullopt given for a null or
  // missing member.
  EXPECT_EQ(member_text(doc.get(), "e"), "");
  // The copy ends at an embedded zero, so no zero byte travels on into a rule.
  EXPECT_EQ(member_text(doc.get(), "nul"), "ab");
  EXPECT_EQ(member_text(doc.get(), "z"), std::nullopt);
  EXPECT_EQ(member_text(doc.get(), "missing"), std::nullopt);
  EXPECT_EQ(member_text(doc.get(), nullptr), std::nullopt);
  EXPECT_EQ(member_text(nullptr, "s"), std::nullopt);
  ProfileDocument array = parse(R"(["s"])");
  EXPECT_EQ(member_text(array.get(), "s"), std::nullopt);
}

TEST(ProfileFile, ReadWholeFile) {
  const std::string long_line(3000, 'x');
  // The zero sits at index 10 of the first chunk of 2047 characters. Ten characters of that chunk
  // survive, the remaining 3000 - 2047 = 953 arrive with the next chunk, and the newline follows.
  std::string long_with_zero = long_line;
  long_with_zero[10] = '\0';
  struct Case {
    const char* name;
    std::string content;
    std::optional<std::string> expected;
  };
  // An empty file gives std::nullopt, but a file with a single zero byte gives an empty string,
  // because something was read. Content with zero bytes needs its length spelled out, as in the 12
  // for "abc\0def\nghi\n", or the string would stop at the first zero.
  const Case cases[] = {
      {"empty", "", std::nullopt},
      {"lines and their ends kept", "a\nbc\n\nd", std::string("a\nbc\n\nd")},
      {"line longer than a chunk", long_line + "\nend\n", long_line + "\nend\n"},
      {"zero byte drops the rest of its line", std::string("abc\0def\nghi\n", 12),
       std::string("abcghi\n")},
      // Only the rest of the first 2047-character chunk is lost; the next chunk comes whole.
      {"zero byte in a long line", long_with_zero + "\n",
       long_line.substr(0, 10) + long_line.substr(2047) + "\n"},
      {"only a zero byte", std::string("\0", 1), std::string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFile f(c.content);
    ASSERT_NE(f.file, nullptr);
    EXPECT_EQ(read_whole_file(f.file), c.expected);
  }

  TempFile f("skip{\"policy\": \"deny\"}");
  ASSERT_NE(f.file, nullptr);
  // Moves past "skip" to show that reading begins at the current position and that the function
  // does not rewind the file itself.
  ASSERT_EQ(std::fseek(f.file, 4, SEEK_SET), 0);
  EXPECT_EQ(read_whole_file(f.file), std::string("{\"policy\": \"deny\"}"));
  EXPECT_EQ(read_whole_file(nullptr), std::nullopt);
}

TEST(ProfileFile, UnusableFilesGiveNoDocument) {
  // The last content starts with a zero byte, which drops the rest of the line, so no text remains
  // to parse.
  const std::string contents[] = {"", "  \n\t \n", "not json", "{\"policy\": \"deny\"",
                                  std::string("\0{}", 3)};
  for (const auto& content : contents) {
    SCOPED_TRACE(content);
    TempFile f(content);
    ASSERT_NE(f.file, nullptr);
    ProfileDocument doc = load_profile_document(f.file);
    EXPECT_EQ(doc, nullptr);
    // The readers accept a null document, but read_policy() then answers 1, the admitting value. A
    // caller that must not admit on a broken file has to check for null before asking.
    EXPECT_EQ(read_policy(doc.get()), 1);
    EXPECT_TRUE(collect_trusted(doc.get()).empty());
    EXPECT_EQ(lookup_time_left_at(doc.get(), kitchen_mac, 3600, sunday), -1);
  }
}

TEST(ProfileFile, LoadsALongLineAndLeavesTheFileOpen) {
  // The padding puts the profiles far past the first chunk of the one line.
  const std::string text = "{\"pad\": \"" + std::string(5000, 'p') +
                           "\", \"policy\": \"allow\", \"profiles\": [" +
                           profile(kitchen_mac, sunday, "[[0, 4]]") + "]}";
  TempFile f(text);
  ASSERT_NE(f.file, nullptr);
  ProfileDocument doc = load_profile_document(f.file);
  ASSERT_NE(doc, nullptr);
  EXPECT_EQ(read_policy(doc.get()), 1);
  EXPECT_EQ(lookup_time_left_at(doc.get(), kitchen_mac, 3600, sunday), 3600);
  // The position equals the size, so the file was read to its end, and it is still open for its
  // owner to close.
  EXPECT_EQ(std::ftell(f.file), static_cast<long>(text.size()));
}
