#include "daemon/signals.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include "base/settings.h"
#include "policy/access.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// A signal only records itself; its work runs later, whole, where the loop calls for it.
TEST(Signals, RecordedSignalsRunInTheCallerAndWakeTheLoop) {
  settings = Settings{};
  settings.debug_to_stderr = 1;
  install_signal_table();
  open_signal_pipe();
  ASSERT_GE(signal_wakeup_fd(), 0);

  CaptureStderr();
  raise(SIGUSR1);
  raise(SIGUSR1);  // signals that arrive together are coalesced into one dump
  EXPECT_EQ(GetCapturedStderr(), "") << "the handler itself must not log";

  struct pollfd wake = {signal_wakeup_fd(), POLLIN, 0};
  EXPECT_EQ(poll(&wake, 1, 0), 1);
  CaptureStderr();
  run_pending_signals();
  EXPECT_EQ(GetCapturedStderr(), "Caught signal SIGUSR1...\nAccess list is empty\n");
  EXPECT_EQ(poll(&wake, 1, 0), 0) << "the wake-up pipe is drained";

  CaptureStderr();
  run_pending_signals();
  EXPECT_EQ(GetCapturedStderr(), "");
}

TEST(Signals, StopSignalsAreIgnoredAfterTheTable) {
  install_signal_table();
  struct sigaction action;
  for (int sig : {SIGTSTP, SIGTTIN, SIGTTOU}) {
    sigaction(sig, nullptr, &action);
    EXPECT_EQ(action.sa_handler, SIG_IGN) << sig;
  }
  sigaction(SIGTERM, nullptr, &action);
  EXPECT_TRUE(action.sa_flags & SA_RESTART);
}
