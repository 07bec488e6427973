// SPDX-License-Identifier: GPL-2.0-or-later
#include "check/check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/settings.h"
#include "policy/decision.h"
#include "policy/document.h"
#include "policy/policy.h"
#include "policy/profile.h"
#include "support/test_support.h"

namespace {

// The worked example is one input for several routes: check_profile, the picture, the lookup
// table, the firewall load and the built program all read this file. Editing it therefore moves
// expectations in many tests, among them the 9900 seconds on Tuesday at 10:15 and the stored
// picture. QELD_SOURCE_DIR has to be a string literal, because it is joined to the next one by the
// preprocessor's rules for adjacent literals.
const std::string example_path = QELD_SOURCE_DIR "/examples/profiles.json";
// The trailing slash matters, since the tests append bare file names to this string.
const std::string fixtures = QELD_SOURCE_DIR "/tests/check/fixtures/";

// Goes straight to json-c, without the checks of a profile file read. Text that json-c rejects
// gives a null document, and tests use that on purpose: one asserts the null for syntax errors,
// and another hands it to answer_at.
ProfileDocument parse(const std::string& text) {
  return ProfileDocument(json_tokener_parse(text.c_str()));
}

// A null result covers a file that cannot be opened, so callers assert on the result before they
// use it. The stream is closed before the document is returned, so the document must not depend on
// it.
ProfileDocument load(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return nullptr;
  ProfileDocument doc = load_profile_document(file);
  std::fclose(file);
  return doc;
}

// A file the daemon read whole.
ProfileRead read_of(const std::string& text) {
  // Only the text is filled in. The remaining members keep their defaults, which check_profile has
  // to take as a read that went well, or the rows expecting no findings would fail.
  ProfileRead read;
  read.text = text;
  return read;
}

// Gives seconds since midnight, the unit the lookups take: hms(10, 15, 0) is 36900. Nothing is
// range-checked. Block values count half hours instead, so one of their units is 1800 of these.
int hms(int h, int m, int s) {
  return h * 3600 + m * 60 + s;
}

// A deny document holding the given profiles (JSON texts).
std::string deny(const std::string& profiles) {
  // The deny policy keeps the warning about schedules under an admitting policy out of the
  // findings, so a row sees only what its profiles cause. Several profiles are passed as one text
  // with the commas already in it.
  return "{\"policy\": \"deny\", \"profiles\": [" + profiles + "]}";
}
// A profile of the kitchen device whose `weekday` (0 = Sunday) holds `day` (a JSON array text).
std::string on_day(int weekday, const std::string& day) {
  // All seven entries are written so that the warning about missing days does not join the
  // findings. With weekday 2 and day [[14, 4]] the array is [], [], [[14, 4]], [], [], [], []. The
  // text is pasted in unchecked, which lets rows pass 5 or null as a day.
  std::string tb;
  for (int d = 0; d < 7; ++d) tb += std::string(d ? ", " : "") + (d == weekday ? day : "[]");
  return "{\"id\": \"00:1a:2b:3c:4d:5e\", \"tb\": [" + tb + "]}";
}
// Index 2 is why the places expected for these rows begin with profiles[0].tb[2] when the profile
// stands first.
std::string tuesday(const std::string& day) {
  return on_day(2, day);
}

// The place is compared whole and the fragment is only searched for, so a message may be reworded
// around the fragment. An empty place stands for a problem of the document as a whole, such as an
// empty file.
struct Expected {
  Severity severity;
  std::string place;
  std::string fragment;  // a telling part of the text
};

// The findings are listed in the order check_profile returns them, and their number must match
// too. An extra or repeated finding fails the row just as a missing one does.
struct CheckCase {
  const char* name;
  std::string text;
  // 1 as soon as one finding is an error, 0 for warnings alone or for no findings.
  int status;
  std::vector<Expected> findings;
};

const Severity E = Severity::error;
const Severity W = Severity::warning;

// Each row's text passes through check_profile and check_status without a file or a process.
// Blocks of a day are reported from the last to the first, the direction in which the day is read.
// In [[48, 2], [10, 0], [47, 1], [46, 4]] the first finding is for [46, 4], as 46 + 4 = 50 passes
// midnight at 48; [47, 1] ends exactly at 48 and is quiet; then [10, 0], which has no length, and
// [48, 2], which starts after the day's last half hour.
TEST(CheckProfile, EachProblemOnceWithItsPlace) {
  // The JSON quotes are part of the string, so it can be joined in directly as a member's value.
  const std::string mac = "\"00:1a:2b:3c:4d:5e\"";
  // Some rows pin where a rule stops. [16, 19] draws a warning because it could be meant
  // otherwise: as written it ends at 16 + 19 = 35, which is 17:30, while 16:00 to 19:00 is [32, 6]
  // and 08:00 to 09:30 is [16, 3]. [0, 24] draws the same warning, but [0, 25], [12, 12] and [14,
  // 4] do not. A row that expects silence guards against a rule growing too wide, so keep it when
  // changing a limit.
  const std::vector<CheckCase> cases = {
      {"the worked example", read_file(example_path), 0, {}},
      {"empty file", "", 1, {{E, "", "holds no document"}}},
      {"blanks only", " \n\t\n", 1, {{E, "", "holds no document"}}},
      {"text after the document", "{}\n}", 1, {{E, "2:1", "ignored"}}},
      {"root not an object", "[1, 2]", 1, {{E, "", "not an object"}}},
      {"profiles not an array", "{\"profiles\": {}}", 1, {{E, "profiles", "not an array"}}},
      {"profile not an object ends every lookup; later profiles are still checked",
       deny("null, {\"id\": \"kitchen\"}"),
       1,
       {{E, "profiles[0]", "never apply"}, {E, "profiles[1].id", "never matches"}}},
      {"profile without id",
       deny("{\"tb\": []}, " + tuesday("[]")),
       1,
       {{E, "profiles[0]", "has no \"id\""}}},
      {"id not beginning with a MAC text",
       deny("{\"id\": \"kitchen 00:1a:2b:3c:4d:5e\"}"),
       1,
       {{E, "profiles[0].id", "no rule is made"}}},
      {"a MAC text one digit short",
       deny("{\"id\": \"00:1a:2b:3c:4d:5\", \"tb\": []}"),
       1,
       {{E, "profiles[0].id", "never matches"}, {W, "profiles[0].tb", "no day entries"}}},
      {"the same device twice, letter case aside",
       deny(tuesday("[]") + ", {\"id\": \"00:1A:2B:3C:4D:5E phone\", \"tb\": []}"),
       1,
       {{E, "profiles[1].id", "the last one reached decides"},
        {W, "profiles[1].tb", "no day entries"}}},
      {"the same device after a trusted profile",
       deny("{\"id\": " + mac + "}, " + tuesday("[[14, 4]]")),
       1,
       {{E, "profiles[1].id", "never read"}}},
      {"tb not an array",
       deny("{\"id\": " + mac + ", \"tb\": {}}"),
       1,
       {{E, "profiles[0].tb", "never admitted"}}},
      {"entries past Saturday",
       deny("{\"id\": " + mac + ", \"tb\": [[], [], [], [], [], [], [], [[1, 2]], []]}"),
       1,
       {{E, "profiles[0].tb[7]", "never read"}}},
      {"a day that is not an array",
       deny(tuesday("5")),
       1,
       {{E, "profiles[0].tb[2]", "no access on Tue"}}},
      {"a null day is an empty one", deny(tuesday("null")), 0, {}},
      {"a bad block hides the blocks before it",
       deny(tuesday("[[14, 4], 3, [20, 6]]")),
       1,
       {{E, "profiles[0].tb[2][1]", "the blocks before it never apply"}}},
      // Each says how the daemon reads it, and what the block then is.
      {"blocks that are not two integers",
       deny(tuesday("[[14], [14, 4, 1], [null, 4]]")),
       1,
       {{E, "profiles[0].tb[2][2]",
         "[ null, 4 ] is not two integers [start, duration] in half hours: the daemon reads null "
         "as 0, so the block is [0, 4], 00:00 to 02:00"},
        {E, "profiles[0].tb[2][1]",
         "ignores the values past the duration, so the block is [14, 4]"},
        {E, "profiles[0].tb[2][0]",
         "reads the missing duration as 0, so the block is [14, 0], "
         "which never applies"}}},
      // The daemon stops reading the day at a value it does not take.
      {"a block with a string value",
       deny(tuesday("[[14, 4], [\"14\", 4]]")),
       1,
       {{E, "profiles[0].tb[2][1]",
         "[ \"14\", 4 ] holds \"14\" (a number is written without quotes), which is not a "
         "whole number of half hours from 0 to 336: the daemon takes the block as malformed and "
         "stops reading Tue here, so the blocks before it never apply either"}}},
      {"a day of two bare values, as strings or numbers",
       deny("{\"id\": " + mac + ", \"tb\": [[\"16\", \"4\"], [16, 4], [], [], [], [], []]}"),
       1,
       {{E, "profiles[0].tb[0][1]",
         "\"4\" is not an array [start, duration]: the daemon stops "
         "reading the day here, so the blocks before it never apply "
         "either; this day looks like one block without brackets of its "
         "own, which is written [[16, 4]]"},
        {E, "profiles[0].tb[1][1]", "which is written [[16, 4]]"}}},
      {"blocks that can never apply",
       deny(tuesday("[[48, 2], [10, 0], [47, 1], [46, 4]]")),
       1,
       {{W, "profiles[0].tb[2][3]", "ends past midnight"},
        {E, "profiles[0].tb[2][1]", "can never apply"},
        {E, "profiles[0].tb[2][0]", "can never apply"}}},
      {"members in capitals and unknown ones are ignored",
       deny("{\"id\": " + mac + ", \"TB\": [], \"comment\": \"x\"}"),
       1,
       {{E, "profiles[0].TB", "\"tb\" was probably meant (member names are in lower case)"},
        {E, "profiles[0].comment", "ignored (a profile has \"id\" and \"tb\")"}}},
      {"a near name beside the one it is near",
       deny("{\"id\": " + mac + ", \"tb\": [], \"tbs\": []}"),
       1,
       {{E, "profiles[0].tbs", "\"tb\" was probably meant; the daemon reads only \"tb\""},
        {W, "profiles[0].tb", "no day entries"}}},
      // "ib" is one edit from both: the name the profile lacks is the likelier.
      {"a name near two, one of them missing",
       deny("{\"id\": " + mac + ", \"ib\": []}"),
       1,
       {{E, "profiles[0].ib", "\"tb\" was probably meant; without \"tb\" this device is trusted"}}},
      {"an id in capitals",
       deny("{\"ID\": " + mac + ", \"tb\": []}"),
       1,
       {{E, "profiles[0].ID", "lower case"}, {E, "profiles[0]", "has no \"id\""}}},
      {"policy not a string",
       "{\"policy\": true}",
       1,
       {{E, "policy", "reads it as the text true"}}},
      {"policy Allow", "{\"policy\": \"Allow\"}", 1, {{E, "policy", "refuses"}}},
      {"policy ALLOW ALL", "{\"policy\": \"ALLOW ALL\"}", 1, {{E, "policy", "refuses"}}},
      {"policy alow", "{\"policy\": \"alow\"}", 1, {{E, "policy", "refuses"}}},
      {"policy allwo", "{\"policy\": \"allwo\"}", 1, {{E, "policy", "refuses"}}},
      {"policy deny, block, empty", "{\"policy\": \"deny\"}", 0, {}},
      {"policy block", "{\"policy\": \"block\"}", 0, {}},
      {"policy empty", "{\"policy\": \"\"}", 0, {}},
      {"policy allowed admits", "{\"policy\": \"allowed\", \"profiles\": []}", 0, {}},
      {"admitting policy with a schedule",
       "{\"policy\": \"allow\", \"profiles\": [" + tuesday("[[14, 4]]") + "]}",
       0,
       {{W, "policy", "changes its MAC address"}}},
      {"missing policy admits too",
       "{\"profiles\": [" + tuesday("[[14, 4]]") + "]}",
       0,
       {{W, "policy", "escapes its schedule"}}},
      {"fewer than seven days",
       deny("{\"id\": " + mac + ", \"tb\": [[], [[14, 4]]]}"),
       0,
       {{W, "profiles[0].tb",
         "has 2 day entries of seven, Sunday first: this device is never "
         "admitted on Tue, Wed, Thu, Fri and Sat"}}},
      {"one day",
       deny("{\"id\": " + mac + ", \"tb\": [[]]}"),
       0,
       {{W, "profiles[0].tb", "has 1 day entry of seven"}}},
      {"no days",
       deny("{\"id\": " + mac + ", \"tb\": []}"),
       0,
       {{W, "profiles[0].tb", "has no day entries"}}},
      // The admission lasts to start + duration from the block's own midnight.
      {"a block past midnight",
       deny(on_day(1, "[[36, 45]]")),
       0,
       {{W, "profiles[0].tb[1][0]",
         "[36, 45] ends past midnight: a device admitted on Mon from "
         "18:00 on stays admitted until Tue 16:30 (the end counts from "
         "Mon 00:00), though requests on later days meet only their "
         "own blocks; if 45 was meant as the end (22:30), write [36, 9]"}}},
      {"past Saturday's midnight into Sunday, and a week on",
       deny(on_day(6, "[[40, 20], [0, 336]]")),
       0,
       {{W, "profiles[0].tb[6][1]", "until 00:00, 7 days later"},
        {W, "profiles[0].tb[6][0]",
         "until Sun 06:00 (the end counts from Sat 00:00), though "
         "requests on later days meet only their own blocks"}}},
      {"blocks that end at midnight or start before it",
       deny(tuesday("[[47, 1], [0, 48]]")),
       0,
       {}},
      {"a block that reads like hours or like an end",
       deny(tuesday("[[16, 19]]")),
       0,
       {{W, "profiles[0].tb[2][0]",
         "[16, 19] means 08:00 to 17:30 (a start and a duration in half "
         "hours); for 16:00 to 19:00 in hours write [32, 6], for 08:00 "
         "to 09:30 write [16, 3]"}}},
      {"where the hour rule stops",
       deny(tuesday("[[0, 25], [12, 12], [14, 4], [0, 24]]")),
       0,
       {{W, "profiles[0].tb[2][3]", "[0, 24] means 00:00 to 12:00"}}},
      {"admitting policy and a profile without tb",
       "{\"policy\": \"allow\", \"profiles\": [{\"id\": " + mac + "}]}",
       0,
       {{W, "profiles[0]", "never admitted"}}},
  };
  for (const CheckCase& c : cases) {
    // Adds the row's name to a failure, as the assertions below are shared by the whole table.
    SCOPED_TRACE(c.name);
    std::vector<Finding> found = check_profile(read_of(c.text));
    EXPECT_EQ(check_status(found), c.status);
    // This has to stop the test on a mismatch, since the loop below indexes both vectors by the
    // same i. The message looks at found[0] only when there is one.
    ASSERT_EQ(found.size(), c.findings.size()) << (found.empty() ? "" : found[0].text);
    for (std::size_t i = 0; i < found.size(); ++i) {
      EXPECT_EQ(found[i].severity, c.findings[i].severity) << found[i].text;
      EXPECT_EQ(found[i].place, c.findings[i].place) << found[i].text;
      EXPECT_NE(found[i].text.find(c.findings[i].fragment), std::string::npos) << found[i].text;
    }
  }
}

TEST(CheckProfile, SyntaxErrorAtItsLineAndColumn) {
  // Lines and columns count from 1. In the cut-short text the second line has 14 characters, so
  // the end of data is reported at column 15, one past the last. In the bare-word text the tab
  // counts as one column, which puts the d of deny at column 12.
  const struct {
    const char* name;
    std::string text;
    std::string place;
    std::string fragment;
  } cases[] = {
      {"missing comma", read_file(fixtures + "missing_comma.json"), "4:41", "value separator"},
      {"cut short", "{\"policy\": \"deny\",\n \"profiles\": [", "2:15", "end of data"},
      {"a bare word", "{\n\t\"policy\": deny}", "2:12", "unexpected character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProfileDocument doc = parse(c.text);
    // Without this a fixture that json-c accepts would make the row meaningless: the checker's
    // refusal is right only where the parser refuses too.
    ASSERT_EQ(doc, nullptr) << "the daemon's parser must reject the fixture";
    std::vector<Finding> found = check_profile(read_of(c.text));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].severity, Severity::error);
    EXPECT_EQ(found[0].place, c.place);
    EXPECT_NE(found[0].text.find(c.fragment), std::string::npos) << found[0].text;
    // The parser's reason alone is not enough; the same finding must also tell the user what the
    // daemon does with such a file.
    EXPECT_NE(found[0].text.find("the daemon refuses this file"), std::string::npos)
        << found[0].text;
  }
}

