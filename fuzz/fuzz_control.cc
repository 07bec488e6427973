// SPDX-License-Identifier: GPL-2.0-or-later
// Feeds arbitrary bytes to the control request parser as one request line, its line end taken
// off, as the daemon hands it over.
//
// Besides the sanitizers, each input is checked against a model of the grammar (the verbs, a
// MAC of six hex pairs with one kind of separator, 1 to 4 digits worth 1 to 1440), and a request
// that is taken must format to a line that reads back to the same request, within the limit;
// a refusal's text must be short and printable, since it goes back to the peer.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>

#include "base/control_request.h"
#include "base/mac.h"

namespace {

constexpr size_t error_limit = 120;  // the longest refusal: a verb or a word quoted, cut at 40

[[noreturn]] void fail(const char* what, const std::string& detail = "") {
  std::fprintf(stderr, "fuzz_control: %s %s\n", what, detail.c_str());
  std::abort();
}

#define EXPECT(cond, detail)          \
  do {                                \
    if (!(cond)) fail(#cond, detail); \
  } while (0)

bool model_accepts(const std::string& line) {
  static const std::regex grammar(
      "(status|reload)|(allow|block) ([0-9a-fA-F]{2}(:[0-9a-fA-F]{2}){5}|"
      "[0-9a-fA-F]{2}(-[0-9a-fA-F]{2}){5}) ([0-9]{1,4})");
  // unblock and revoke take a MAC alone.
  static const std::regex device_only(
      "(unblock|revoke) ([0-9a-fA-F]{2}(:[0-9a-fA-F]{2}){5}|[0-9a-fA-F]{2}(-[0-9a-fA-F]{2}){5})");
  std::smatch match;
  if (line.size() >= control_request_limit) return false;
  if (std::regex_match(line, device_only)) return true;
  if (!std::regex_match(line, match, grammar)) return false;
  if (match[1].matched) return true;
  int minutes = std::stoi(match[6].str());
  return minutes >= control_minutes_min && minutes <= control_minutes_max;
}

bool same(const ControlRequest& a, const ControlRequest& b) {
  return a.command == b.command && a.mac == b.mac && a.minutes == b.minutes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string line(reinterpret_cast<const char*>(data), size);
  std::string error;
  std::optional<ControlRequest> request = parse_control_request(line, &error);
  EXPECT(request.has_value() == model_accepts(line), line + " / " + error);

  if (!request) {
    EXPECT(!error.empty() && error.size() <= error_limit, error);
    for (char c : error) EXPECT(c >= 0x20 && c < 0x7f, error);
    return 0;
  }
  EXPECT(line.size() <= control_request_limit - 1, line);
  bool takes_minutes =
      request->command == ControlCommand::allow || request->command == ControlCommand::block;
  if (takes_minutes || request->command == ControlCommand::unblock ||
      request->command == ControlCommand::revoke) {
    EXPECT(parse_mac(request->mac) == request->mac, request->mac);
  }
  if (takes_minutes) {
    EXPECT(request->minutes >= control_minutes_min && request->minutes <= control_minutes_max,
           line);
  }
  std::string formatted = format_control_request(*request);
  EXPECT(formatted.size() <= control_request_limit - 1, formatted);
  std::optional<ControlRequest> again = parse_control_request(formatted, nullptr);
  EXPECT(again && same(*again, *request), line + " -> " + formatted);
  return 0;
}
