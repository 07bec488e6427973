// SPDX-License-Identifier: GPL-2.0-or-later
#include "ctl/ctl.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "base/mac.h"
#include "base/version.h"

namespace {

// Turns command-line words into a request for the daemon, and the daemon's JSON answer line into
// printed text or an error. parse_ctl_arguments fills the CtlCommand; once the answer is there,
// outcome_of_answer parses it, checks "ok" and lets render_answer choose the wording by command.
// The small getters in between borrow pointers from the parsed answer, so that object must outlive
// the rendering. They treat a member of the wrong type like an absent one, which the tables show
// as "?", "-" or "none" instead of failing. Widths are counted in characters, not bytes.
constexpr size_t table_width = 80;
constexpr size_t key_width = 14;  // "profile file", two blanks
constexpr size_t column_gap = 2;
constexpr size_t table_indent = 2;
constexpr size_t shortest_cut = 4;           // room for one character and "..."
constexpr size_t quoted_answer_limit = 200;  // how much of an answer not understood is shown

// A text of the daemon's or the user's as it may reach the terminal: control characters
// (a label's line end, an escape) become '?', so that they cannot break or restyle the table.
std::string printable(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    // The cast matters where char is signed: a UTF-8 byte such as 0xc3 would be negative, count as
    // below 0x20 and turn into '?'. Bytes from 0x80 up pass unchanged, so accented labels survive.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return out;
}

std::string quoted(const std::string& text) {
  return "'" + printable(text) + "'";
}

bool continues_character(char c) {
  // UTF-8 continuation bytes have the form 10xxxxxx, so the top two bits decide. In "é" (0xc3
  // 0xa9) only the second byte matches, and the letter counts as one column.
  return (static_cast<unsigned char>(c) & 0xc0) == 0x80;
}

// Terminal columns, taken as one per UTF-8 character.
size_t columns(const std::string& text) {
  size_t n = 0;
  for (char c : text) n += continues_character(c) ? 0 : 1;
  return n;
}

// `text` in at most `width` columns: cut at a character boundary and marked "...".
std::string cut(const std::string& text, size_t width) {
  if (columns(text) <= width) return text;
  // Three columns are kept back for the dots: a text of 12 columns cut to 10 keeps 7 characters
  // and "...". A width under 3 would still give the three dots, so callers pass at least
  // shortest_cut.
  size_t keep = width > 3 ? width - 3 : 0;
  size_t end = 0;
  for (size_t n = 0; end < text.size(); ++end) {
    // The count rises only at the first byte of a character, because the test before it
    // short-circuits on continuation bytes. The loop therefore stops in front of a whole character
    // and never splits one.
    if (!continues_character(text[end]) && n++ == keep) break;
  }
  return text.substr(0, end) + "...";
}

// Fills up by columns, so that cells with multi-byte characters still line up. A text already wide
// enough comes back whole, without a blank after it; callers that need a gap include it in the
// width.
std::string pad(const std::string& text, size_t width) {
  size_t n = columns(text);
  return n >= width ? text : text + std::string(width - n, ' ');
}

// A null or non-object parent gives null, so calls can be nested without checks in between. An
// absent member and a JSON null look the same to the caller. The result is borrowed from the
// parent and must not be released.
json_object* member(json_object* object, const char* name) {
  if (!json_object_is_type(object, json_type_object)) return nullptr;
  return json_object_object_get(object, name);
}

// A string member, printable; "" when absent or not a string.
std::string text_of(json_object* object, const char* name) {
  json_object* value = member(object, name);
  if (!json_object_is_type(value, json_type_string)) return "";
  return printable(json_object_get_string(value));
}

// Only a JSON integer counts; a fraction or a number in quotes is absent. The optional keeps a
// real 0 apart from a missing member, which callers rely on to choose "unlimited" or "-".
std::optional<int64_t> number_of(json_object* object, const char* name) {
  json_object* value = member(object, name);
  if (!json_object_is_type(value, json_type_int)) return std::nullopt;
  return json_object_get_int64(value);
}

// An absent member, one of another type and an empty array all give an empty list. An item can be
// null, for a JSON null in the array, so callers check its type before reading it.
std::vector<json_object*> items_of(json_object* object, const char* name) {
  json_object* value = member(object, name);
  std::vector<json_object*> items;
  if (!json_object_is_type(value, json_type_array)) return items;
  for (size_t i = 0; i < json_object_array_length(value); ++i)
    items.push_back(json_object_array_get_idx(value, i));
  return items;
}

std::string strftime_text(const char* format, int64_t when) {
  time_t t = static_cast<time_t>(when);
  struct tm local {};
  char text[32];
  // strftime returns 0 when the text does not fit the buffer, whose content is then undefined, so
  // that case and a time that cannot be converted both give "?". A longer format needs a look at
  // the 32 bytes.
  if (localtime_r(&t, &local) == nullptr || std::strftime(text, sizeof text, format, &local) == 0)
    return "?";
  return text;
}

std::string clock_text(int64_t when) {
  return strftime_text("%H:%M", when);
}

// Compares calendar dates in local time, not distance: 23:59 and 00:01 two minutes later are
// different days, and 00:01 and 23:59 of one date are the same.
bool same_local_day(int64_t a, int64_t b) {
  return strftime_text("%Y-%m-%d", a) == strftime_text("%Y-%m-%d", b);
}

// A moment as a table shows it: "21:00" today, "Tue 16:00" within the week, else with its date.
std::string when_text(int64_t when, int64_t now) {
  if (same_local_day(when, now)) return clock_text(when);
  // The limit is six days, not seven, so that a weekday name cannot be taken for today's: from
  // Tuesday 10:00 it reaches to just before Monday 10:00. A past moment on another day falls
  // through to the full date.
  if (when > now && when - now < 6 * 86400) return strftime_text("%a %H:%M", when);
  return strftime_text("%Y-%m-%d %H:%M", when);
}

// The end of what a command put in force: "00:07" today, "Wed 2026-12-16 00:07" on another day.
std::string end_text(int64_t when, int64_t now) {
  if (same_local_day(when, now)) return clock_text(when);
  return strftime_text("%a %Y-%m-%d %H:%M", when);
}
std::string date_text(int64_t when) {
  return strftime_text("%Y-%m-%d %H:%M", when);
}

// "2h 5m", "45m": whole minutes, a part of one counted as one, so that "0m" means gone.
std::string duration_text(int64_t seconds) {
  // Adding 59 before the division rounds up: 1 second gives "1m", 7500 seconds give 125 minutes
  // and so "2h 5m". Zero and negative spans, such as an end already passed, give "0m".
  int64_t minutes = seconds > 0 ? (seconds + 59) / 60 : 0;
  std::string m = std::to_string(minutes % 60) + "m";
  return minutes >= 60 ? std::to_string(minutes / 60) + "h " + m : m;
}

// The policy as the file spells it, with what it does.
std::string policy_text(json_object* answer) {
  std::string effect = text_of(answer, "policy_effect");
  json_object* spelt = member(answer, "policy");
  // An absent or null policy reads "(none)", while a value that is not a string reads "?". The
  // sentence after it depends on "policy_effect" alone, so an unknown effect hides the word as
  // well.
  std::string word = json_object_is_type(spelt, json_type_string) ? text_of(answer, "policy")
                     : spelt == nullptr                           ? "(none)"
                                                                  : "?";
  if (effect == "allow") return word + ": devices without a profile are admitted";
  if (effect == "deny") return word + ": devices without a profile are refused";
  return "?";
}

// Lines of a key in the first 14 columns and its value after it, wrapped at blanks to 80
// columns; a word wider than the room stands alone on its line.
class Sheet {
 public:
  void add(const std::string& key, const std::string& value) {
    std::string line = pad(key, key_width);
    size_t used = key_width;
    bool first = true;
    size_t start = 0;
    // The last word sets start to one past the size, which ends the loop. An empty value still
    // passes through once and leaves the key alone on its line. Runs of blanks yield empty words,
    // which are skipped, so they shrink to one.
    while (start <= value.size()) {
      size_t blank = value.find(' ', start);
      std::string word = value.substr(start, blank == std::string::npos ? blank : blank - start);
      start = blank == std::string::npos ? value.size() + 1 : blank + 1;
      if (word.empty()) continue;
      // The first word of a line is exempt, or a word wider than the room would leave an empty
      // line before it. With 17-column MACs, three fill 14 + 53 = 67 columns; a fourth would need
      // 85 and moves to the next line, indented under the value.
      if (!first && used + 1 + columns(word) > table_width) {
        text_ += line + "\n";
        line = std::string(key_width, ' ');
        used = key_width;
        first = true;
      }
      line += (first ? "" : " ") + word;
      used += (first ? 0 : 1) + columns(word);
      first = false;
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    text_ += line + "\n";
  }
  // Takes the line as it is, without wrapping, for table rows whose cells are already measured and
  // padded.
  void add_line(const std::string& line) { text_ += line + "\n"; }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// An array of words as a text: "manual, trusted"; each word's '_' as a blank.
std::string words_of(json_object* object, const char* name, const char* between = ", ") {
  std::string words;
  for (json_object* item : items_of(object, name)) {
    // An item that is not a string still takes its place as "?", so that a list with unreadable
    // items does not look empty to callers that test for that.
    std::string word =
        json_object_is_type(item, json_type_string) ? printable(json_object_get_string(item)) : "?";
    std::replace(word.begin(), word.end(), '_', ' ');
    words += (words.empty() ? "" : between) + word;
  }
  return words;
}

// The HOW column: the ways a device is admitted ("manual+trusted"), or for one that is
// not, its state: "paused", "portal" (its next web request is admitted) or "refused".
std::string how_text(json_object* device) {
  std::string ways = words_of(device, "admitted", "+");
  // The listed ways win over the "access" word. Without them, "admitted" has no way to name, so it
  // becomes "?" like a missing state.
  if (!ways.empty()) return ways;
  std::string access = text_of(device, "access");
  return access.empty() || access == "admitted" ? "?" : access;
}

// The ACCESS column: when what the device has now changes, "until 21:00" or "from Tue 16:00";
// "unlimited" for access without end, "-" for none that comes by itself.
std::string access_text(json_object* device, int64_t now) {
  std::string access = text_of(device, "access");
  std::optional<int64_t> until = number_of(device, "until");
  std::optional<int64_t> from = number_of(device, "from");
  // A missing "until" means access without an end here, and a missing "from" below means nothing
  // is scheduled. Both are ordinary answers; only an unknown access word gives "?".
  if (access == "admitted" || access == "portal")
    return until ? "until " + when_text(*until, now) : "unlimited";
  if (access == "paused" || access == "refused")
    return from ? "from " + when_text(*from, now) : "-";
  return "?";
}

// What the PROFILE column shows: the label, since the MAC column already shows the MAC that
// begins a profile's id.
std::string profile_text(json_object* device) {
  // The type test separates a device without a profile, "-", from one whose profile merely has no
  // label, "(no label)".
  if (!json_object_is_type(member(device, "profile"), json_type_string)) return "-";
  std::string label = text_of(device, "label");
  return label.empty() ? "(no label)" : label;
}

void add_devices(Sheet& sheet, json_object* status, int64_t now) {
  std::vector<json_object*> devices = items_of(status, "devices");
  if (devices.empty()) {
    sheet.add("devices", "none");
    return;
  }
  size_t admitted = 0;
  for (json_object* device : devices) admitted += text_of(device, "access") == "admitted";
  sheet.add("devices",
            std::to_string(devices.size()) + ", " + std::to_string(admitted) + " admitted");
  // The header is a row like the others, so a column is never narrower than its title, even when
  // its cells are all "-".
  std::vector<std::vector<std::string>> rows = {{"MAC", "IP", "HOW", "ACCESS", "PROFILE"}};
  for (json_object* device : devices) {
    std::string mac = text_of(device, "mac");
    std::string ip = text_of(device, "ip");
    rows.push_back({mac.empty() ? "?" : mac, ip.empty() ? "-" : ip, how_text(device),
                    access_text(device, now), profile_text(device)});
  }
  // Every column as wide as its widest cell; the profile gets what is left of the 80.
  const size_t last = rows[0].size() - 1;
  std::vector<size_t> widths(last, 0);
  size_t used = table_indent;
  for (size_t c = 0; c < last; ++c) {
    for (const auto& row : rows) widths[c] = std::max(widths[c], columns(row[c]));
    used += widths[c] + column_gap;
  }
  // With cells of 17, 15, 14 and 14 columns, used is 2 + 19 + 17 + 16 + 16 = 70 and the profile
  // gets 10. From 76 used columns on it keeps 4, so a label can still show a character and the
  // dots, and the row may then run past 80.
  size_t room = used + shortest_cut < table_width ? table_width - used : shortest_cut;
  for (const auto& row : rows) {
    std::string line(table_indent, ' ');
    for (size_t c = 0; c < last; ++c) line += pad(row[c], widths[c] + column_gap);
    sheet.add_line(line + cut(row[last], room));
  }
}

void add_macs(Sheet& sheet, const char* key, json_object* object, const char* name) {
  std::string macs;
  for (json_object* mac : items_of(object, name)) {
    const char* text =
        json_object_is_type(mac, json_type_string) ? json_object_get_string(mac) : "?";
    // Single blanks between the addresses are what lets the sheet wrap a long list, since it
    // breaks lines only there.
    macs += (macs.empty() ? "" : " ") + printable(text);
  }
  sheet.add(key, macs.empty() ? "none" : macs);
}

void add_paused(Sheet& sheet, json_object* status, time_t now) {
  std::vector<json_object*> devices = items_of(status, "paused");
  if (devices.empty()) sheet.add("paused", "none");
  const char* key = "paused";
  for (json_object* device : devices) {
    std::string mac = text_of(device, "mac");
    std::optional<int64_t> until = number_of(device, "until");
    // The remaining time is counted from the same clock as the "until" text beside it, so both
    // parts of the line agree. Without an end only the address is shown.
    std::string when = until ? " until " + when_text(*until, now) + ", " +
                                   duration_text(*until - static_cast<int64_t>(now)) + " left"
                             : "";
    sheet.add(key, (mac.empty() ? "?" : mac) + when);
    // Only the first device carries the key; the others get an empty one, which the sheet pads so
    // that the addresses stay in one column.
    key = "";
  }
}

// A layer's state in words: "in place", "not controlled".
std::string state_text(json_object* layer) {
  std::string state = text_of(layer, "state");
  std::replace(state.begin(), state.end(), '_', ' ');
  return state;
}

void add_firewall(Sheet& sheet, json_object* status) {
  // A status without "firewall" gives null here, and the nested lookups below carry it through:
  // both layers and the backend then read "?", and the heals line is left out.
  json_object* firewall = member(status, "firewall");
  std::string v4 = state_text(member(firewall, "ipv4"));
  sheet.add("firewall", "IPv4 " + (v4.empty() ? "?" : v4));
  json_object* ipv6 = member(firewall, "ipv6");
  std::string v6 = state_text(ipv6);
  std::string reason = text_of(ipv6, "reason");
  sheet.add("", "IPv6 " + (v6.empty() ? "?" : v6) + (reason.empty() ? "" : ": " + reason));
  std::string backend = text_of(firewall, "backend");
  sheet.add("", "backend " + (backend.empty() ? "?" : backend));
  if (std::optional<int64_t> heals = number_of(firewall, "heals")) {
    sheet.add("", *heals == 1 ? "healed once" : "healed " + std::to_string(*heals) + " times");
  }
}

void add_profile_file(Sheet& sheet, json_object* status) {
  json_object* file = member(status, "profile_file");
  std::string path = text_of(file, "path");
  sheet.add("profile file", path.empty() ? "?" : path);
  std::string state = text_of(file, "state");
  std::optional<int64_t> loaded = number_of(file, "loaded");
  std::string when = loaded ? date_text(*loaded) : "";
  // A broken file need not leave the daemon without a document: when "loaded" is present, the
  // second line says which earlier one is still in force. Here "loaded" dates that document, not
  // the broken text.
  if (state == "broken") {
    sheet.add("", "broken: " + text_of(file, "error"));
    sheet.add("", loaded ? "in force: the document loaded " + when : "no document loaded");
  } else if (state == "loaded") {
    sheet.add("", loaded ? "loaded " + when : "loaded");
  } else {
    // A state word other than the two above is shown as the daemon sent it, so a new one needs no
    // change here to be visible.
    sheet.add("", state.empty() ? "?" : state);
  }
}

void add_reload(Sheet& sheet, json_object* answer) {
  // The answer to "reload" carries the policy members at its top level, while those of "status"
  // sit inside its "status" object; policy_text takes whichever object holds them.
  sheet.add("policy", policy_text(answer));
  add_macs(sheet, "granted", answer, "granted");
  add_macs(sheet, "removed", answer, "removed");
}

// Gives up the one reference the parser returned. Members are borrowed from that root, so pointers
// from the getters are invalid once the Json is gone.
struct JsonPut {
  void operator()(json_object* o) const { json_object_put(o); }
};
using Json = std::unique_ptr<json_object, JsonPut>;

// The answer line: one JSON object and nothing after it but blanks, or null.
Json parse_answer(const std::string& text) {
  std::unique_ptr<json_tokener, void (*)(json_tokener*)> tokener(json_tokener_new(),
                                                                 json_tokener_free);
  if (!tokener) return nullptr;
  Json value(json_tokener_parse_ex(tokener.get(), text.data(), static_cast<int>(text.size())));
  // Text that stops in the middle of the object is not a success either: the tokener then reports
  // that it wants more input, so a truncated answer becomes null.
  if (json_tokener_get_error(tokener.get()) != json_tokener_success) return nullptr;
  if (!json_object_is_type(value.get(), json_type_object)) return nullptr;
  size_t end = json_tokener_get_parse_end(tokener.get());
  // The tokener stops after the first complete value and does not object to what follows, so the
  // rest is checked here: {"ok":true} followed by another word is refused.
  if (text.find_first_not_of(" \t\r", end) != std::string::npos) return nullptr;
  return value;
}

std::string mac_of(json_object* answer, const ControlRequest& request) {
  std::string mac = text_of(answer, "mac");
  // The daemon's own spelling of the address is preferred; the one requested stands in when the
  // answer has none.
  return mac.empty() ? request.mac : mac;
}

bool flag_of(json_object* object, const char* name) {
  json_object* value = member(object, name);
  return json_object_is_type(value, json_type_boolean) && json_object_get_boolean(value);
}

// What a success prints; absent when the answer lacks what the command needs.
std::optional<std::string> render_answer(const CtlCommand& command, json_object* answer,
                                         time_t now) {
  const ControlRequest& request = command.request;
  switch (request.command) {
    case ControlCommand::status: {
      json_object* status = member(answer, "status");
      if (!json_object_is_type(status, json_type_object)) return std::nullopt;
      if (command.json) {
        // Without the second flag json-c writes each "/" as "\/", which would make the file paths
        // hard to read.
        int flags = JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_NOSLASHESCAPE;
        return std::string(json_object_to_json_string_ext(status, flags)) + "\n";
      }
      // Remaining times are measured against the daemon's clock when the status carries it, so a
      // local clock that differs does not distort them.
      std::optional<int64_t> daemon_now = number_of(status, "now");
      return render_status(status, daemon_now ? static_cast<time_t>(*daemon_now) : now);
    }
    case ControlCommand::allow: {
      std::optional<int64_t> expires = number_of(answer, "expires");
      if (!expires) return std::nullopt;
      int64_t clock = number_of(answer, "now").value_or(now);
      // The daemon's own count is preferred to the difference of the two moments, which is used
      // only when "seconds_left" is absent.
      int64_t left = number_of(answer, "seconds_left").value_or(*expires - clock);
      int64_t asked = int64_t{request.minutes} * 60;
      std::string text = "allowed " + mac_of(answer, request) + " for " + duration_text(left);
      // The time left exceeds the time asked for when the device already had some. Asking 30
      // minutes with 5400 seconds left in total prints "for 1h 30m in all (30m more)".
      if (left > asked) text += " in all (" + duration_text(asked) + " more)";
      text += ", until " + end_text(*expires, clock);
      if (flag_of(answer, "pause_ended")) text += "; its pause is over";
      return text + "\n";
    }
    case ControlCommand::block: {
      std::optional<int64_t> until = number_of(answer, "until");
      if (!until) return std::nullopt;
      int64_t clock = number_of(answer, "now").value_or(now);
      std::string text = "blocked " + mac_of(answer, request) + " for " +
                         duration_text(*until - clock) + ", until " + end_text(*until, clock);
      // For "block", "ended" is an array, since one pause can end several admissions; for "revoke"
      // the member of the same name is a single string.
      std::string ended = words_of(answer, "ended");
      if (!ended.empty()) text += "; this ends its admission (" + ended + ")";
      return text + "\n";
    }
    case ControlCommand::unblock: {
      std::string back = text_of(answer, "back");
      std::string text = "unblocked " + mac_of(answer, request) + ": ";
      if (back == "trusted") return text + "its rule as a trusted device is back\n";
      if (back == "policy") return text + "the admitting policy lets it out again\n";
      // Also the wording for a missing or unknown "back". No member is required here, so a success
      // for this command always prints a line.
      return text + "its next web request meets the portal\n";
    }
    case ControlCommand::revoke: {
      std::string ended = text_of(answer, "ended");
      std::replace(ended.begin(), ended.end(), '_', ' ');
      std::optional<int64_t> expires = number_of(answer, "expires");
      int64_t clock = number_of(answer, "now").value_or(now);
      std::string still = words_of(answer, "still");
      std::string text = "revoked " + mac_of(answer, request) + ": its " +
                         (ended.empty() ? "?" : ended) + " admission" +
                         (expires ? " until " + end_text(*expires, clock) : "") + " ended";
      // Taking one admission away need not shut the device out: "still" lists the ways that
      // remain, and only when it is empty does the portal come next.
      if (still.empty()) return text + "; its next web request meets the portal\n";
      return text + "; it stays admitted (" + still + ")\n";
    }
    case ControlCommand::reload: {
      Sheet sheet;
      add_reload(sheet, answer);
      return sheet.text();
    }
  }
  return std::nullopt;
}

}  // namespace

const char* ctl_version() {
  return qeld_version;
}

const char ctl_usage[] =
    "usage: qelctl [-s socket] status [--json]\n"
    "       qelctl [-s socket] allow MAC MINUTES\n"
    "       qelctl [-s socket] block MAC MINUTES\n"
    "       qelctl [-s socket] unblock MAC\n"
    "       qelctl [-s socket] revoke MAC\n"
    "       qelctl [-s socket] reload\n"
    "       qelctl --version\n";

std::optional<CtlCommand> parse_ctl_arguments(const std::vector<std::string>& args,
                                              std::string* error) {
  auto usage_error = [&](const std::string& why) -> std::optional<CtlCommand> {
    if (error) *error = why;
    return std::nullopt;
  };
  CtlCommand command;
  // Help is looked for in all the words before anything else is judged, so "allow -h" prints the
  // usage instead of complaining about missing arguments.
  for (const std::string& arg : args) {
    if (arg == "-h" || arg == "--help") {
      command.action = CtlAction::help;
      return command;
    }
  }
  size_t i = 0;
  // Options for the program itself stand before the command; the loop ends at the first word that
  // is not one. A lone "-" is too short to be an option and is then refused as an unknown command.
  for (; i < args.size() && args[i].size() > 1 && args[i][0] == '-'; ++i) {
    if (args[i] == "--version") {
      command.action = CtlAction::version;
      return command;
    }
    if (args[i] != "-s") return usage_error("unknown option " + quoted(args[i]));
    if (i + 1 >= args.size() || args[i + 1].empty()) return usage_error("-s needs a socket path");
    // The increment steps over the path, so the loop continues behind it. A repeated -s replaces
    // the earlier path.
    command.socket_path = args[++i];
  }
  // The empty reason stands for "no command given": run_ctl prints the usage without an error line
  // before it.
  if (i == args.size()) return usage_error("");
  const std::string& verb = args[i];
  const std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                      args.end());
  ControlRequest& request = command.request;
  if (verb == "status") {
    request.command = ControlCommand::status;
    for (const std::string& arg : rest) {
      if (arg != "--json") {
        return usage_error(
            (arg.size() > 1 && arg[0] == '-' ? "unknown option " : "unexpected argument ") +
            quoted(arg));
      }
      command.json = true;
    }
  } else if (verb == "reload") {
    request.command = ControlCommand::reload;
    if (!rest.empty()) return usage_error("unexpected argument " + quoted(rest[0]));
  } else if (verb == "allow" || verb == "block") {
    request.command = verb == "allow" ? ControlCommand::allow : ControlCommand::block;
    if (rest.size() < 2) return usage_error(verb + " needs a MAC address and minutes");
    if (rest.size() > 2) return usage_error("unexpected argument " + quoted(rest[2]));
    std::optional<std::string> mac = parse_mac(rest[0]);
    if (!mac) return usage_error("not a MAC address: " + quoted(rest[0]));
    std::optional<int> minutes = parse_minutes(rest[1]);
    if (!minutes) {
      return usage_error("minutes must be " + std::to_string(control_minutes_min) + " to " +
                         std::to_string(control_minutes_max) + ": " + quoted(rest[1]));
    }
    // The request gets the address as parse_mac returns it, not as typed, and only after both
    // arguments have passed, so a refused command line never yields a request.
    request.mac = *mac;
    request.minutes = *minutes;
  } else if (verb == "unblock" || verb == "revoke") {
    request.command = verb == "unblock" ? ControlCommand::unblock : ControlCommand::revoke;
    if (rest.empty()) return usage_error(verb + " needs a MAC address");
    if (rest.size() > 1) return usage_error("unexpected argument " + quoted(rest[1]));
    std::optional<std::string> mac = parse_mac(rest[0]);
    if (!mac) return usage_error("not a MAC address: " + quoted(rest[0]));
    request.mac = *mac;
  } else {
    return usage_error("unknown command " + quoted(verb));
  }
  return command;
}

CtlOutput outcome_of_answer(const CtlCommand& command, const std::string& answer, time_t now) {
  CtlOutput output;
  // Both lambdas fill the shared output and return a copy, so each error path is a single return
  // and leaves "out" empty.
  auto failed = [&](const std::string& why) {
    output.status = ctl_exit_failed;
    output.err = "qelctl: " + why + "\n";
    return output;
  };
  auto not_understood = [&] {
    return failed("the daemon's answer is not understood: " +
                  cut(printable(answer), quoted_answer_limit));
  };
  Json parsed = parse_answer(answer);
  // An answer that could not be parsed is null here and member passes that on, so it ends in the
  // same message as one without a boolean "ok".
  json_object* ok = member(parsed.get(), "ok");
  if (!json_object_is_type(ok, json_type_boolean)) return not_understood();
  if (!json_object_get_boolean(ok)) {
    std::string error = text_of(parsed.get(), "error");
    return failed(error.empty() ? "the daemon refused the request" : error);
  }
  std::optional<std::string> text = render_answer(command, parsed.get(), now);
  if (!text) return not_understood();
  output.out = *text;
  return output;
}

// The sections appear in the order of these calls. `now` should be the clock the status was taken
// at, as render_answer arranges, because the dates and remaining times in the table are judged
// against it.
std::string render_status(json_object* status, time_t now) {
  Sheet sheet;
  sheet.add("policy", policy_text(status));
  add_devices(sheet, status, now);
  add_macs(sheet, "trusted", status, "trusted");
  add_paused(sheet, status, now);
  add_firewall(sheet, status);
  add_profile_file(sheet, status);
  return sheet.text();
}