TEST(CheckPicture, WorkedExampleMatchesFixture) {
  ProfileDocument doc = load(example_path);
  ASSERT_NE(doc, nullptr);
  // The picture is compared byte for byte. The program's output for the example is held against
  // the same fixture further down, so a change of layout means updating that one file for both.
  EXPECT_EQ(weekly_picture(doc.get()), read_file(fixtures + "example.picture"));
}

TEST(CheckPicture, OneLinePerDeviceThatNeedsNoGrid) {
  // The third profile has a full Sunday in its schedule, so a picture that failed to tie it to the
  // second one would draw a grid for it. The two ids differ in letter case and in the text after
  // the MAC, and neither makes them different devices.
  ProfileDocument doc = parse(
      "{\"policy\": \"deny\", \"profiles\": ["
      "{\"id\": \"kitchen\"}, "
      "{\"id\": \"00:1a:2b:3c:4d:5e\", \"tb\": []}, "
      "{\"id\": \"00:1A:2B:3C:4D:5E again\", \"tb\": [[[0, 48]]]}]}");
  std::string picture = weekly_picture(doc.get());
  EXPECT_NE(picture.find("profiles[0]  kitchen\n  matches no device\n"), std::string::npos)
      << picture;
  // "tb": [] has no entry for any day, so every lookup of the device ends at profiles[1].
  EXPECT_NE(picture.find("profiles[1]  00:1a:2b:3c:4d:5e\n  never admitted\n"), std::string::npos)
      << picture;
  EXPECT_NE(picture.find("profiles[2]  00:1A:2B:3C:4D:5E again\n  the same device as "
                         "profiles[1], above\n"),
            std::string::npos)
      << picture;
  // Without it the later profile decides, and the whole of Sunday is admitted.
  ProfileDocument later = parse(
      "{\"policy\": \"deny\", \"profiles\": ["
      "{\"id\": \"00:1a:2b:3c:4d:5e\", \"tb\": [[], [], [], [], [], [], []]}, "
      "{\"id\": \"00:1A:2B:3C:4D:5E again\", \"tb\": [[[0, 48]]]}]}");
  // [0, 48] covers the whole day at one mark per half hour. What differs from the document before
  // is the earlier profile: seven empty days have an entry for Sunday with no block in it, so the
  // lookup goes on to the later profile, while an empty tb ends it. The start of Monday's row
  // shows that the admission is not drawn on into the next day.
  EXPECT_NE(weekly_picture(later.get())
                .find("  Sun  ################################################\n  Mon  ...."),
            std::string::npos)
      << weekly_picture(later.get());
  // Past a profile without id lookups never get, while the firewall load still grants.
  ProfileDocument cut = parse(
      "{\"policy\": \"deny\", \"profiles\": [{\"tb\": []}, "
      "{\"id\": \"00:1a:2b:3c:4d:99\"}, {\"id\": \"00:1a:2b:3c:4d:5e\", \"tb\": [[[0, 48]]]}]}");
  // Comparing the whole text pins the layout that the searches above leave open: the policy line
  // comes first, blank lines separate the profiles, and none follows the last one. It also shows
  // that profiles[1] and profiles[2], both behind the profile without an id, get different texts,
  // as only the one without tb is granted by the firewall load.
  EXPECT_EQ(weekly_picture(cut.get()),
            "policy \"deny\": devices without a profile are refused\n\n"
            "profiles[0]\n  matches no device\n\n"
            "profiles[1]  00:1a:2b:3c:4d:99\n"
            "  admitted without limit: granted when the firewall is built\n\n"
            "profiles[2]  00:1a:2b:3c:4d:5e\n"
            "  never reached by a lookup: refused as a device without a profile\n");
  // A null document is valid input here and gives a text of its own.
  EXPECT_EQ(weekly_picture(nullptr), "no document\n");
}

