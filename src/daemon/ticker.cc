// SPDX-License-Identifier: GPL-2.0-or-later
#include "daemon/ticker.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <optional>
#include <vector>

#include "base/log.h"
#include "base/settings.h"
#include "daemon/signals.h"
#include "policy/access.h"
#include "policy/profile.h"

namespace {

struct PeriodicJob {
  std::chrono::milliseconds interval;
  void (*run)();
  Clock::time_point due;
};

// Only the main thread touches the jobs: they are added at start-up and run by its loop.
std::vector<PeriodicJob> periodic_jobs;

}  // namespace

int seconds_to_next_half_hour_at(const struct tm& now) {
  int t = seconds_of_day(now);
  int target = now.tm_min >= 30 ? (now.tm_hour + 1) * 3600 : now.tm_hour * 3600 + 30 * 60;
  return std::clamp(target - t, 1, 1800);  // a leap second must not give 0
}

int seconds_to_next_half_hour() {
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  return seconds_to_next_half_hour_at(local);
}

void* timer_thread_main(void*) {
  pthread_detach(pthread_self());
  for (;;) {
    sleep(static_cast<unsigned>(seconds_to_next_half_hour()));
    request_sweep();
  }
}

void arm_alarm() {
  install_alarm_handler();
  alarm(static_cast<unsigned>(seconds_to_next_half_hour() + 1));
}

void on_alarm(int) {
  sweep_expired(time(nullptr));
  arm_alarm();
}

void start_ticker() {
  if (!settings.thread_mode) {
    arm_alarm();
    return;
  }
  // The ticker never takes a signal: they all reach the main thread's accept loop.
  sigset_t old_mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &old_mask);
  block_daemon_signals();
  pthread_t thread;
  int err = pthread_create(&thread, nullptr, timer_thread_main, nullptr);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  if (err != 0) fatal_error(strerror(err));
}

void add_periodic_job(std::chrono::milliseconds interval, void (*job)()) {
  periodic_jobs.push_back({interval, job, Clock::now() + interval});
}

int next_job_timeout(Clock::time_point now) {
  if (periodic_jobs.empty()) return -1;
  Clock::time_point first = periodic_jobs.front().due;
  for (const PeriodicJob& job : periodic_jobs) first = std::min(first, job.due);
  return milliseconds_until(first, now);
}

void run_due_jobs(Clock::time_point now) {
  for (PeriodicJob& job : periodic_jobs) {
    if (job.due > now) continue;
    job.run();
    // From the run, not from the old due time: a late loop never runs a job twice in a row.
    job.due = Clock::now() + job.interval;
  }
}

int timed_end_timeout() {
  if (sweep_continues()) return 0;
  std::optional<time_t> next = next_timed_end();
  if (!next) return -1;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  long long left_ms = (static_cast<long long>(*next) - now.tv_sec) * 1000 - now.tv_nsec / 1000000;
  return static_cast<int>(std::clamp<long long>(left_ms, 0, INT_MAX));
}

void run_timed_ends() {
  continue_sweep();
  std::optional<time_t> next = next_timed_end();
  time_t now = time(nullptr);
  if (next && *next <= now) end_timed_admissions(now);
}
