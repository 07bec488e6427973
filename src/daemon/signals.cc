// SPDX-License-Identifier: GPL-2.0-or-later
#include "daemon/signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "daemon/daemon.h"
#include "daemon/ticker.h"
#include "policy/access.h"

namespace {

// What the handlers have seen; the accept loop acts on it between two connections.
volatile sig_atomic_t pending_terminate = 0;
volatile sig_atomic_t pending_dump = 0;
volatile sig_atomic_t pending_reset = 0;
volatile sig_atomic_t pending_alarm = 0;
// Set by the ticker thread at each boundary (thread mode): the loop sweeps, as for SIGALRM.
std::atomic<bool> pending_sweep{false};
// Set after the wake-up byte is written: only then is there anything to drain. Atomic, since the
// ticker thread writes it too; lock-free, so a handler may.
std::atomic<int> pending_wakeup{0};
// Write end of the wake-up pipe; -1 until the pipe exists (the flags above still record).
volatile sig_atomic_t wakeup_write = -1;
int wakeup_read = -1;

void wake_loop() {
  if (wakeup_write >= 0) {
    char byte = 1;
    ssize_t ignored = write(wakeup_write, &byte, 1);  // a full pipe already means "wake up"
    (void)ignored;
    pending_wakeup = 1;
  }
}

void record_signal(int sig) {
  int saved_errno = errno;
  switch (sig) {
    case SIGTERM: pending_terminate = 1; break;
    case SIGUSR1: pending_dump = 1; break;
    case SIGUSR2: pending_reset = 1; break;
    case SIGALRM: pending_alarm = 1; break;
    default: break;
  }
  wake_loop();
  errno = saved_errno;
}

void install(int sig, void (*handler)(int)) {
  struct sigaction action = {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;  // an interrupted accept, receive or wait resumes
  sigaction(sig, &action, nullptr);
}

bool take(volatile sig_atomic_t& flag) {
  if (!flag) return false;
  flag = 0;
  return true;
}

}  // namespace

void install_signal_table() {
  install(SIGTERM, record_signal);
  install(SIGUSR1, record_signal);
  install(SIGUSR2, record_signal);
  install(SIGTSTP, SIG_IGN);
  install(SIGTTOU, SIG_IGN);
  install(SIGTTIN, SIG_IGN);
}

void install_alarm_handler() {
  install(SIGALRM, record_signal);
}

void open_signal_pipe() {
  if (wakeup_read >= 0) return;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;  // the flags alone still work, later
  wakeup_read = fds[0];
  wakeup_write = fds[1];
}

void request_sweep() {
  pending_sweep = true;
  wake_loop();
}

int signal_wakeup_fd() {
  return wakeup_read;
}

void run_pending_signals() {
  // Drained only after a signal, never on every turn of the loop: a read that finds nothing
  // would cost every request a system call.
  if (wakeup_read >= 0 && pending_wakeup.exchange(0) != 0) {
    char drain[64];
    while (read(wakeup_read, drain, sizeof drain) > 0) {
    }
  }
  if (take(pending_terminate)) on_terminate(SIGTERM);
  if (take(pending_alarm)) on_alarm(SIGALRM);
  if (pending_sweep.exchange(false)) sweep_expired(time(nullptr));
  if (take(pending_reset)) reset_firewall();
  if (take(pending_dump)) access_list_dump(SIGUSR1);
}

void block_daemon_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  sigaddset(&set, SIGUSR2);
  sigaddset(&set, SIGALRM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}