// One table for the daemon's lookup and qel-check's answer: the answer is the lookup's.
TEST(CheckAnswer, EveryRowOfTheWorkedExampleAsTheDaemonDecides) {
  ProfileDocument doc = load(example_path);
  ASSERT_NE(doc, nullptr);
  // The daemon's texts written out, so that a change to either side shows.
  const std::string not_now = "refused: 503 \"You do not have internet access at this time.\"";
  // Meant for a device that no profile covers. The text above it is for one that has a profile but
  // no block open at the moment.
  const std::string no_access =
      "refused: 503 \"You do not have internet access for this network.\"";
  // The lookup's number alone does not settle the verdict: 0 belongs both to a device outside its
  // blocks and to one whose profile has no tb, and -1 means that no profile was found. For the
  // first row, 10:15 is second 36900, and 36900 + 9900 = 46800 is 13:00. The second row, one
  // second before 09:00, also checks the singular "1 second".
  const struct {
    const char* mac;
    int weekday;
    int time_of_day;
    int lookup;  // what the daemon's lookup gives
    Verdict verdict;
    std::string said;
  } rows[] = {
      {"00:1a:2b:3c:4d:5e", 2, hms(10, 15, 0), 9900, Verdict::timed,
       "admitted for 9900 seconds, until 13:00"},
      {"00:1a:2b:3c:4d:5e", 2, hms(8, 59, 59), 1, Verdict::timed,
       "admitted for 1 second, until 09:00"},
      {"00:1a:2b:3c:4d:5e", 2, hms(10, 0, 0), 0, Verdict::not_now, not_now},
      {"00:1a:2b:3c:4d:5e", 3, hms(10, 15, 0), 0, Verdict::not_now, not_now},
      {"00:1a:2b:3c:4d:99", 2, hms(10, 15, 0), 0, Verdict::trusted,
       "admitted without limit: a profile without \"tb\", granted when the firewall is built"},
      {"00:1a:2b:3c:4d:99", 0, hms(0, 0, 1), 0, Verdict::trusted,
       "admitted without limit: a profile without \"tb\", granted when the firewall is built"},
      {"00:1a:2b:3c:4d:77", 2, hms(10, 15, 0), -1, Verdict::no_access, no_access},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.mac) + " " + std::to_string(r.weekday) + " " +
                 std::to_string(r.time_of_day));
    // The calls take the time of day before the weekday, the reverse of the table's columns. Both
    // are plain integers, so a swap would compile.
    int lookup = lookup_time_left_at(doc.get(), r.mac, r.time_of_day, r.weekday);
    EXPECT_EQ(lookup, r.lookup);
    Answer answer = answer_at(doc.get(), r.mac, r.time_of_day, r.weekday);
    EXPECT_EQ(answer.verdict, r.verdict);
    // Seconds left are compared for a timed admission only; for the other verdicts the test leaves
    // the member open.
    if (r.verdict == Verdict::timed) {
      EXPECT_EQ(answer.seconds_left, lookup);
    }
    EXPECT_EQ(describe_answer(answer, r.time_of_day, r.weekday), r.said);
  }
}

