// SPDX-License-Identifier: GPL-2.0-or-later
// qel-check --running: the daemon's status for one device told against the file alone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "check/check.h"
#include "policy/document.h"

namespace {

// Tuesday 2026-12-15 10:30:00 UTC, the daemon's clock in every status below.
constexpr const char* now = "1797330600";
// These lie 900, 9000 and 12600 seconds after now. They are strings because they are pasted into
// JSON text. 13:00 is the end of the laptop's block in the file, while 14:00 is an end the file
// does not give.
const std::string t1045 = "1797331500", t1300 = "1797339600", t1400 = "1797343200";

// Laptop Tuesdays 10:00 to 13:00, phone Tuesdays 15:00 to 16:00, printer trusted; the rest
// have no profile.
const char* file_text = R"({"policy": "deny", "profiles": [
  {"id": "02:dc:00:00:00:0a laptop", "tb": [[], [], [[20, 6]], [], [], [], []]},
  {"id": "02:dc:00:00:00:0b", "tb": [[], [], [[30, 2]], [], [], [], []]},
  {"id": "02:dc:00:00:00:0e printer"}
]})";

// The stranger and the tablet have no entry in file_text, so under its deny policy the file alone
// refuses both. They differ in the status: the stranger is admitted by hand or by policy, the
// tablet as a trusted device.
const std::string laptop = "02:dc:00:00:00:0a", phone = "02:dc:00:00:00:0b",
                  stranger = "02:dc:00:00:00:0c", tablet = "02:dc:00:00:00:0d",
                  printer = "02:dc:00:00:00:0e";

// A device of the daemon's status with its ways of admission ("manual", "trusted").
std::string admitted(const std::string& mac, const std::string& ways, const std::string& expires,
                     const std::string& paused_until = "null") {
  // The arguments are JSON text and go in unquoted: ways brings its own quotes and commas, or is
  // empty for an empty list, and the two times are epoch digits or null.
  return R"({"mac": ")" + mac + R"(", "ip": null, "admitted": [)" + ways + R"(], "expires": )" +
         expires + R"(, "paused_until": )" + paused_until + "}";
}

// An aggregate, so a case lists leading fields in this order and the rest keep their defaults: {}
// is a daemon that denies, knows no devices and has loaded its file.
struct Status {
  // The inside of a JSON list, as is trusted below: the entries without the brackets that answer()
  // puts around them.
  std::string devices = "";
  std::string trusted = "";
  std::string policy = "deny";
  // A whole JSON object, so a case can replace it with a broken state and its error. The loaded
  // time is 5400 seconds before now, 09:00.
  std::string file =
      R"({"path": "/etc/qeld/profiles.json", "state": "loaded", "loaded": 1797325200})";
  // The daemon's clock goes in from the constant, which keeps the expected text independent of
  // when the test runs. The one policy value fills both policy fields.
  std::string answer() const {
    return R"({"ok": true, "status": {"policy": ")" + policy + R"(", "policy_effect": ")" + policy +
           R"(", "now": )" + now + R"(, "devices": [)" + devices + R"(], "trusted": [)" + trusted +
           R"(], "profile_file": )" + file + "}}";
  }
};

// Expected for a device without a profile under the deny policy; not_now is for one that has a
// profile but is paused or outside its blocks. The quotes are part of the text.
const std::string no_access = R"(503 "You do not have internet access for this network.")";
const std::string not_now = R"(503 "You do not have internet access at this time.")";
// Ends the cases where the file and the daemon disagree on the policy or on a trusted device. An
// edited time block does not bring it.
const std::string reload_hint =
    "  the daemon's policy and trusted devices are those of its last reload: qelctl reload "
    "applies the file's\n";

