// SPDX-License-Identifier: GPL-2.0-or-later
#include "base/log.h"

#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

LogRoute log_route(const Settings& s, int level, bool fatal) {
  if (s.debug_to_stderr) return LogRoute::standard_error;
  if (fatal || level <= s.verbosity) return LogRoute::system_log;
  return LogRoute::drop;
}

void open_system_log() {
  openlog("qeld", LOG_CONS | LOG_PID, LOG_DAEMON);
}

static void deliver(int level, bool fatal, const char* text) {
  switch (log_route(settings, level, fatal)) {
    case LogRoute::standard_error: {
      ssize_t written = write(STDERR_FILENO, text, strlen(text));
      (void)written;
      break;
    }
    case LogRoute::system_log: syslog(level, "%s", text); break;
    case LogRoute::drop: break;
  }
}

bool log_enabled(int level) {
  return log_route(settings, level, false) != LogRoute::drop;
}

void log_message(int level, const char* format, ...) {
  // Most messages of a daemon at its default verbosity go nowhere: skip their formatting.
  if (!log_enabled(level)) return;
  char text[log_buffer_size];
  text[0] = '\0';  // vsnprintf may leave nothing behind when it fails
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  deliver(level, false, text);
}

namespace {

std::atomic<void (*)()> fatal_cleanups[fatal_cleanup_limit];
std::atomic<int> fatal_cleanup_count{0};
std::atomic<pid_t> cleanup_thread{0};  // the thread that added the clean-up: the main one

}  // namespace

void on_fatal_error(void (*cleanup)()) {
  int at = fatal_cleanup_count.load();
  if (at == fatal_cleanup_limit) fatal_error("Too many clean-up steps for a fatal error");
  cleanup_thread = gettid();
  fatal_cleanups[at] = cleanup;
  fatal_cleanup_count = at + 1;
}

void fatal_error(const char* text) {
  char line[log_buffer_size];
  snprintf(line, sizeof line, "%s\n", text);
  deliver(LOG_ERR, true, line);
  if (gettid() == cleanup_thread) {
    // Each step is taken off before it runs, so that a fatal error inside it goes on with the
    // steps below it and none runs twice.
    int at = fatal_cleanup_count.load();
    while (at > 0) {
      if (!fatal_cleanup_count.compare_exchange_weak(at, at - 1)) continue;
      if (void (*cleanup)() = fatal_cleanups[at - 1].load()) cleanup();
      at = fatal_cleanup_count.load();
    }
  }
  _exit(1);
}