// "Trusted" is what the daemon's firewall load does with the device: it grants it a rule.
TEST(CheckAnswer, TrustedDeviceIsGrantedByTheDaemonsFirewallLoad) {
  // Has to exist before the rules are loaded, because the expectations are drawn from the commands
  // it records.
  RecordingIptables iptables;
  // The load takes its input from the global settings, not from arguments, so these must be set
  // first. The loopback interface stands in for both sides, as a Linux machine normally has one.
  settings.profile_path = example_path;
  settings.internal_if = "lo";
  settings.external_if = "lo";
  load_policy_and_rules();
  std::vector<std::string> runs = iptables.runs();
  // Calling back() on an empty vector is undefined, so the test stops here if nothing was run.
  ASSERT_FALSE(runs.empty());
  // The grant is expected as the last command, after whatever sets up the chain. The value after
  // the slash is a mask: iptables changes only those bits of the packet's mark and leaves the
  // others as they were.
  EXPECT_EQ(runs.back(),
            "loud -t mangle -A QEL -m mac --mac-source 00:1a:2b:3c:4d:99 -j MARK --set-mark 0x20000000/0x30000000");
  // The example does not admit devices without a profile, which agrees with the no_access row of
  // the table above.
  EXPECT_EQ(policy_allow.load(), 0);
}

