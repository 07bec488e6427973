// SPDX-License-Identifier: GPL-2.0-or-later
#include "ctl/ctl.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Args = std::vector<std::string>;

// Times in the tables below are UTC, whatever the machine's zone.
class InUtc : public testing::Test {
 protected:
  void SetUp() override {
    // The 1 overwrites a zone already set in the environment, and tzset makes the C library take
    // it up before times are formatted.
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

// The answers below carry the same value in their own now field, so the daemon's clock and the one
// handed to the functions agree.
const time_t now = 1797588900;  // 2026-12-18 10:15:00 UTC

TEST(ParseCtlArguments, GoodCommandLinesBecomeTheirRequestLine) {
  struct Case {
    Args args;
    std::string line;
    // The two defaults are what a command line without -s and --json must give, so most cases
    // leave them out.
    std::string socket = control_socket_path;
    bool json = false;
  };
  // Both MAC notations and either letter case come out as lower case with colons. Minutes are read
  // as decimal and written anew: 0045 becomes 45, not the 37 it would be in octal. 1 and 1440 are
  // the two ends of the range.
  const Case cases[] = {
      {{"status"}, "status"},
      {{"status", "--json"}, "status", control_socket_path, true},
      {{"reload"}, "reload"},
      {{"-s", "/tmp/other.sock", "reload"}, "reload", "/tmp/other.sock"},
      {{"allow", "00:1a:2b:3c:4d:5e", "1"}, "allow 00:1a:2b:3c:4d:5e 1"},
      {{"allow", "00-1A-2B-3C-4D-5E", "1440"}, "allow 00:1a:2b:3c:4d:5e 1440"},
      {{"block", "00:1A:2b:3C:4d:5E", "30"}, "block 00:1a:2b:3c:4d:5e 30"},
      {{"block", "aa-bb-cc-dd-ee-ff", "0045"}, "block aa:bb:cc:dd:ee:ff 45"},
      {{"unblock", "AA-BB-CC-DD-EE-FF"}, "unblock aa:bb:cc:dd:ee:ff"},
      {{"revoke", "aa:bb:cc:dd:ee:ff"}, "revoke aa:bb:cc:dd:ee:ff"},
  };
  for (const Case& c : cases) {
    std::string error;
    std::optional<CtlCommand> command = parse_ctl_arguments(c.args, &error);
    // Fatal, because the checks below look into the command, which is empty after a usage error.
    ASSERT_TRUE(command) << c.line << ": " << error;
    EXPECT_EQ(command->action, CtlAction::send);
    // The request is compared without a line end; format_control_request does not add one.
    EXPECT_EQ(format_control_request(command->request), c.line);
    EXPECT_EQ(command->socket_path, c.socket);
    EXPECT_EQ(command->json, c.json) << c.line;
  }
}

TEST(ParseCtlArguments, HelpAndVersionWinOverTheRest) {
  // The third case shows the order of precedence: xx is no MAC address and the minutes are
  // missing, yet -h after them still gives help instead of a usage error.
  const std::pair<Args, CtlAction> cases[] = {
      {{"-h"}, CtlAction::help},
      {{"--help"}, CtlAction::help},
      {{"allow", "xx", "-h"}, CtlAction::help},
      {{"--version"}, CtlAction::version},
      {{"-s", "/tmp/x", "--version"}, CtlAction::version},
  };
  for (const auto& [args, action] : cases) {
    // The error pointer may be null when the caller does not want the message.
    std::optional<CtlCommand> command = parse_ctl_arguments(args, nullptr);
    ASSERT_TRUE(command) << args[0];
    EXPECT_EQ(command->action, action) << args[0];
  }
}

TEST(ParseCtlArguments, UsageErrorsNameTheBadValue) {
  const std::string mac = "00:1a:2b:3c:4d:5e";
  // An empty message means that no command was given, with or without -s before it. Commands are
  // case sensitive, and --json counts as an option only after status. A MAC address must keep to
  // one separator, and minutes must be digits from 1 to 1440 with nothing after them. A control
  // character in a bad value is shown as a question mark, as with the line end after 5e.
  const std::pair<Args, std::string> cases[] = {
      {{}, ""},
      {{"-s", "/tmp/x"}, ""},
      {{"frobnicate"}, "unknown command 'frobnicate'"},
      {{"Status"}, "unknown command 'Status'"},
      {{"-x", "status"}, "unknown option '-x'"},
      {{"--json", "status"}, "unknown option '--json'"},
      {{"-s"}, "-s needs a socket path"},
      {{"-s", "", "status"}, "-s needs a socket path"},
      {{"status", "--jsn"}, "unknown option '--jsn'"},
      {{"status", "now"}, "unexpected argument 'now'"},
      {{"reload", "now"}, "unexpected argument 'now'"},
      {{"allow"}, "allow needs a MAC address and minutes"},
      {{"block", mac}, "block needs a MAC address and minutes"},
      {{"allow", mac, "30", "more"}, "unexpected argument 'more'"},
      {{"allow", "xx", "30"}, "not a MAC address: 'xx'"},
      {{"allow", "00:1a-2b:3c:4d:5e", "30"}, "not a MAC address: '00:1a-2b:3c:4d:5e'"},
      {{"block", "00:1a:2b:3c:4d:5g", "30"}, "not a MAC address: '00:1a:2b:3c:4d:5g'"},
      {{"allow", "00:1a:2b:3c:4d:5e:", "30"}, "not a MAC address: '00:1a:2b:3c:4d:5e:'"},
      {{"allow", "001a2b3c4d5e", "30"}, "not a MAC address: '001a2b3c4d5e'"},
      {{"allow", "00:1a:2b:3c:4d:5e\n", "30"}, "not a MAC address: '00:1a:2b:3c:4d:5e?'"},
      {{"allow", mac, "0"}, "minutes must be 1 to 1440: '0'"},
      {{"allow", mac, "1441"}, "minutes must be 1 to 1440: '1441'"},
      {{"block", mac, "10x"}, "minutes must be 1 to 1440: '10x'"},
      {{"block", mac, ""}, "minutes must be 1 to 1440: ''"},
      {{"block", mac, "-5"}, "minutes must be 1 to 1440: '-5'"},
      {{"unblock"}, "unblock needs a MAC address"},
      {{"revoke", mac, "30"}, "unexpected argument '30'"},
      {{"revoke", "tv"}, "not a MAC address: 'tv'"},
  };
  for (const auto& [args, message] : cases) {
    // Filled beforehand so that the cases expecting an empty message prove that the parser cleared
    // it.
    std::string error = "unset";
    EXPECT_FALSE(parse_ctl_arguments(args, &error)) << message;
    EXPECT_EQ(error, message);
  }
}

// A status as the daemon gives it, every kind of device and every state that changes the
// table: no IP, a label too long for its column, one with a line end and a character of three
// bytes, a trusted device given time by hand, a pause that ends before the device's next block,
// a device refused until a block later in the week, a reason that needs two lines, a broken
// profile file.
const char busy_status[] = R"({
  "policy": "deny", "policy_effect": "deny", "now": 1797588900,
  "devices": [
    {"mac": "00:1a:2b:3c:4d:5e", "label": "kitchen, by the fridge", "profile": "blocks",
     "ip": "192.168.1.23", "access": "admitted", "admitted": ["time_block"],
     "expires": 1797598800, "seconds_left": 9900, "paused_until": null, "until": 1797598800,
     "from": null},
    {"mac": "aa:bb:cc:dd:ee:01", "label": null, "profile": null, "ip": null,
     "access": "admitted", "admitted": ["manual"], "expires": 1797590700, "seconds_left": 1800,
     "paused_until": null, "until": 1797590700, "from": null},
    {"mac": "00:1a:2b:3c:4d:99", "label": null, "profile": "no_blocks", "ip": "192.168.100.200",
     "access": "admitted", "admitted": ["manual", "trusted"], "expires": 1797590700,
     "seconds_left": 1800, "paused_until": null, "until": null, "from": null},
    {"mac": "66:77:88:99:aa:bb", "label": "Lena\u2019s\ntab", "profile": "blocks",
     "ip": "10.0.0.7", "access": "admitted", "admitted": ["time_block"], "expires": 1797588960,
     "seconds_left": 59, "paused_until": null, "until": 1797588960, "from": null},
    {"mac": "12:34:56:78:9a:bc", "label": null, "profile": null, "ip": "192.168.1.50",
     "access": "admitted", "admitted": ["policy"], "expires": null, "seconds_left": null,
     "paused_until": null, "until": null, "from": null},
    {"mac": "02:dc:00:00:00:0b", "label": "kid", "profile": "blocks", "ip": null,
     "access": "paused", "admitted": [], "expires": null, "seconds_left": null,
     "paused_until": 1797592500, "until": null, "from": 1797696000},
    {"mac": "02:dc:00:00:00:0c", "label": "tablet", "profile": "blocks", "ip": null,
     "access": "refused", "admitted": [], "expires": null, "seconds_left": null,
     "paused_until": null, "until": null, "from": 1797955200},
    {"mac": "02:dc:00:00:00:0d", "label": "desk", "profile": "blocks", "ip": null,
     "access": "portal", "admitted": [], "expires": null, "seconds_left": null,
     "paused_until": null, "until": 1797602400, "from": null},
    {"mac": "02:dc:00:00:00:0e", "label": null, "profile": "no_blocks", "ip": null,
     "access": "refused", "admitted": [], "expires": null, "seconds_left": null,
     "paused_until": null, "until": null, "from": null}
  ],
  "trusted": ["00:1a:2b:3c:4d:99", "00:1a:2b:3c:4d:98", "00:1a:2b:3c:4d:97", "00:1a:2b:3c:4d:96"],
  "paused": [{"mac": "02:dc:00:00:00:0b", "until": 1797592500},
             {"mac": "aa:bb:cc:dd:ee:03", "until": 1797588900}],
  "firewall": {"ipv4": {"state": "in_place", "reason": null},
               "ipv6": {"state": "not_controlled",
                        "reason": "ip6tables -t mangle -S failed with status 3: can't initialize ip6tables table 'mangle': Table does not exist"},
               "heals": 2, "backend": "iptables"},
  "profile_file": {"path": "/etc/qeld/profiles.json", "state": "broken",
                   "error": "4:41: unexpected character", "loaded": 1797585240}
})";

