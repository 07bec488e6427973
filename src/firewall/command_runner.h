// SPDX-License-Identifier: GPL-2.0-or-later
// What the runner (runner.h) starts its commands through: the daemon's own starts real
// processes; a test puts one in that only records what would run, so that the exact sequence
// of commands can be read without a program on the search path.
#pragma once

#include <cstdint>
#include <string>

/// One command to start. Its "Executing command" line is the caller's, written before start.
struct CommandRequest {
  const char* command = nullptr;  // the whole text, for the lines about it
  char* const* argv = nullptr;    // its words, the program first, ended by nullptr
  int input_fd = -1;  // its standard input, read from where the file stands; -1: the null device
  int quiet = 0;      // its standard error on the null device
  std::string* output = nullptr;  // gathers its standard output, read whole before start returns
  bool watched = false;           // the loop waits on end_fd for its end
};

/// A started command, as its runner made it.
struct RunningCommand {
  int64_t id = 0;      // the runner's name for it (the daemon's own: the pid)
  int end_fd = -1;     // watched ones: readable once it has ended (a pidfd); -1: end() waits
  int exec_error = 0;  // why it could not become the program (0: it did); its end then gives 1
};

/// Called from any thread, as the functions of runner.h are.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  /// Starts the command; false when nothing could be started (logged as "Error spawning").
  virtual bool start(const CommandRequest& request, RunningCommand* running) = 0;
  /// Its end, waiting for it when it has not ended yet; closes end_fd. The exit status 0-255;
  /// 1 when it was ended by a signal (logged at level 3); -1 when it cannot be waited for
  /// (logged). A failed exec (exec_error) is the caller's to report.
  virtual int end(RunningCommand& running, const char* command) = 0;
};

/// Every command starts through `runner` from now on; nullptr puts the daemon's own back.
/// Returns the one it replaces (nullptr for the daemon's own). A command ends through the runner
/// that started it: keep a runner alive until every command it started has ended.
CommandRunner* use_command_runner(CommandRunner* runner);

/// The daemon's own, which starts real processes: for a runner that hands some commands on.
CommandRunner& process_runner();