TEST(CheckAnswer, PoliciesForDevicesWithoutAProfile) {
  // Text that is not JSON becomes a null document and is answered like a missing policy: the
  // device is admitted. A policy that is present but misspelt, such as Allow, refuses instead.
  const struct {
    const char* doc;
    Verdict verdict;
  } cases[] = {
      {"{\"policy\": \"allow\"}", Verdict::unlimited_no_profile},
      {"{\"profiles\": []}", Verdict::unlimited_no_profile},
      {"not json", Verdict::unlimited_no_profile},
      {"{\"policy\": \"Allow\"}", Verdict::no_access},
      // Under the admitting policy a profile without "tb" is refused, never granted.
      {"{\"policy\": \"allow\", \"profiles\": [{\"id\": \"00:1a:2b:3c:4d:5e\"}]}",
       Verdict::not_now},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    ProfileDocument doc = parse(c.doc);
    // The moment is arbitrary, because no document in this table has a time block that could
    // depend on it.
    EXPECT_EQ(answer_at(doc.get(), "00:1a:2b:3c:4d:5e", hms(12, 0, 0), 1).verdict, c.verdict);
  }
}

TEST(CheckAnswer, AdmissionPastMidnightNamesTheDay) {
  // Both Saturday blocks are open at 23:30 but only the first at 20:30, so the two questions below
  // reach different blocks. The first has the greatest end a week allows when counted from
  // Saturday midnight: 40 + 296 = 336 half hours.
  ProfileDocument doc = parse(deny(
      "{\"id\": \"00:1a:2b:3c:4d:5e\", \"tb\": [[], [], [], [], [], [], [[40, 296], [46, 4]]]}"));
  const int saturday = 6;
  // The later block [46, 4] decides although [40, 296] would last longer. It ends at 50 half
  // hours, second 90000; 23:30 is second 84600, which leaves 5400. Taking off one day of 86400
  // gives 3600, hence Sunday 01:00.
  Answer a = answer_at(doc.get(), "00:1a:2b:3c:4d:5e", hms(23, 30, 0), saturday);
  EXPECT_EQ(describe_answer(a, hms(23, 30, 0), saturday),
            "admitted for 5400 seconds, until Sun 01:00");
  // Block [46, 4] has not begun yet, so [40, 296] decides. It ends at second 604800, and less
  // 73800 that leaves 531000. The end is a full seven days after this midnight, so the text counts
  // days: naming Saturday would read as today.
  Answer b = answer_at(doc.get(), "00:1a:2b:3c:4d:5e", hms(20, 30, 0), saturday);
  EXPECT_EQ(describe_answer(b, hms(20, 30, 0), saturday),
            "admitted for 531000 seconds, until 00:00, 7 days later");
}