// The fixed columns take 70 of the 80, which leaves ten for PROFILE: the kitchen label is cut to
// seven characters and three dots, while Lena's label fits with its line end shown as a question
// mark. A dash there means no profile, (no label) a profile without a label. ACCESS follows until
// and from, not expires: the device with manual and trusted is unlimited although its manual time
// ends at 10:45. The paused device shows Saturday 16:00, its next block, not the pause's end at
// 11:15.
const char busy_table[] =
    "policy        deny: devices without a profile are refused\n"
    "devices       9, 5 admitted\n"
    "  MAC                IP               HOW             ACCESS          PROFILE\n"
    "  00:1a:2b:3c:4d:5e  192.168.1.23     time block      until 13:00     kitchen...\n"
    "  aa:bb:cc:dd:ee:01  -                manual          until 10:45     -\n"
    "  00:1a:2b:3c:4d:99  192.168.100.200  manual+trusted  unlimited       (no label)\n"
    "  66:77:88:99:aa:bb  10.0.0.7         time block      until 10:16     Lena\u2019s?tab\n"
    "  12:34:56:78:9a:bc  192.168.1.50     policy          unlimited       -\n"
    "  02:dc:00:00:00:0b  -                paused          from Sat 16:00  kid\n"
    "  02:dc:00:00:00:0c  -                refused         from Tue 16:00  tablet\n"
    "  02:dc:00:00:00:0d  -                portal          until 14:00     desk\n"
    "  02:dc:00:00:00:0e  -                refused         -               (no label)\n"
    "trusted       00:1a:2b:3c:4d:99 00:1a:2b:3c:4d:98 00:1a:2b:3c:4d:97\n"
    "              00:1a:2b:3c:4d:96\n"
    "paused        02:dc:00:00:00:0b until 11:15, 1h 0m left\n"
    "              aa:bb:cc:dd:ee:03 until 10:15, 0m left\n"
    "firewall      IPv4 in place\n"
    "              IPv6 not controlled: ip6tables -t mangle -S failed with status 3:\n"
    "              can't initialize ip6tables table 'mangle': Table does not exist\n"
    "              backend iptables\n"
    "              healed 2 times\n"
    "profile file  /etc/qeld/profiles.json\n"
    "              broken: 4:41: unexpected character\n"
    "              in force: the document loaded 2026-12-18 09:14\n";

