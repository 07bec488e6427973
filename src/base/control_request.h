// SPDX-License-Identifier: GPL-2.0-or-later
// The text of a control request, shared by the daemon that reads it and qelctl that writes it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

/// Where the daemon listens for control requests unless told otherwise.
constexpr const char* control_socket_path = "/run/qeld.sock";
/// One request is one line of at most this many bytes, its line end included: the longest
/// valid one ("block", a MAC text, four digits and the line end) is 30, and nothing longer is read.
constexpr size_t control_request_limit = 128;
/// What `allow` and `block` take: a minute to a day.
constexpr int control_minutes_min = 1;
constexpr int control_minutes_max = 1440;

enum class ControlCommand { status, allow, block, reload, unblock, revoke };

struct ControlRequest {
  ControlCommand command = ControlCommand::status;
  std::string mac;  // allow, block, unblock, revoke: lower case, colons
  int minutes = 0;  // allow, block
};

/// Minutes for allow and block: decimal digits only, 1 to 1440; absent otherwise.
std::optional<int> parse_minutes(const std::string& text);

/// Reads one request line (without its line end): "status", "allow MAC MINUTES",
/// "block MAC MINUTES", "unblock MAC", "revoke MAC" or "reload", the words separated by single
/// blanks; the MAC with colons
/// or dashes in any letter case. Absent with `*error` set for anything else, quoting the bad part.
std::optional<ControlRequest> parse_control_request(const std::string& line, std::string* error);

/// The request's line as the daemon reads it, without its line end.
std::string format_control_request(const ControlRequest& request);
