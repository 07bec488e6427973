// SPDX-License-Identifier: GPL-2.0-or-later
// Scheduling: the half-hourly sweep (a thread with -t, SIGALRM otherwise) and the periodic jobs
// that the accept loop runs between two connections.
#pragma once

#include <ctime>

#include "portal/connection.h"

/// Seconds from the given local time to the next :00 or :30, 1 to 1800.
int seconds_to_next_half_hour_at(const struct tm& now);
int seconds_to_next_half_hour();

/// Thread mode: detaches itself, then sleeps to each boundary and sweeps, for ever.
void* timer_thread_main(void* arg);
/// Alarm mode: SIGALRM one second after the next boundary.
void arm_alarm();
/// Alarm mode, run from the accept loop: sweep, then arm again.
void on_alarm(int sig);

/// Starts the sweep ticker of the mode the settings name; fatal when no thread can be made.
void start_ticker();

/// How often the layout is compared with the kernel's tables when the daemon cannot learn of
/// changes (daemon/firewall_watch.h): a flushed or reloaded firewall is whole again within this.
constexpr std::chrono::seconds layout_check_interval{5};

/// A job that the accept loop runs every `interval`, between two connections, in both modes.
void add_periodic_job(std::chrono::milliseconds interval, void (*job)());

/// Milliseconds until the next job is due, for the loop's poll: -1 without jobs, 0 when overdue.
int next_job_timeout(Clock::time_point now);

/// Runs every job due at `now` and schedules its next run.
void run_due_jobs(Clock::time_point now);

/// Milliseconds until the next manual admission or pause ends (by the wall clock, which their
/// ends count in), for the loop's wait: -1 without any, 0 when one is over or a sweep has
/// slices left.
int timed_end_timeout();

/// Runs the next slice of a sweep, and ends the manual admissions and pauses that are over, at
/// their minute rather than at the sweep.
void run_timed_ends();