// The counterpart to the busy one: empty lists, one heal and a loaded file. The policy is null
// while its effect is allow, so the table has to take the two from different fields. It also
// serves as the status inside an answer further down.
const char quiet_status[] = R"({
  "policy": null, "policy_effect": "allow", "now": 1797588900, "devices": [], "trusted": [],
  "paused": [],
  "firewall": {"ipv4": {"state": "in_place", "reason": null},
               "ipv6": {"state": "in_place", "reason": null}, "heals": 1, "backend": "nft"},
  "profile_file": {"path": "/etc/qeld/profiles.json", "state": "loaded", "error": null,
                   "loaded": 1797585240}
})";

// An empty list still gets its line, with none. One heal reads once instead of a count, and a
// loaded file needs a single line for its time, where a broken one needs its error and the
// document in force.
const char quiet_table[] =
    "policy        (none): devices without a profile are admitted\n"
    "devices       none\n"
    "trusted       none\n"
    "paused        none\n"
    "firewall      IPv4 in place\n"
    "              IPv6 in place\n"
    "              backend nft\n"
    "              healed once\n"
    "profile file  /etc/qeld/profiles.json\n"
    "              loaded 2026-12-18 09:14\n";

// Fields missing or of the wrong type: the table says what it does not know.
const char odd_status[] = R"({"policy": 7, "devices": [{"mac": 1}, 3], "trusted": [null],
  "paused": {}, "firewall": [], "profile_file": {"state": "rotting"}})";

