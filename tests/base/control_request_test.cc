// SPDX-License-Identifier: GPL-2.0-or-later
#include "base/control_request.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

// Runs tables of text through parse_minutes and parse_control_request. Accepted requests make a
// round trip: parsed, formatted, compared with the canonical line, then parsed again and compared
// field by field. Refused ones are compared with the exact error text, so a reworded message in
// the parser has to be changed here too. The tables build many of their lines from this address,
// which is already in canonical form: lower case with colons.
const std::string mac = "00:1a:2b:3c:4d:5e";

// The length is limited as well as the value: "0030" passes as decimal 30, yet "00001" is refused
// although it is worth 1. A number followed by other text is refused whole, so "10x" does not
// become 10, and a number too big for an int must not wrap into the range.
TEST(ParseMinutes, DecimalDigitsFromOneMinuteToADay) {
  struct Case {
    const char* text;
    std::optional<int> minutes;
  };
  const Case cases[] = {
      {"1", 1},
      {"1440", 1440},
      {"0030", 30},
      {"0", std::nullopt},
      {"1441", std::nullopt},
      {"00001", std::nullopt},
      {"10x", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1e3", std::nullopt},
      {"99999999999", std::nullopt},
  };
  // The quotes in the message keep the empty text and the leading blank visible when a case fails.
  for (const Case& c : cases) EXPECT_EQ(parse_minutes(c.text), c.minutes) << "'" << c.text << "'";
}

// Different spellings of one request must end in the same line: dashes and capitals in the address
// become colons and lower case, and minutes lose their leading zeros, so "0015" comes back as 15.
TEST(ParseControlRequest, EveryFormReadsAndFormatsBackToTheCanonicalLine) {
  struct Case {
    std::string line;
    ControlCommand command;
    std::string canonical;
  };
  const Case cases[] = {
      {"status", ControlCommand::status, "status"},
      {"reload", ControlCommand::reload, "reload"},
      {"allow " + mac + " 30", ControlCommand::allow, "allow " + mac + " 30"},
      {"allow 00-1A-2B-3C-4D-5E 1", ControlCommand::allow, "allow " + mac + " 1"},
      {"block 00:1A:2b:3C:4d:5E 1440", ControlCommand::block, "block " + mac + " 1440"},
      {"block " + mac + " 0015", ControlCommand::block, "block " + mac + " 15"},
      {"unblock 00-1A-2B-3C-4D-5E", ControlCommand::unblock, "unblock " + mac},
      {"revoke " + mac, ControlCommand::revoke, "revoke " + mac},
  };
  for (const Case& c : cases) {
    std::string error;
    std::optional<ControlRequest> request = parse_control_request(c.line, &error);
    // Stops the test here on a refusal, because the lines below dereference the result.
    ASSERT_TRUE(request) << c.line << ": " << error;
    EXPECT_EQ(request->command, c.command) << c.line;
    EXPECT_EQ(format_control_request(*request), c.canonical) << c.line;
    // A null error pointer is allowed when the caller does not want the text.
    std::optional<ControlRequest> again = parse_control_request(c.canonical, nullptr);
    ASSERT_TRUE(again) << c.canonical;
    EXPECT_EQ(again->command, request->command);
    EXPECT_EQ(again->mac, request->mac);
    EXPECT_EQ(again->minutes, request->minutes);
  }
}

// The table also fixes the order of the checks. Length comes first: "status" with a long tail of
// blanks is too long, not a verb with arguments. Each blank separates two words, so a doubled or
// trailing one adds an empty word and upsets the count. Unprintable bytes are quoted as '?'.
TEST(ParseControlRequest, RefusesAnythingElseQuotingTheBadPart) {
  const std::string at_limit(control_request_limit - 1, 'x');  // one byte short of the limit
  struct Case {
    const char* name;
    // A std::string with an explicit length carries a NUL byte to the parser; a plain C string
    // would end before it.
    std::string line;
    std::string error;
  };
  const Case cases[] = {
      {"empty line", "", "unknown request ''"},
      {"trailing blank", "status ", "status takes no arguments"},
      {"leading blank", " status", "unknown request ''"},
      {"two blanks", "allow  " + mac + " 30", "allow takes a MAC address and minutes"},
      {"a tab", "allow\t" + mac + " 30", "unknown request 'allow?00:1a:2b:3c:4d:5e'"},
      {"a carriage return", "status\r", "unknown request 'status?'"},
      {"letter case of the verb", "Status", "unknown request 'Status'"},
      {"status with an argument", "status now", "status takes no arguments"},
      {"reload with an argument", "reload | sh", "reload takes no arguments"},
      {"allow without minutes", "allow " + mac, "allow takes a MAC address and minutes"},
      {"allow alone", "allow", "allow takes a MAC address and minutes"},
      {"block with a fourth word", "block " + mac + " 30; reboot",
       "block takes a MAC address and minutes"},
      {"unblock without a MAC", "unblock", "unblock takes a MAC address"},
      {"revoke with minutes", "revoke " + mac + " 30", "revoke takes a MAC address"},
      {"unblock of no MAC", "unblock kitchen", "not a MAC address: 'kitchen'"},
      {"a command after the verb", "reload;reboot", "unknown request 'reload;reboot'"},
      {"a command for a MAC", "allow $(reboot) 30", "not a MAC address: '$(reboot)'"},
      {"MAC with mixed separators", "allow 00:1a-2b:3c:4d:5e 30",
       "not a MAC address: '00:1a-2b:3c:4d:5e'"},
      {"MAC too short", "block 00:1a:2b:3c:4d 30", "not a MAC address: '00:1a:2b:3c:4d'"},
      {"no minute", "allow " + mac + " 0", "minutes must be 1 to 1440: '0'"},
      {"over a day", "allow " + mac + " 1441", "minutes must be 1 to 1440: '1441'"},
      {"a sign", "block " + mac + " -5", "minutes must be 1 to 1440: '-5'"},
      {"a unit", "block " + mac + " 10m", "minutes must be 1 to 1440: '10m'"},
      {"a huge number", "allow " + mac + " 99999999999999999999",
       "minutes must be 1 to 1440: '99999999999999999999'"},
      {"a NUL byte", std::string("status\0", 7), "unknown request 'status?'"},
      {"a NUL byte in the MAC", "allow " + std::string("00:1a:2b:3c:4d:5\0", 17) + " 30",
       "not a MAC address: '00:1a:2b:3c:4d:5?'"},
      {"127 bytes: read, and quoted cut short", at_limit,
       "unknown request '" + std::string(40, 'x') + "...'"},
      {"128 bytes", at_limit + "x", "request too long"},
      {"129 bytes", at_limit + "xx", "request too long"},
      {"a long valid request", "status" + std::string(control_request_limit, ' '),
       "request too long"},
  };
  for (const Case& c : cases) {
    // Fresh for each case, so a message left by an earlier refusal cannot pass for this one.
    std::string error;
    EXPECT_FALSE(parse_control_request(c.line, &error)) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
  }
}

}  // namespace
