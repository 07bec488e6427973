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

void log_message(int level, const char* format, ...) {
  // Most messages of a daemon at its default verbosity go nowhere: skip their formatting.
  if (log_route(settings, level, false) == LogRoute::drop) return;
  char text[log_buffer_size];
  text[0] = '\0';  // vsnprintf may leave nothing behind when it fails
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  deliver(level, false, text);
}

namespace {

std::atomic<void (*)()> fatal_cleanup{nullptr};
std::atomic<pid_t> cleanup_thread{0};  // the thread that set the clean-up: the main one

}  // namespace

void on_fatal_error(void (*cleanup)()) {
  cleanup_thread = gettid();
  fatal_cleanup = cleanup;
}

void fatal_error(const char* text) {
  char line[log_buffer_size];
  snprintf(line, sizeof line, "%s\n", text);
  deliver(LOG_ERR, true, line);
  void (*cleanup)() = fatal_cleanup.exchange(nullptr);
  if (cleanup && gettid() == cleanup_thread) cleanup();
  _exit(1);
}
