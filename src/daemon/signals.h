// SPDX-License-Identifier: GPL-2.0-or-later
// Signals are only recorded by their handlers; the work runs in the accept loop, whole.
#pragma once

/// Installs the detached daemon's table: TERM, USR1, USR2 recorded; TSTP, TTOU, TTIN ignored.
void install_signal_table();

/// Records SIGALRM (alarm mode). Safe to call again; the disposition stays installed.
void install_alarm_handler();

/// Opens the wake-up pipe that the accept loop watches. Call after detaching.
void open_signal_pipe();

/// Asks the accept loop to sweep, from the ticker thread: the sweep's rule work runs on the loop.
void request_sweep();

/// Descriptor that becomes readable when a signal has been recorded, or -1.
int signal_wakeup_fd();

/// Runs the operations of every signal recorded since the last call, in the calling thread.
void run_pending_signals();

/// Blocks the recorded signals in the calling thread (for threads other than the main one).
void block_daemon_signals();
