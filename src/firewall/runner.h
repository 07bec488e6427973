// The only place that starts processes: one `iptables` run per rule text, waited for.
#pragma once

#include <sys/types.h>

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
