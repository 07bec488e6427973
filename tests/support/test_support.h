// SPDX-License-Identifier: GPL-2.0-or-later
// Small fixtures shared by the unit tests.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

/// A fresh directory under /tmp, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  /// Writes `content` to `name` inside the directory and returns the full path.
  std::string write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

std::string read_file(const std::string& path);

enum class Family;  // firewall/runner.h
class CommandRunner;  // firewall/command_runner.h

/// Takes every run of iptables and ip6tables (and their -restore and -save) in place of the real
/// programs for the life of the object, in the process and without starting anything: each run
/// appends to the record what it would have done, and ends at once with the given status, its
/// end descriptor readable as a real one's pidfd would be. A run records
/// "<quiet|loud> <arg1> <arg2> ...", where quiet means that the program's standard error would
/// be the null device; a run of ip6tables records "<quiet|loud> v6 <arg1> ...". `exit_status` is
/// what both return. Listings (-S) and saves print nothing and are not recorded, so that no test
/// ever reads the host's firewall. A run of iptables-restore (ip6tables-restore) records
/// "restore [v6] <args>" and then each line it was fed, behind "| "; it returns
/// `restore_status`. Any other program runs for real. Needs the firewall library.
class RecordingIptables {
 public:
  explicit RecordingIptables(int exit_status = 0, int restore_status = 0);
  ~RecordingIptables();
  RecordingIptables(const RecordingIptables&) = delete;
  RecordingIptables& operator=(const RecordingIptables&) = delete;
  /// The recorded runs, one entry per run (a restore's fed lines each an entry of their own).
  std::vector<std::string> runs() const;
  /// From now on each run is recorded when it starts but does not end until release() lets it.
  void hold();
  /// Lets the oldest held run of `family` end (or, when none is held yet, the next to start).
  void release(Family family);

 private:
  class Fake;
  std::unique_ptr<Fake> fake_;
  CommandRunner* previous_;
};

/// Moves the calling process into a network namespace of its own (lo up), which vanishes
/// with the process, so nothing of the host's network or firewall is touched.
/// Returns false with a reason when that is not possible (not root, no namespaces).
bool enter_private_network(std::string* why);

/// Runs a shell command inside the current namespaces; returns its exit status.
int shell(const std::string& command);

/// Runs a shell command inside the current namespaces; returns what it wrote to standard output.
std::string output_of(const std::string& command);

/// For tests that need root and namespaces: skip on a developer's machine, fail under CI.
#define REQUIRE_PRIVATE_NETWORK()                                       \
  do {                                                                  \
    std::string why_;                                                   \
    if (!enter_private_network(&why_)) {                                \
      if (getenv("CI")) FAIL() << "needs root and namespaces: " << why_; \
      GTEST_SKIP() << "needs root and namespaces: " << why_;            \
    }                                                                   \
  } while (0)