// Both entries of devices count, even the bare number 3, but neither as admitted. A missing IP or
// profile is a dash, as for a device that has none; the other cells are question marks. The
// columns shrink to their headings, paused as an object reads as none, and without a heals field
// there is no line for it.
const char odd_table[] =
    "policy        ?\n"
    "devices       2, 0 admitted\n"
    "  MAC  IP  HOW  ACCESS  PROFILE\n"
    "  ?    -   ?    ?       -\n"
    "  ?    -   ?    ?       -\n"
    "trusted       ?\n"
    "paused        none\n"
    "firewall      IPv4 ?\n"
    "              IPv6 ?\n"
    "              backend ?\n"
    "profile file  ?\n"
    "              rotting\n";

// Counts characters, not bytes, on the assumption that a character takes one column, which holds
// for the tables here.
size_t columns(const std::string& line) {
  size_t n = 0;
  // In UTF-8 the bytes after a character's first have 10 as their top bits, and these are left
  // out. The curly apostrophe in Lena's label is e2 80 99: e2 counts, the other two do not, so
  // three bytes make one column.
  for (char c : line) n += (static_cast<unsigned char>(c) & 0xc0) != 0x80;
  return n;
}

using RenderStatus = InUtc;

TEST_F(RenderStatus, TableFitsEightyColumns) {
  // The three cover a full table, an empty one and one with unusable fields; the width rule is
  // checked on the rendered text, apart from the comparison with the expected table.
  const std::pair<const char*, const char*> cases[] = {
      {busy_status, busy_table}, {quiet_status, quiet_table}, {odd_status, odd_table}};
  for (const auto& [json, table] : cases) {
    // The parsed object belongs to the test, which has to release it with json_object_put.
    json_object* status = json_tokener_parse(json);
    ASSERT_NE(status, nullptr) << json;
    std::string text = render_status(status, now);
    // Can go before the checks, since text is a string of its own and the object is not used
    // again.
    json_object_put(status);
    EXPECT_EQ(text, table);
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      EXPECT_LE(columns(line), 80u) << line;
      // The test for an empty line must come first, as back() on an empty string is undefined.
      // Blanks at the end could come from padding the last column, and a terminal would not show
      // them.
      EXPECT_TRUE(line.empty() || line.back() != ' ') << "trailing blank: " << line;
    }
  }
}