// What the warnings say a block gives is what the daemon's lookup gives.
TEST(CheckAnswer, ReadingsInTheFindingsAreTheLookups) {
  // These are blocks whose meaning the findings of the first table spell out. [36, 45] ends at 81
  // half hours, second 145800; at 19:00, second 68400, 77400 are left, and 145800 - 86400 = 59400
  // is Tuesday 16:30. If the checker's wording and the lookup drift apart, one of the two tables
  // fails.
  const struct {
    std::string day;
    int weekday;
    int time_of_day;
    std::string said;
  } cases[] = {
      {"[[null, 4]]", 2, hms(1, 0, 0), "admitted for 3600 seconds, until 02:00"},
      {"[[36, 45]]", 1, hms(19, 0, 0), "admitted for 77400 seconds, until Tue 16:30"},
      {"[[16, 19]]", 2, hms(17, 0, 0), "admitted for 1800 seconds, until 17:30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.day);
    ProfileDocument doc = parse(deny(on_day(c.weekday, c.day)));
    Answer a = answer_at(doc.get(), "00:1a:2b:3c:4d:5e", c.time_of_day, c.weekday);
    EXPECT_EQ(describe_answer(a, c.time_of_day, c.weekday), c.said);
  }
}

// The lines the daemon logs for a document it takes but reads otherwise than written.
std::string fault_lines(const std::string& log) {
  std::string kept;
  std::size_t at = 0;
  while (at < log.size()) {
    std::size_t end = log.find('\n', at);
    // The newline is kept with its line, as the expected texts end in one. A last line without a
    // newline runs to the end of the log, which also ends the loop.
    end = end == std::string::npos ? log.size() : end + 1;
    // 13 is the length of the prefix. It is compared at the start of a line only, so the same
    // words in the middle of another message do not count; a shorter remainder simply does not
    // match.
    if (log.compare(at, 13, "Profile file ") == 0) kept += log.substr(at, end - at);
    at = end;
  }
  return kept;
}

// One table for the values that mean something other than they seem: what the daemon loads,
// looks up, decides and logs, and what qel-check says of the same text.
TEST(CheckValues, TheDaemonAndQelCheckOnTheSameText) {
  const std::string mac = "00:1a:2b:3c:4d:5e", stranger = "00:1a:2b:3c:4d:77";
  // Text after the MAC belongs to the id and is repeated in the daemon's log line, while the
  // lookup still matches by the MAC alone.
  const std::string id = "\"" + mac + " tablet\"";
  const int tue = 2;
  // Numbers are judged by value, not by spelling: 2e1 is 20, so [2e1, 4] ends at 24 half hours,
  // second 43200, and at 10:30 leaves 5400. In the row with a bad middle block, [2, 30] ends at
  // second 57600, and 57600 - 5400 = 52200. For misspelt or unknown member names the daemon logs
  // nothing and only qel-check speaks up, so an empty log text does not imply status 0.
  const struct {
    const char* name;
    std::string text;
    std::string asked;  // the MAC looked up, on Tuesday at `time_of_day`
    int time_of_day;
    int lookup;
    Verdict verdict;
    std::string logged;           // the daemon's level-3 lines; "FILE" stands for the path
    int status;                   // qel-check's exit status
    std::string place, fragment;  // its first finding; empty for none
  } rows[] = {
      {"-0 is 0", deny(tuesday("[[-0, 30]]")), mac, hms(1, 0, 0), 50400, Verdict::timed, "", 0, "",
       ""},
      {"2e1 is 20", deny(tuesday("[[2e1, 4]]")), mac, hms(10, 30, 0), 5400, Verdict::timed, "", 0,
       "", ""},
      {"1e999 admits nothing", deny(tuesday("[[-0, 1e999]]")), mac, hms(1, 0, 0), 0,
       Verdict::not_now,
       "Profile file FILE: profile \"00:1a:2b:3c:4d:5e\" has the time-block value 1e999 in "
       "profiles[0].tb[2][0], which is not a whole number of half hours from 0 to 336: that block "
       "and those before it on Tuesday never apply.\n",
       1, "profiles[0].tb[2][0]", "holds 1e999, which is not a whole number"},
      {"1.5", deny(tuesday("[[1.5, 4]]")), mac, hms(1, 0, 0), 0, Verdict::not_now,
       "Profile file FILE: profile \"00:1a:2b:3c:4d:5e\" has the time-block value 1.5 in "
       "profiles[0].tb[2][0], which is not a whole number of half hours from 0 to 336: that block "
       "and those before it on Tuesday never apply.\n",
       1, "profiles[0].tb[2][0]", "holds 1.5,"},
      {"-1", deny(tuesday("[[-1, 4]]")), mac, hms(0, 10, 0), 0, Verdict::not_now,
       "Profile file FILE: profile \"00:1a:2b:3c:4d:5e\" has the time-block value -1 in "
       "profiles[0].tb[2][0], which is not a whole number of half hours from 0 to 336: that block "
       "and those before it on Tuesday never apply.\n",
       1, "profiles[0].tb[2][0]", "holds -1,"},
      {"1e3 is beyond the week", deny(tuesday("[[0, 1e3]]")), mac, hms(1, 0, 0), 0,
       Verdict::not_now,
       "Profile file FILE: profile \"00:1a:2b:3c:4d:5e\" has the time-block value 1e3 in "
       "profiles[0].tb[2][0], which is not a whole number of half hours from 0 to 336: that block "
       "and those before it on Tuesday never apply.\n",
       1, "profiles[0].tb[2][0]", "holds 1e3,"},
      // Read from the last block: [2, 30] still admits, [0, 4] before the bad one never does.
      {"a bad block between two good ones",
       deny("{\"id\": " + id +
            ", \"tb\": [[], [], [[0, 4], [0, 1e999], [2, 30]], [], [], [], []]}"),
       mac, hms(1, 30, 0), 52200, Verdict::timed,
       "Profile file FILE: profile \"00:1a:2b:3c:4d:5e tablet\" has the time-block value 1e999 "
       "in profiles[0].tb[2][1], which is not a whole number of half hours from 0 to 336: that "
       "block and those before it on Tuesday never apply.\n",
       1, "profiles[0].tb[2][1]", "so the blocks before it never apply either"},
      {"policy twice: the last counts", "{\"policy\": \"allow\",\n \"policy\": \"deny\"}", stranger,
       hms(1, 0, 0), -1, Verdict::no_access,
       "Profile file FILE: the member \"policy\" appears twice in the root object, at line 1, "
       "column 2 and at line 2, column 2; the last one counts.\n",
       1, "policy", "\"policy\" is given twice in the root object, at 1:2 and at 2:2"},
      {"tb twice, the last null: trusted",
       deny("{\"id\": " + id + ", \"tb\": [[[0, 48]]], \"tb\": null}"), mac, hms(1, 0, 0), 0,
       Verdict::trusted,
       "Profile file FILE: the member \"tb\" appears twice in profiles[0], at line 1, column 68 "
       "and at line 1, column 87; the last one counts.\n",
       1, "profiles[0].tb", "given twice in this object, at 1:68 and at 1:87"},
      {"tbs: trusted", deny("{\"id\": " + id + ", \"tbs\": [[[0, 48]]]}"), mac, hms(1, 0, 0), 0,
       Verdict::trusted, "", 1, "profiles[0].tbs",
       "\"tb\" was probably meant; without \"tb\" this device is trusted: unlimited access"},
      {"schedule: trusted", deny("{\"id\": " + id + ", \"schedule\": [[[0, 48]]]}"), mac,
       hms(1, 0, 0), 0, Verdict::trusted, "", 1, "profiles[0].schedule",
       "is ignored (a profile has \"id\" and \"tb\"); without \"tb\" this device is trusted: "
       "unlimited access"},
      {"polcy: devices without a profile admitted", "{\"polcy\": \"deny\"}", stranger, hms(1, 0, 0),
       -1, Verdict::unlimited_no_profile, "", 1, "polcy",
       "\"policy\" was probably meant; without \"policy\" devices without a profile are "
       "admitted without limit"},
      {"devices: no profiles", "{\"policy\": \"deny\", \"devices\": [{\"id\": " + id + "}]}", mac,
       hms(1, 0, 0), -1, Verdict::no_access, "", 1, "devices",
       "is ignored (the root has \"policy\" and \"profiles\"); without \"profiles\" no device "
       "has a profile, so every device is refused"},
  };
  TempDir dir;
  // Sends the log to stderr, where the capture below can see it.
  settings.debug_to_stderr = 1;
  int n = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // A file of its own per row: a new version for the daemon.
    std::string path = dir.write("row" + std::to_string(n++) + ".json", r.text);
    settings.profile_path = path;
    // The capture must begin before the lease is taken, since the daemon logs these lines while it
    // takes up a new version of the file.
    testing::internal::CaptureStderr();
    int lookup;
    Answer answer;
    {
      // The document is borrowed only for this scope. The lookup's number and the answer are
      // stored outside it, so they can be compared after the lease has ended.
      DocumentLease document;
      ASSERT_NE(document.get(), nullptr) << document.problem();
      // This overload also takes the document's index, unlike the one used for the worked example,
      // so these rows cover the indexed lookup.
      lookup = lookup_time_left_at(document.get(), document.index(), r.asked.c_str(), r.time_of_day,
                                   tue);
      answer = answer_at(document.get(), r.asked, r.time_of_day, tue);
    }
    { DocumentLease again; }  // the same version: nothing logged again
    // Read after the second lease, so a line logged twice would show up here as a difference.
    std::string logged = fault_lines(testing::internal::GetCapturedStderr());
    std::string expected = r.logged;
    // Guarded because an empty text has no FILE in it: find would give npos, and replace would
    // throw on that position.
    if (!expected.empty()) expected.replace(expected.find("FILE"), 4, path);
    EXPECT_EQ(lookup, r.lookup);
    EXPECT_EQ(answer.verdict, r.verdict);
    EXPECT_EQ(logged, expected);

    // The checker reads the file from disk too, so both sides judge the same bytes.
    std::vector<Finding> found = check_profile(read_profile_file(path));
    EXPECT_EQ(check_status(found), r.status);
    if (r.place.empty()) {
      // The message is evaluated only when the expectation fails, and then found[0] exists.
      EXPECT_TRUE(found.empty()) << found[0].text;
      continue;
    }
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found[0].severity, Severity::error);
    // Only the first finding is pinned. Others may follow it, unlike in the first table, where the
    // number counts.
    EXPECT_EQ(found[0].place, r.place);
    EXPECT_NE(found[0].text.find(r.fragment), std::string::npos) << found[0].text;
  }
}

