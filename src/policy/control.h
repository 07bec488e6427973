// SPDX-License-Identifier: GPL-2.0-or-later
// What each control request does to the access list, the pauses and the firewall, and the
// answer the daemon gives.
#pragma once

#include <ctime>
#include <string>

#include "base/control_request.h"

/// Carries out a request at `now` and gives the answer: one JSON object on one line, without
/// its line end: {"ok": true, ...} or {"ok": false, "error": "..."}. Never inside an admission.
std::string serve_control_request(const ControlRequest& request, time_t now);

/// The answer to a request that could not be read.
std::string control_error_answer(const std::string& error);
