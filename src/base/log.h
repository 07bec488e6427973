// SPDX-License-Identifier: GPL-2.0-or-later
// The single reporting path of the daemon: standard error with -D, else the system log.
#pragma once

#include "base/settings.h"

/// Every message is formatted into this many bytes, terminator included.
constexpr int log_buffer_size = 512;

enum class LogRoute { drop, standard_error, system_log };

/// Where a message of `level` goes. Fatal errors always reach the system log:
/// a detached daemon that dies must leave a trace even at verbosity 0.
LogRoute log_route(const Settings& s, int level, bool fatal);

/// Opens the system log as "qeld", LOG_CONS | LOG_PID, facility LOG_DAEMON.
void open_system_log();

void log_message(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

/// Whether a message of `level` goes anywhere: a caller skips the work of a line that is dropped.
bool log_enabled(int level);

/// Logs `text` with "%s\n" at level 3 and ends the process with status 1, after the clean-up
/// steps added with on_fatal_error, if any.
[[noreturn]] void fatal_error(const char* text);

/// Clean-up steps fatal_error holds: a start adds two (control socket, layout); two to spare.
constexpr int fatal_cleanup_limit = 4;

/// Adds a step that fatal_error runs before the process ends; the steps run last added first,
/// as a start takes back what it made in the reverse order. Only the main thread's fatal
/// errors run them (one on another thread ends at once); a fatal error inside a step runs the
/// steps that are still due. Steps beyond fatal_cleanup_limit are refused with a fatal error.
void on_fatal_error(void (*cleanup)());
