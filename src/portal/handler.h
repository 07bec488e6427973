// SPDX-License-Identifier: GPL-2.0-or-later
// The per-request access decision: admit, redirect, or refuse one device.
#pragma once

#include <optional>
#include <string>

#include "firewall/runner.h"
#include "policy/decision.h"
#include "portal/connection.h"
#include "portal/http.h"

constexpr const char* text_no_profiles = "Unable to open access profiles";

/// An IPv4 rule just queued for a device. Its 302 leaves once the rule has run (send_admission),
/// and its IPv6 rule follows once the answer has left (complete_admission).
struct Admitted {
  std::string mac;
  int unlimited;
  JobId rule = 0;                         // the queued IPv4 rule; 0 when none could be queued
  std::optional<std::string> location;    // where the 302 sends the browser; absent without memory
};

/// Decides and answers one request that has been read (not `understood`: 400), except the 302
/// of an admission that queued a rule: that is the caller's to send when the rule has run.
std::optional<Admitted> answer_request(int sock, const char* peer_ip, bool understood,
                                       const HttpRequest& request);

/// The 302 of an admission.
void send_admission(int sock, const Admitted& admitted);

/// After the answer has left: the rest of an admission (its IPv6 rule).
void complete_admission(const Admitted& admitted);