TEST(CheckInput, MomentTexts) {
  // Accepted are short and full day names in either letter case, one-digit hours, more than one
  // space before the time, and a time without seconds, which are then 0.
  const struct {
    const char* text;
    int weekday;
    int time_of_day;
  } good[] = {{"Tue 10:15", 2, hms(10, 15, 0)},
              {"tuesday 8:59:59", 2, hms(8, 59, 59)},
              {"SUN 00:00", 0, 0},
              {"Sat  23:59:59", 6, hms(23, 59, 59)}};
  for (const auto& g : good) {
    std::optional<Moment> m = parse_moment(g.text);
    // Stops before the empty optional would be read.
    ASSERT_TRUE(m) << g.text;
    EXPECT_EQ(m->weekday, g.weekday) << g.text;
    EXPECT_EQ(m->time_of_day, g.time_of_day) << g.text;
  }
  // The values just past the end, 24:00 and :60, are refused and not carried over into the next
  // day or hour. So are one-digit minutes, a trailing blank and a fourth field: the whole text has
  // to fit.
  for (const char* bad :
       {"Tue", "Tue 24:00", "Tue 10:60", "Tue 10:15:60", "Tue 10:5", "Tue 10:15:30:40",
        "Tue 10:15 ", "Tus 10:15", "Tue -1:15", "10:15", "Tue 100:15", "Tue :15"})
    EXPECT_EQ(parse_moment(bad), std::nullopt) << bad;
  // The output is stricter than the input: two digits everywhere and the seconds written out.
  EXPECT_EQ(format_moment({2, hms(8, 5, 9)}), "Tue 08:05:09");
}

// ---- the program ----

struct Outcome {
  // The exit status, or -1 when the command could not be started or did not end by exiting, so
  // that it cannot be mistaken for a real status.
  int status;
  std::string out;
};

