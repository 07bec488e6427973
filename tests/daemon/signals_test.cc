// SPDX-License-Identifier: GPL-2.0-or-later
#include "daemon/signals.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include "base/settings.h"
#include "firewall/runner.h"
#include "policy/access.h"
#include "support/test_support.h"

#include <thread>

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

// Thread mode's ticker only asks: the sweep and its rules run where the loop runs signals, so
// nothing on the request path ever waits for it.
TEST(Signals, ASweepAskedForByTheTickerRunsInTheLoop) {
  RecordingIptables iptables;
  settings = Settings{};
  settings.debug_to_stderr = 1;
  settings.reset_ticks = -1;
  open_signal_pipe();
  access_list_clear();
  access_list_add("02:00:00:00:00:0a", 1);
  std::thread ticker(request_sweep);
  ticker.join();
  EXPECT_EQ(access_list.size(), 1u) << "the ticker thread swept";
  struct pollfd wake = {signal_wakeup_fd(), POLLIN, 0};
  EXPECT_EQ(poll(&wake, 1, 0), 1);
  CaptureStderr();
  run_pending_signals();
  finish_queued_commands();  // the sweep's rule is queued
  GetCapturedStderr();
  EXPECT_TRUE(access_list.empty());
  ASSERT_EQ(iptables.runs().size(), 1u);
  EXPECT_NE(iptables.runs()[0].find("-D QEL -m mac --mac-source 02:00:00:00:00:0a"),
            std::string::npos);
  CaptureStderr();
  run_pending_signals();
  EXPECT_EQ(GetCapturedStderr(), "") << "one request, one sweep";
  access_list_clear();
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