class Running : public testing::Test {
 protected:
  void SetUp() override {
    // The expected texts hold clock times such as 10:30:00, which come out right only in UTC;
    // tzset makes the C library take up the new zone.
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

TEST_F(Running, TheDaemonsAnswerAndWhereTheFileAloneDiffers) {
  struct Case {
    const char* name;
    std::string mac;
    Status status;
    std::string expected;  // after "MAC on Tue 10:30:00 (the daemon's clock): "
  };
  // The MAC with its JSON quotes, ready for the status's trusted list.
  const std::string trusted_printer = R"(")" + printer + R"(")";
  // The file's answer for the laptop is the same throughout: 13:00 less 10:30 is 9000 seconds.
  // What varies is the daemon's side, and times already past matter too: 1797330590 is ten seconds
  // before now, so 10:29:50 and over, and the pause to 1797330000 ended at 10:20 and is ignored.
  const Case cases[] = {
      {"a time-block admission as the file gives it",
       laptop,
       {admitted(laptop, R"("time_block")", t1300)},
       "admitted until 13:00 (time block)\n"
       "  the file alone gives the same: admitted for 9000 seconds, until 13:00\n"},
      {"a block edited since the admission",
       laptop,
       {admitted(laptop, R"("time_block")", t1400)},
       "admitted until 14:00 (time block)\n"
       "  the file alone gives: admitted for 9000 seconds, until 13:00, but the daemon has a "
       "time-block admission until 14:00\n"},
      {"a manual admission of a device without a profile",
       stranger,
       {admitted(stranger, R"("manual")", t1045)},
       "admitted until 10:45 (manual)\n"
       "  the file alone gives: refused: " +
           no_access + ", but the daemon has a manual admission until 10:45\n"},
      {"a manual admission over, not yet swept",
       stranger,
       {admitted(stranger, R"("manual")", "1797330590")},
       "admitted until 10:29:50 (manual), which is over: it is being removed\n"
       "  the file alone gives: refused: " +
           no_access +
           ", but the daemon has a manual admission until 10:29:50, over but not "
           "yet removed\n"},
      {"a pause",
       laptop,
       {admitted(laptop, "", "null", t1045)},
       "paused until 10:45: the portal answers " + not_now +
           "\n"
           "  the file alone gives: admitted for 9000 seconds, until 13:00, but the daemon has "
           "paused it until 10:45\n"},
      {"a pause that is over counts no more",
       laptop,
       {admitted(laptop, "", "null", "1797330000")},
       "not admitted yet: its next web request is admitted for 9000 seconds, until 13:00\n"
       "  the file alone gives the same: admitted for 9000 seconds, until 13:00\n"},
      {"not admitted, no block now",
       phone,
       {},
       "not admitted: the portal answers " + not_now +
           "\n  the file alone gives the same: refused: " + not_now + "\n"},
      {"trusted in the file, not yet reloaded",
       printer,
       {},
       "not admitted: the portal answers " + not_now +
           "\n"
           "  the file alone gives: admitted without limit: a profile without \"tb\", granted "
           "when the firewall is built, but the daemon's portal answers " +
           not_now + "\n" + reload_hint},
      {"trusted by the daemon, no longer in the file",
       tablet,
       {admitted(tablet, R"("trusted")", "null"), R"(")" + tablet + R"(")"},
       "admitted without limit (trusted)\n"
       "  the file alone gives: refused: " +
           no_access + ", but the daemon grants it without limit as a trusted device\n" +
           reload_hint},
      {"a trusted device given time by hand gets no less",
       printer,
       {admitted(printer, R"("manual", "trusted")", t1045), trusted_printer},
       "admitted without limit (trusted)\n"
       "  the file alone gives the same: admitted without limit: a profile without \"tb\", "
       "granted when the firewall is built\n"},
      {"the daemon's policy admits, the file's refuses",
       stranger,
       {admitted(stranger, R"("policy")", "null"), "", "allow"},
       "admitted without limit (policy)\n"
       "  the file alone gives: refused: " +
           no_access + ", but the daemon admits it without limit under its admitting policy\n" +
           reload_hint},
      {"the daemon's profile file broken",
       laptop,
       {admitted(laptop, R"("time_block")", t1300), "", "deny",
        R"({"path": "/etc/qeld/profiles.json", "state": "broken", "error": "syntax error at line 2", "loaded": 1797325200})"},
       "admitted until 13:00 (time block)\n"
       "  the file alone gives the same: admitted for 9000 seconds, until 13:00\n"
       "  the daemon refuses its profile file as it is now (syntax error at line 2) and goes on "
       "with the document that loaded before\n"},
  };
  // Parsed once and used for the whole table. In [[20, 6]] the numbers are half hours: start 20 is
  // 10:00 and length 6 is three hours. It stands at index 2 of the week, Tuesday, counting from
  // Sunday as 0.
  ProfileDocument document = parse_profile_text(file_text).document;
  // A null document has a meaning of its own to describe_running, a file the daemon refuses, so
  // going on without one would test something else.
  ASSERT_TRUE(document);
  for (const Case& c : cases) {
    std::string error;
    ProfileDocument status = status_of_answer(c.status.answer(), &error);
    ASSERT_TRUE(status) << c.name << ": " << error;
    // The part before the case's text is the same for the whole table: the device and the daemon's
    // clock, not the machine's.
    EXPECT_EQ(describe_running(status.get(), document.get(), c.mac),
              c.mac + " on Tue 10:30:00 (the daemon's clock): " + c.expected)
        << c.name;
  }
}

TEST_F(Running, AFileTheDaemonRefusesGivesNoAnswerOfItsOwn) {
  std::string error;
  ProfileDocument status =
      status_of_answer(Status{admitted(stranger, R"("manual")", t1045)}.answer(), &error);
  ASSERT_TRUE(status) << error;
  // A null document stands for a file the daemon refuses. The daemon's own half of the answer
  // still comes from the status, since the stranger's admission is listed there.
  EXPECT_EQ(describe_running(status.get(), nullptr, stranger),
            stranger +
                " on Tue 10:30:00 (the daemon's clock): admitted until 10:45 (manual)\n"
                "  the file alone gives no answer: the daemon refuses it (see above)\n");
  // Not admitted: what the portal answers depends on a document qel-check cannot see.
  EXPECT_EQ(describe_running(status.get(), nullptr, phone),
            phone +
                " on Tue 10:30:00 (the daemon's clock): not admitted: the portal answers from "
                "the document the daemon has in force\n"
                "  the file alone gives no answer: the daemon refuses it (see above)\n");
}

TEST_F(Running, AnswersThatAreNoStatus) {
  // A refusal hands on the daemon's own error. The others are quoted back whole, be they no JSON,
  // a status with too little in it or one that is a number; the escape byte is shown as a question
  // mark so that it cannot act on the terminal.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"ok": false, "error": "request too long"})",
       "the daemon refused the status request: request too long"},
      {"Bad Request", "the daemon's answer is not understood: Bad Request"},
      {R"({"ok": true, "status": {"policy": "deny"}})",
       R"(the daemon's answer is not understood: {"ok": true, "status": {"policy": "deny"}})"},
      {"{\"ok\": true, \"status\": 3, \"x\": \"\x1b[2J\"}",
       "the daemon's answer is not understood: {\"ok\": true, \"status\": 3, \"x\": \"?[2J\"}"},
  };
  for (const auto& [answer, message] : cases) {
    // Fresh for each answer, so a message left from the one before cannot pass for this one's.
    std::string error;
    EXPECT_FALSE(status_of_answer(answer, &error)) << answer;
    EXPECT_EQ(error, message);
  }
}

}  // namespace
