// SPDX-License-Identifier: GPL-2.0-or-later
// qel-check: what the daemon makes of a profile file, told to the administrator who edits it.
// Every answer comes from the daemon's own policy module; this module only finds problems and
// renders the results.
#pragma once

#include <json-c/json.h>

#include <optional>
#include <string>
#include <vector>

#include "policy/document.h"

enum class Severity { warning, error };

/// One problem and where it sits: "line:column" for a syntax error, a path such as
/// "profiles[0].tb[2][1]" inside the document, or "" for the file as a whole.
struct Finding {
  Severity severity;
  std::string place;
  std::string text;
};

/// Every problem of a profile file as the daemon reads it (from read_profile_file): first
/// whether the daemon takes the file at all, then what it makes of the document.
std::vector<Finding> check_profile(const ProfileRead& read);

/// 0 when the daemon reads the file as written (warnings at most), 1 when an error changes that.
int check_status(const std::vector<Finding>& findings);

/// "FILE:PLACE: error: TEXT", one line.
std::string format_finding(const std::string& file, const Finding& finding);

/// The policy line and, per profile, the week as the daemon answers it: seven rows, Sunday
/// first, 48 half-hour cells each, '#' where a request in that half hour is admitted.
std::string weekly_picture(json_object* document);

/// What the portal does for one device at one moment.
enum class Verdict {
  timed,    // admitted for `seconds_left`, then removed by the sweep
  trusted,  // a profile without "tb" under a refusing policy: granted at firewall build
  unlimited_no_profile,  // no profile, and the policy admits devices without one
  not_now,               // 503 with text_not_now
  no_access,             // 503 with text_no_access
};

struct Answer {
  Verdict verdict;
  int seconds_left;  // above 0 for `timed` only
};

/// The daemon's decision for `mac` (lower-case MAC text) at a time of day and weekday (0 = Sunday).
Answer answer_at(json_object* document, const std::string& mac, int time_of_day, int weekday);

/// "admitted for 9900 seconds, until 13:00", or the refusal with its exact 503 text.
std::string describe_answer(const Answer& answer, int time_of_day, int weekday);

struct Moment {
  int weekday;      // 0 = Sunday
  int time_of_day;  // seconds since local midnight
};

/// "Tue 10:15", "tuesday 8:59:59"; absent for anything else.
std::optional<Moment> parse_moment(const std::string& text);

/// "Tue 10:15:00".
std::string format_moment(const Moment& moment);

/// The status object of the daemon's answer line to "status"; null with `*error` set when the
/// daemon refused the request or its answer is not understood.
ProfileDocument status_of_answer(const std::string& answer, std::string* error);

/// The profile file's path as the daemon's status names it; empty when it names none.
std::string status_profile_path(json_object* status);

/// What the running daemon (its status object) does for `mac` at its own clock, in local time:
/// admitted until when and how, paused until when, or what its portal answers the next web
/// request; then whether that differs from what `document` (the profile file; null when the
/// daemon refuses the file) alone gives at that moment, and why it may. Lines, each ending in
/// a line end.
std::string describe_running(json_object* status, json_object* document, const std::string& mac);
