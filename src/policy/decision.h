// SPDX-License-Identifier: GPL-2.0-or-later
// What the portal does for one request, decided in one place for the daemon and for qel-check.
#pragma once

constexpr const char* text_not_now = "You do not have internet access at this time.";
constexpr const char* text_no_access = "You do not have internet access for this network.";

enum class Outcome {
  admit_timed,       // admitted for the seconds left in the covering block
  refuse_not_now,    // a profile, but no block covers the moment: 503 with text_not_now
  admit_no_profile,  // no profile, and the policy admits devices without one
  refuse_no_access,  // no profile, and the policy refuses them: 503 with text_no_access
};

/// From the profile lookup (-1: no profile, 0: no block now, > 0: seconds left) and the policy.
constexpr Outcome decide_request(int seconds_left, bool policy_allows) {
  if (seconds_left > 0) return Outcome::admit_timed;
  if (seconds_left == 0) return Outcome::refuse_not_now;
  return policy_allows ? Outcome::admit_no_profile : Outcome::refuse_no_access;
}
