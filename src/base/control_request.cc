// SPDX-License-Identifier: GPL-2.0-or-later
#include "base/control_request.h"

#include <vector>

#include "base/mac.h"

namespace {

// Translates control requests between their one-line text and a record. Parsing splits the line at
// single blanks, looks at the verb, checks the word count that verb needs and then each argument,
// and stops at the first fault with a reason. Formatting writes the fields as they stand, without
// checking them.
constexpr size_t quoted_limit = 40;  // how much of a bad word an error quotes

// Every blank ends a word, so "status " gives "status" and an empty word and is refused for its
// arguments. Even an empty line gives one word, which the parser relies on when it takes words[0].
std::vector<std::string> words_of(const std::string& line) {
  std::vector<std::string> words;
  size_t start = 0;
  for (;;) {
    size_t blank = line.find(' ', start);
    // Without a further blank the length is npos - start, more than what is left, so substr takes
    // the rest of the line.
    words.push_back(line.substr(start, blank - start));
    if (blank == std::string::npos) return words;
    start = blank + 1;
  }
}

// A word as an error quotes it: printable ASCII only, cut short, so that an answer never
// carries control characters or a whole flood back.
std::string quoted(const std::string& word) {
  std::string out;
  for (char c : word.substr(0, quoted_limit)) out += c >= 0x20 && c < 0x7f ? c : '?';
  if (word.size() > quoted_limit) out += "...";
  return "'" + out + "'";
}

}  // namespace

std::optional<int> parse_minutes(const std::string& text) {
  // Four digits at most keep the value at 9999 or less, so the sum below cannot overflow. Leading
  // zeros pass: "0060" is 60.
  if (text.empty() || text.size() > 4) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value < control_minutes_min || value > control_minutes_max) return std::nullopt;
  return value;
}

std::optional<ControlRequest> parse_control_request(const std::string& line, std::string* error) {
  auto refuse = [&](const std::string& why) -> std::optional<ControlRequest> {
    if (error) *error = why;
    return std::nullopt;
  };
  // The limit counts the line end, which `line` lacks here, so 127 characters are the most
  // accepted.
  if (line.size() >= control_request_limit) return refuse("request too long");
  std::vector<std::string> words = words_of(line);
  const std::string& verb = words[0];
  ControlRequest request;
  if (verb == "status" || verb == "reload") {
    if (words.size() != 1) return refuse(verb + " takes no arguments");
    request.command = verb == "status" ? ControlCommand::status : ControlCommand::reload;
    return request;
  }
  if (verb == "unblock" || verb == "revoke") {
    if (words.size() != 2) return refuse(verb + " takes a MAC address");
    std::optional<std::string> mac = parse_mac(words[1]);
    if (!mac) return refuse("not a MAC address: " + quoted(words[1]));
    request.command = verb == "unblock" ? ControlCommand::unblock : ControlCommand::revoke;
    request.mac = *mac;
    return request;
  }
  if (verb != "allow" && verb != "block") return refuse("unknown request " + quoted(verb));
  if (words.size() != 3) return refuse(verb + " takes a MAC address and minutes");
  std::optional<std::string> mac = parse_mac(words[1]);
  if (!mac) return refuse("not a MAC address: " + quoted(words[1]));
  std::optional<int> minutes = parse_minutes(words[2]);
  if (!minutes) return refuse("minutes must be 1 to 1440: " + quoted(words[2]));
  request.command = verb == "allow" ? ControlCommand::allow : ControlCommand::block;
  request.mac = *mac;
  request.minutes = *minutes;
  return request;
}

// Minutes outside the range are written all the same and refused only when the line is parsed.
std::string format_control_request(const ControlRequest& request) {
  switch (request.command) {
    case ControlCommand::status: return "status";
    case ControlCommand::reload: return "reload";
    case ControlCommand::allow:
      return "allow " + request.mac + " " + std::to_string(request.minutes);
    case ControlCommand::block:
      return "block " + request.mac + " " + std::to_string(request.minutes);
    case ControlCommand::unblock: return "unblock " + request.mac;
    case ControlCommand::revoke: return "revoke " + request.mac;
  }
  return "";
}
