// SPDX-License-Identifier: GPL-2.0-or-later
// The only place that starts processes: `iptables` runs that the caller waits for, and queued
// ones that the event loop watches without waiting. Both start and end every command through a
// CommandRunner (command_runner.h): the daemon's own starts real processes; a test puts in one
// that records what would run.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

constexpr int rule_buffer_size = 512;  // rule and command texts hold at most 511 characters

/// The address family of a rule, and with it the program that runs it.
enum class Family { ipv4, ipv6 };

/// "iptables" or "ip6tables".
const char* rule_program(Family family);

/// Splits at runs of blanks, tabs and line ends; no empty words, no quoting.
std::vector<std::string> split_words(const char* text);

/// Forms the rule text, runs "iptables <rule>" and returns the exit status (see spawn_and_wait).
int run_rule(int quiet, const char* format, ...) __attribute__((format(printf, 2, 3)));

/// The same for the program of `family`.
int run_family_rule(Family family, int quiet, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

/// Runs a command text; 0-255 exit status, 1 when the program cannot be started or is ended by
/// a signal (logged at level 3), -1 when no process can be made or the text is too long.
/// `quiet` puts the program's standard error on the null device. Its standard input is the
/// null device, and so is any standard descriptor that the daemon itself has closed.
int spawn_and_wait(const char* command, int quiet);

/// "iptables-restore --noflush" or "ip6tables-restore --noflush": a batch that leaves every
/// rule it does not name as it is.
std::string restore_command(Family family);

/// Runs a command that reads `input` on its standard input (a restore of the tables); its
/// standard error goes to the null device. The exit status as spawn_and_wait gives it, with its
/// retries.
int run_with_input(const char* command, const std::string& input);

/// Runs a command that only reports (a save of the tables) and gathers its standard output;
/// its standard error goes to the null device and nothing is logged of a run that works. The exit
/// status as spawn_and_wait gives it, without retries.
int capture_output(const char* command, std::string* output);

/// How many runs of capture_output so far gave status 4 (iptables could not get at the tables
/// for now, the legacy backend's xtables lock held by another program): a listing that answered
/// nothing. Safe from any thread.
unsigned long capture_refusals();

/// Whether `pid` is one of the most recent processes that this runner started (see
/// started_process_memory in runner.cc): a change of the ruleset that such a process committed
/// is the daemon's own. Safe from any thread.
bool started_recently(pid_t pid);

/// Commands that the event loop runs without waiting for them: those of one family run one at
/// a time in the order queued, the two families side by side. A command run at once (every
/// function above) first lets each queued one end, so that nothing overtakes a queued rule and a
/// listing shows what they did. Their lines and results are those of spawn_and_wait, retries
/// after status 4 included; only the loop's timers, not sleeps, wait for those.
using JobId = uint64_t;  // 0: nothing was queued (the error is logged)

/// Queues "iptables <rule>" ("ip6tables" for IPv6). `done`, when given, gets the exit status in
/// the loop once the command has ended; it may queue more but never runs a command at once.
JobId queue_rule(Family family, const std::string& rule, std::function<void(int)> done = {});

/// Queues a restore command fed `input` on its standard input, as run_with_input runs it.
JobId queue_with_input(Family family, const std::string& command, std::string input,
                       std::function<void(int)> done = {});

/// Queues a restore command fed `input` that stands for the given rule texts of `family`: when
/// it fails, each rule runs in its place in the line, one by one with its own lines and result
/// (a warning says so), before anything queued after it.
JobId queue_batch(Family family, const std::string& command, std::string input,
                  const std::vector<std::string>& rules);

/// How many batches so far failed and ran their rules one by one instead: a batch that should
/// always work (a build, a teardown) shows its faults here. Safe from any thread.
unsigned long failed_batches();

/// A rule of a batch: its text after the program's name, and `quiet` as spawn_and_wait takes it.
struct BatchRule {
  std::string text;
  int quiet = 0;
};

/// The same for any rules, each quiet or not as it would run alone; `what` names them in the
/// warning of a failed batch ("rules of the layout"). With `announce` each rule's "Executing
/// command" line is written now, as if it ran alone.
JobId queue_rules(Family family, const std::string& command, std::string input,
                  const std::vector<BatchRule>& rules, const char* what, bool announce);

/// The same, announced, run at once (after every queued command) or queued while a
/// QueueCommands lives, as a single rule would be.
void run_rules(Family family, const std::string& command, std::string input,
               const std::vector<BatchRule>& rules, const char* what);

/// The last command queued for `family` (0 when none ever was), and whether a command of
/// `family` has ended: what a caller waits for to know that all it queued is done.
JobId last_queued_command(Family family);
bool queued_command_ended(Family family, JobId job);

/// Becomes readable when the running command of `family` has ended (the runner's end
/// descriptor: a pidfd); -1 when none runs.
int queued_command_fd(Family family);

/// Reaps what has ended, starts what is next and the retries that are due; never blocks.
/// Returns the ids of the commands that ended since the last call, in order.
std::vector<JobId> run_queued_commands(std::chrono::steady_clock::time_point now);

/// Milliseconds until a retry is due, for the loop's wait; -1 when none waits for a timer.
int queued_commands_timeout(std::chrono::steady_clock::time_point now);

/// Runs `then` in the loop once every command queued so far has ended (at once when none is):
/// work that must see their result, such as a listing of what they built.
void after_queued_commands(std::function<void()> then);

/// Whether no command is queued or running, and nothing waits for them.
bool queued_commands_idle();

/// While one lives, every command that would run at once (spawn_and_wait, run_rule,
/// run_family_rule) is queued instead and gives 0: for work whose results nobody reads (a reset's
/// teardown and build), so that the loop goes on while it runs. Listings still run at once.
class QueueCommands {
 public:
  QueueCommands();
  ~QueueCommands();
  QueueCommands(const QueueCommands&) = delete;
  QueueCommands& operator=(const QueueCommands&) = delete;
};
bool commands_are_queued();

/// Lets every queued command end, waiting (start-up, shutdown, and before any command run at
/// once). Their ids still come out of the next run_queued_commands.
void finish_queued_commands();

/// The same, and runs what waited for them (after_queued_commands, and what that queued in
/// turn) until nothing is left: start-up, and tests that drive the queue to its end.
void settle_queued_commands();