// The arguments go through the shell, so callers quote values with spaces, as in 'Tue 10:15', and
// may put variable assignments in front of the program. UTC makes the time of day independent of
// the machine, and stderr is merged into the one text the tests compare.
Outcome run_program(const std::string& args) {
  Outcome r{-1, ""};
  FILE* p = popen((std::string("TZ=UTC ") + args + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  // Reads to the end of the output before waiting for the process. Otherwise a long output could
  // fill the pipe, with the program and the test waiting for each other. The count is passed to
  // append because the buffer has no terminator.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
  int status = pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

const std::string qel_check = QEL_CHECK_BINARY;

TEST(CheckProgram, UsageErrorsGiveStatusTwo) {
  // Known options in the wrong company count as usage errors as well: --at without --mac, or -s
  // without --running. Malformed values do too, such as a short MAC or 25:00. Status 2 keeps these
  // apart from 1, which reports a problem with the file or the daemon.
  for (const std::string& args : std::vector<std::string>{
           "", "--mac", "--frobnicate " + example_path, example_path + " " + example_path,
           example_path + " --at 'Tue 10:15'", example_path + " --mac 00:1a --at now",
           example_path + " --mac 00:1a:2b:3c:4d:5e --at 'Tue 25:00'", "--running",
           "--running --mac 00:1a:2b:3c:4d:5e --at now", "-s /run/qeld.sock " + example_path}) {
    Outcome r = run_program(qel_check + " " + args);
    EXPECT_EQ(r.status, 2) << args << "\n" << r.out;
    EXPECT_NE(r.out.find("usage: qel-check FILE"), std::string::npos) << args;
  }
  EXPECT_EQ(run_program(qel_check + " --help").status, 0);
}

// What --running makes of the daemon's answers is tested on its own; here the program's part.
TEST(CheckProgram, RunningWithoutADaemonFailsAndSaysWhy) {
  TempDir dir;
  // The temporary directory is new and nothing creates this socket, so the connection fails with
  // the system's "No such file or directory".
  std::string socket = dir.path() + "/qeld.sock";
  Outcome r = run_program(qel_check + " " + example_path +
                          " --running --mac 00:1a:2b:3c:4d:5e -s " + socket);
  EXPECT_EQ(r.status, 1);
  // The whole output is compared, so neither a report nor a picture of the file may come with the
  // message.
  EXPECT_EQ(r.out,
            "qel-check: cannot reach the daemon at " + socket + ": No such file or directory\n");
}

TEST(CheckProgram, VersionAnywhereOnTheLine) {
  // In the second call the MAC x is not a valid one, yet the version is printed with status 0: the
  // request wins over the checks of the other arguments.
  for (const std::string& args : {std::string("--version"), example_path + " --version --mac x"}) {
    Outcome r = run_program(qel_check + " " + args);
    EXPECT_EQ(r.status, 0) << args;
    EXPECT_EQ(r.out, std::string("qel-check ") + QELD_VERSION + "\n") << args;
  }
}

TEST(CheckProgram, ReportsThenPicturesWithTheStatus) {
  Outcome ok = run_program(qel_check + " " + example_path);
  EXPECT_EQ(ok.status, 0);
  // The example has no findings, so its output is the picture and nothing before it.
  EXPECT_EQ(ok.out, read_file(fixtures + "example.picture"));

  std::string bad = fixtures + "missing_comma.json";
  Outcome broken = run_program(qel_check + " " + bad);
  EXPECT_EQ(broken.status, 1);
  // Only the first line is compared, up to its newline. It joins file, line and column with colons
  // in the style of a compiler message.
  EXPECT_EQ(broken.out.substr(0, broken.out.find('\n')),
            bad +
                ":4:41: error: object value separator ',' expected"
                ": the daemon refuses this file; it goes on with the profiles it read before, "
                "and does not start with this one")
      << broken.out;

  // A file that cannot be opened gives 1 like a faulty document, not the 2 of a wrong command
  // line.
  Outcome missing = run_program(qel_check + " " + fixtures + "no-such-file.json");
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.out.find("cannot open: No such file or directory"), std::string::npos);
}

TEST(CheckProgram, RefusesWhatTheDaemonRefusesWithoutBlocking) {
  TempDir dir;
  std::string fifo = dir.path() + "/fifo";
  // Opening a FIFO for reading normally waits for a writer, and none ever comes here.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The two braces and the blanks make limit + 2 bytes. The text is valid JSON, so its size is the
  // only reason to refuse it.
  std::string big = dir.write("big.json", "{}" + std::string(profile_file_limit, ' '));
  const struct {
    std::string path;
    std::string why;
  } cases[] = {
      {fifo, "not a regular file but a FIFO"},
      {dir.path(), "not a regular file but a directory"},
      {big, "larger than the limit of 1048576 bytes"},
  };
  for (const auto& c : cases) {
    // The bound turns a read that blocks into a failure.
    Outcome r = run_program("timeout 10 " + qel_check + " " + c.path + " --mac 00:1a:2b:3c:4d:5e");
    // On expiry timeout exits with 124, so a hanging program fails here and is not taken for a
    // refusal.
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.out, c.path + ": error: " + c.why +
                         ": the daemon refuses this file; it goes on with the profiles it read "
                         "before, and does not start with this one\n");
  }
}

TEST(CheckProgram, AnswerAtNowReadsTheClock) {
  // 2026-12-15 is a Tuesday; libfaketime holds the program's clock there. Preloaded, it comes
  // before a sanitizer build's runtime, which must be told that this is fine. Not through the
  // faketime program: its semaphore is named by its pid, and one left by a killed process of
  // that pid made it refuse to run.
  std::string library;
  // The library's directory differs between systems. The loop does not stop at a match, so the
  // last readable candidate is used.
  for (const char* candidate : {"/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1",
                                "/usr/lib/aarch64-linux-gnu/faketime/libfaketime.so.1",
                                "/usr/lib/faketime/libfaketime.so.1"})
    if (access(candidate, R_OK) == 0) library = candidate;
  // Leaves the whole test, including the question with a written moment further down, which does
  // not need the library.
  if (library.empty()) GTEST_SKIP() << "no libfaketime";
  // The assignments stand in front of the program, so the library is preloaded into it and not
  // into the shell. The held time is read as UTC, which run_program sets, and the shell expands
  // the existing sanitizer options so that they are kept.
  Outcome r = run_program("ASAN_OPTIONS=\"$ASAN_OPTIONS:verify_asan_link_order=0\" LD_PRELOAD=" +
                          library + " FAKETIME='2026-12-15 10:15:00' " + qel_check + " " +
                          example_path + " --mac 00:1A:2B:3C:4D:5E --at now");
  EXPECT_EQ(r.status, 0);
  // The MAC was given in capitals and is printed in lower case. From 10:15:00, 9900 seconds are 2
  // hours and 45 minutes, which gives 13:00.
  EXPECT_EQ(r.out, "00:1a:2b:3c:4d:5e on Tue 10:15:00: admitted for 9900 seconds, until 13:00\n");

  Outcome at =
      run_program(qel_check + " " + example_path + " --mac 00:1a:2b:3c:4d:77 --at 'Tue 10:15'");
  // A refusal is still an answered question, so the status is 0; scripts have to read the text to
  // tell it from an admission.
  EXPECT_EQ(at.status, 0);
  EXPECT_EQ(at.out,
            "00:1a:2b:3c:4d:77 on Tue 10:15:00: refused: 503 \"You do not have internet access "
            "for this network.\"\n");
}

}  // namespace
