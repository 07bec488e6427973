// SPDX-License-Identifier: GPL-2.0-or-later
// qelctl, the pure parts: its command line, and the daemon's answers as the administrator reads
// them. No clock, socket or terminal is touched here, so tests feed both ends.
#pragma once

#include <json-c/json.h>

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "base/control_request.h"

constexpr int ctl_exit_ok = 0;
constexpr int ctl_exit_failed = 1;  // refused, or the daemon not reached
constexpr int ctl_exit_usage = 2;

/// The program's version, as the build gives it.
const char* ctl_version();

/// The usage text, every line ending in a line end.
extern const char ctl_usage[];

enum class CtlAction { send, help, version };

struct CtlCommand {
  CtlAction action = CtlAction::send;
  std::string socket_path = control_socket_path;
  ControlRequest request;  // for send
  bool json = false;       // status --json
};

/// The arguments after the program's name. Absent with `*error` set to the line a usage error
/// prints first ("" when the usage text alone says it, as for no arguments at all).
std::optional<CtlCommand> parse_ctl_arguments(const std::vector<std::string>& args,
                                              std::string* error);

/// What the program prints on standard output and standard error, and its exit status.
struct CtlOutput {
  int status = ctl_exit_ok;
  std::string out, err;
};

/// The daemon's answer line (without its line end) to `command`, as the program reports it:
/// what a success prints; a refusal's error text, or an answer that is not understood, on
/// standard error with status 1. Times are local (localtime_r); `now` stands in for the
/// daemon's clock when a status does not give it.
CtlOutput outcome_of_answer(const CtlCommand& command, const std::string& answer, time_t now);

/// The status object as a table for 80 columns: policy, admitted devices, trusted devices,
/// paused devices, firewall, profile file. `now` (the daemon's clock) is what a pause's
/// remaining time counts from; times are local (localtime_r).
std::string render_status(json_object* status, time_t now);
