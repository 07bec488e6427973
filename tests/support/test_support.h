// Small fixtures shared by the unit tests.
#pragma once

#include <cstdlib>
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

/// Puts a recording stand-in for `iptables` first on PATH for the life of the object.
/// Every run appends one line to the record: "<quiet|loud> <arg1> <arg2> ...", where
/// quiet means that the program's standard error was the null device; a run of ip6tables records
/// "<quiet|loud> v6 <arg1> ...". `exit_status` is what both return. Listings (-S) print nothing and are not recorded.
/// A run of iptables-restore (ip6tables-restore) records "restore [v6] <args>" and then each
/// line it read, behind "| "; it returns `restore_status`.
class RecordingIptables {
 public:
  explicit RecordingIptables(int exit_status = 0, int restore_status = 0);
  ~RecordingIptables();
  /// The recorded runs, one entry per run.
  std::vector<std::string> runs() const;
  const std::string& record_path() const { return record_; }

 private:
  TempDir dir_;
  std::string record_;
  std::string old_path_;
};

/// Moves the calling process into a network namespace of its own (lo up), which vanishes
/// with the process, so nothing of the host's network or firewall is touched.
/// Returns false with a reason when that is not possible (not root, no namespaces).
bool enter_private_network(std::string* why);

/// Runs a shell command inside the current namespaces; returns its exit status.
int shell(const std::string& command);

/// For tests that need root and namespaces: skip on a developer's machine, fail under CI.
#define REQUIRE_PRIVATE_NETWORK()                                       \
  do {                                                                  \
    std::string why_;                                                   \
    if (!enter_private_network(&why_)) {                                \
      if (getenv("CI")) FAIL() << "needs root and namespaces: " << why_; \
      GTEST_SKIP() << "needs root and namespaces: " << why_;            \
    }                                                                   \
  } while (0)
