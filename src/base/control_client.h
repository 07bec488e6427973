// SPDX-License-Identifier: GPL-2.0-or-later
// The client's side of the daemon's control socket: one request, one answer, bounded in time and
// size. qelctl and qel-check --running both talk to the daemon through it.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

/// How long the whole exchange may take: a reload rebuilds the firewall, which can take a
/// second or two on a busy router.
constexpr std::chrono::milliseconds control_answer_timeout{10000};
/// The most bytes of an answer read: a status lists each device in some 200 bytes (a trusted
/// one besides in its list of 20), so 19,000 devices stay below it. The daemon's socket buffer for one
/// answer takes as much, and only while the answer waits in it.
constexpr size_t control_answer_limit = 4 * 1024 * 1024;

/// Connects to the Unix socket at `path`, sends `line` (its line end included) and reads the
/// answer up to its line end or the daemon's close, at most `control_answer_limit` bytes, all
/// within `timeout`. The answer without its line end; false with `*error` saying what failed,
/// the socket's path and the system's error text included.
bool exchange(const std::string& path, const std::string& line, std::chrono::milliseconds timeout,
              std::string* answer, std::string* error);
