// SPDX-License-Identifier: GPL-2.0-or-later
#include "daemon/daemon.h"

#include <fcntl.h>
#include <malloc.h>
#include <net/if.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/control_request.h"
#include "base/log.h"
#include "base/settings.h"
#include "base/version.h"
#include "daemon/control_socket.h"
#include "daemon/firewall_watch.h"
#include "daemon/listener.h"
#include "daemon/signals.h"
#include "daemon/ticker.h"
#include "firewall/chains.h"
#include "firewall/marks.h"
#include "netinfo/netinfo.h"
#include "policy/access.h"
#include "policy/document.h"
#include "policy/policy.h"

namespace {

// How often freed memory goes back to the system: a large household's document, status and
// batches leave megabytes in the allocator's free lists that a small one never needs again.
constexpr std::chrono::seconds memory_return_interval{60};

void close_every_descriptor() {
  if (close_range(0, ~0U, 0) == 0) return;
  for (int fd = getdtablesize(); fd >= 0; --fd) close(fd);
}

}  // namespace

void detach_daemon() {
  if (getppid() == 1) return;
  pid_t pid = fork();
  if (pid < 0) fatal_error(strerror(errno));
  if (pid > 0) _exit(0);

  install_signal_table();
  setsid();
  close_every_descriptor();
  int null_fd = open("/dev/null", O_RDWR);
  if (null_fd >= 0) {
    (void)dup(null_fd);
    (void)dup(null_fd);
  }
  umask(027);
}

void write_pid_file(const char* path) {
  // Never through a link, and never into anything but a regular file: a name planted there
  // must not make the daemon truncate another file or block on a FIFO without a reader.
  int fd = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  int error = errno;
  struct stat st {};
  const char* why = nullptr;
  if (fd < 0) {
    why = error == ELOOP    ? "it is a symbolic link"
          : error == EISDIR ? "it is a directory"
          : error == ENXIO  ? "it is not a regular file"  // a FIFO without a reader, a socket
                            : strerror(error);
  } else if (fstat(fd, &st) != 0) {
    why = strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    why = "it is not a regular file";
  }
  if (why) {
    log_message(3, "Not writing pid file %s: %s; going on without one\n", path, why);
    if (fd >= 0) close(fd);
    return;
  }
  std::string pid = std::to_string(getpid());
  if (ftruncate(fd, 0) != 0 ||
      write(fd, pid.data(), pid.size()) != static_cast<ssize_t>(pid.size()))
    log_message(3, "Unable to write pid file %s: %s\n", path, strerror(errno));
  close(fd);
}

void on_terminate(int) {
  log_message(6, "Cleaning up and exit...\n");
  remove_control_socket();
  teardown_chains();
  release_builtin_chains();
  _exit(0);
}

namespace {

// A start that fails after the build takes the layout away again: its drops would cut off
// the LAN with nothing behind them to admit anyone.
void teardown_after_fatal_error() {
  teardown_chains();
  remove_forwarding_hold();
  // A fault during the queued build leaves these queued: they run before the end.
  settle_queued_commands();
  release_builtin_chains();
}

// What must hold before the firewall is touched, so that a typo builds nothing.
void check_before_building() {
  const std::string& lan = *settings.internal_if;
  if (if_nametoindex(lan.c_str()) == 0)
    fatal_error(("Internal interface " + lan + " does not exist: nothing was built").c_str());
  if (!interface_address(lan.c_str()))
    fatal_error(("Unable to obtain ip address for internal interface " + lan +
                 ": nothing was built")
                    .c_str());
  // A PPP or mobile link may come up after the daemon; its rules name it and work from then.
  const std::string& wan = *settings.external_if;
  if (if_nametoindex(wan.c_str()) == 0)
    log_message(4, "External interface %s does not exist (yet): nothing is masqueraded until it does\n",
                wan.c_str());
  if (std::optional<std::string> why = unusable_table()) fatal_error(why->c_str());
}

}  // namespace

void run_daemon(int argc, char** argv) {
  std::string error;
  switch (parse_command_line(argc, argv, settings, &error)) {
    case ParseResult::usage: print_usage();
    case ParseResult::bad_value: fprintf(stderr, "qeld: %s\n", error.c_str()); _exit(1);
    case ParseResult::version: fputs(version_line("qeld").c_str(), stdout); exit(0);
    case ParseResult::ok: break;
  }
  // A peer that goes away before reading its answer must never end the daemon.
  signal(SIGPIPE, SIG_IGN);

  // A service manager that runs the daemon as its child still stops it with SIGTERM and
  // reloads it with SIGUSR2, so -S keeps the handlers that only detaching installs otherwise.
  if (settings.supervised)
    install_signal_table();
  else if (!settings.foreground)
    detach_daemon();
  open_system_log();
  // Before the firewall and the pid file: a second start beside a running daemon must touch
  // neither its layout nor its pid file.
  int control = open_control_socket(control_socket_path);
  // A start that fails from here on leaves no socket behind that names a daemon which is gone.
  on_fatal_error(remove_control_socket);
  write_pid_file(pid_file_path);
  // A profile file that cannot be used ends the start here, before the firewall is touched.
  load_first_document();
  probe_ipv6();
  check_before_building();
  // -b nft: a time-limited admission's element ends by itself when its access-list entry does.
  use_admission_expiry([](const std::string& mac) -> std::optional<time_t> {
    const AccessEntry* entry = access_list_find(mac);
    if (!entry) return std::nullopt;
    return entry->expires;
  });
  on_fatal_error(teardown_after_fatal_error);
  {
    // Chains left by a daemon that was killed are emptied before they fill again. Through the
    // queue like every rebuild, but waited for: nothing is served before the layout stands.
    QueueCommands queued;
    ForwardingHold hold;
    load_policy_and_rules();
  }
  settle_queued_commands();
  open_signal_pipe();
  int listener = open_listener();
  log_message(6, "Control socket %s\n", control_socket_path);
  start_ticker();
  watch_firewall(heal_firewall_if_damaged);
  add_periodic_job(memory_return_interval, [] { malloc_trim(0); });
  accept_loop(listener, control);
}
