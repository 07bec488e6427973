// SPDX-License-Identifier: GPL-2.0-or-later
// Start-up of the whole daemon: detaching, the pid file, shutdown.
#pragma once

constexpr const char* pid_file_path = "/var/run/qel.pid";

/// Forks into the background unless the parent is init; new session, fds 0-2 on /dev/null, umask
/// 027.
void detach_daemon();

/// Writes the process id, in decimal without a line end, to the pid file, created 0666 less the
/// umask. A symbolic link or anything but a regular file at `path` is left as it is; that and
/// any other failure is logged at level 3, and the daemon goes on without a pid file.
void write_pid_file(const char* path);

/// SIGTERM: logs, removes the daemon's chains and exits with status 0.
[[noreturn]] void on_terminate(int sig);

/// The complete start-up, from the command line to the accept loop.
[[noreturn]] void run_daemon(int argc, char** argv);