// Goes through the real parser, so a case states its command as typed and outcome_of_answer gets
// the same command as in the program.
CtlCommand command_of(const Args& args) {
  std::optional<CtlCommand> command = parse_ctl_arguments(args, nullptr);
  // A fatal assertion cannot be used here, as it returns without a value and the function has one
  // to give. A bad command line is reported and the default command below lets the test go on.
  EXPECT_TRUE(command);
  return command.value_or(CtlCommand{});
}

using OutcomeOfAnswer = InUtc;

TEST_F(OutcomeOfAnswer, SuccessPrintsRefusalAndNonsenseFail) {
  const std::string mac = "00:1a:2b:3c:4d:5e";
  // A success fills out and leaves err empty with status 0; a failure does the reverse with status
  // 1. The cases state both texts so that a message on the wrong stream shows.
  struct Case {
    Args args;
    std::string answer;
    int status;
    std::string out, err;
  };
  // Allow compares the time left with the minutes asked: 1800 seconds is 30 minutes and reads
  // plainly, 3600 is more than the 30 asked, so the text gives the total and what was added. An
  // end on the same day is a clock time; 86400 seconds on, it takes the weekday and date. An
  // answer counts as understood only if it is one whole JSON object whose ok is a boolean: text
  // after the object fails it, and so does a NUL byte, for which the string is built with its
  // length, 14, since it would otherwise end at the NUL.
  const Case cases[] = {
      {{"allow", mac, "30"},
       R"({"ok": true, "mac": ")" + mac +
           R"(", "now": 1797588900, "minutes": 30, "expires": 1797590700, "seconds_left": 1800, "pause_ended": false})",
       0,
       "allowed " + mac + " for 30m, until 10:45\n",
       ""},
      {{"allow", mac, "30"},  // the second allow of 30 minutes: an hour in all
       R"({"ok": true, "mac": ")" + mac +
           R"(", "now": 1797588900, "minutes": 30, "expires": 1797592500, "seconds_left": 3600, "pause_ended": true})",
       0,
       "allowed " + mac + " for 1h 0m in all (30m more), until 11:15; its pause is over\n",
       ""},
      {{"allow", mac, "1440"},  // past midnight: the day and the date
       R"({"ok": true, "mac": ")" + mac +
           R"(", "now": 1797588900, "minutes": 1440, "expires": 1797675300, "seconds_left": 86400, "pause_ended": false})",
       0,
       "allowed " + mac + " for 24h 0m, until Sat 2026-12-19 10:15\n",
       ""},
      {{"block", mac, "1440"},
       R"({"ok": true, "mac": ")" + mac +
           R"(", "now": 1797588900, "minutes": 1440, "until": 1797675300, "ended": ["manual", "trusted"]})",
       0,
       "blocked " + mac +
           " for 24h 0m, until Sat 2026-12-19 10:15; this ends its admission (manual, trusted)\n",
       ""},
      {{"block", mac, "5"},
       R"({"ok": true, "mac": ")" + mac +
           R"(", "now": 1797588900, "minutes": 5, "until": 1797589200, "ended": []})",
       0,
       "blocked " + mac + " for 5m, until 10:20\n",
       ""},
      {{"unblock", mac},
       R"({"ok": true, "mac": ")" + mac + R"(", "back": "trusted"})",
       0,
       "unblocked " + mac + ": its rule as a trusted device is back\n",
       ""},
      {{"unblock", mac},
       R"({"ok": true, "mac": ")" + mac + R"(", "back": null})",
       0,
       "unblocked " + mac + ": its next web request meets the portal\n",
       ""},
      {{"revoke", mac},
       R"({"ok": true, "mac": ")" + mac +
           R"(", "ended": "time_block", "expires": 1797598800, "still": []})",
       0,
       "revoked " + mac +
           ": its time block admission until 13:00 ended; its next web request "
           "meets the portal\n",
       ""},
      {{"revoke", mac},
       R"({"ok": true, "mac": ")" + mac +
           R"(", "ended": "manual", "expires": 1797590700, "still": ["trusted"]})",
       0,
       "revoked " + mac + ": its manual admission until 10:45 ended; it stays admitted (trusted)\n",
       ""},
      {{"revoke", mac},
       R"({"ok": false, "error": ")" + mac +
           R"( has no manual or time-block admission: nothing to revoke"})",
       1,
       "",
       "qelctl: " + mac + " has no manual or time-block admission: nothing to revoke\n"},
      {{"reload"},
       R"({"ok": true, "policy": "deny", "policy_effect": "deny", "granted": ["00:1a:2b:3c:4d:99"], "removed": []})",
       0,
       "policy        deny: devices without a profile are refused\n"
       "granted       00:1a:2b:3c:4d:99\n"
       "removed       none\n",
       ""},
      {{"status"},
       std::string(R"({"ok": true, "status": )") + quiet_status + "}",
       0,
       quiet_table,
       ""},
      {{"reload"},
       R"({"ok": false, "error": "profile file: 4:41: unexpected character"})",
       1,
       "",
       "qelctl: profile file: 4:41: unexpected character\n"},
      {{"allow", mac, "30"},
       R"({"ok": false, "error": "no\u001b[31m colour"})",
       1,
       "",
       "qelctl: no?[31m colour\n"},
      {{"reload"}, R"({"ok": false})", 1, "", "qelctl: the daemon refused the request\n"},
      {{"status"},
       R"({"ok": true})",
       1,
       "",
       "qelctl: the daemon's answer is not understood: {\"ok\": true}\n"},
      {{"status"},
       "{\"ok\": true, \"status\": {}} {}",
       1,
       "",
       "qelctl: the daemon's answer is not understood: {\"ok\": true, \"status\": {}} {}\n"},
      {{"reload"},
       R"({"ok": "yes"})",
       1,
       "",
       "qelctl: the daemon's answer is not understood: {\"ok\": \"yes\"}\n"},
      {{"reload"}, "[true]", 1, "", "qelctl: the daemon's answer is not understood: [true]\n"},
      {{"reload"},
       std::string("{\"ok\": true}\0x", 14),
       1,
       "",
       "qelctl: the daemon's answer is not understood: {\"ok\": true}?x\n"},
      {{"reload"},
       "{\"ok\": tr",
       1,
       "",
       "qelctl: the daemon's answer is not understood: {\"ok\": tr\n"},
  };
  for (const Case& c : cases) {
    // Nothing is sent here: the command and the answer's text are enough, so these cases need no
    // daemon and no socket.
    CtlOutput output = outcome_of_answer(command_of(c.args), c.answer, now);
    EXPECT_EQ(output.status, c.status) << c.answer;
    EXPECT_EQ(output.out, c.out) << c.answer;
    EXPECT_EQ(output.err, c.err) << c.answer;
  }
}

TEST_F(OutcomeOfAnswer, StatusJsonIsTheDaemonsObject) {
  // The busy status is wrapped as the daemon sends it; what is printed must be the inner object
  // without ok around it.
  std::string answer = std::string(R"({"ok": true, "status": )") + busy_status + "}";
  CtlOutput output = outcome_of_answer(command_of({"status", "--json"}), answer, now);
  // Fatal, because after a failure there is no JSON in out to parse and compare.
  ASSERT_EQ(output.status, 0) << output.err;
  json_object* printed = json_tokener_parse(output.out.c_str());
  json_object* given = json_tokener_parse(busy_status);
  // Compares the values, so the spacing and line breaks of the output are free to differ from the
  // daemon's.
  EXPECT_TRUE(json_object_equal(printed, given)) << output.out;
  // json-c writes a slash as a backslash and a slash unless told not to. Both forms parse to the
  // same string, so the comparison above would not notice; the profile file's path is what puts
  // slashes into this output.
  EXPECT_EQ(output.out.find("\\/"), std::string::npos) << "paths print as they are";
  // Both objects came from json_tokener_parse and are the test's to release; the expectations
  // above are not fatal, so these lines are reached even when one fails.
  json_object_put(printed);
  json_object_put(given);
}

}  // namespace
