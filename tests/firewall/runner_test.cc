// SPDX-License-Identifier: GPL-2.0-or-later
#include "firewall/runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/settings.h"
#include "support/test_support.h"

namespace {

// Puts a hand-written `iptables` script first on PATH (or makes PATH hold nothing else).
class ScriptOnPath {
 public:
  explicit ScriptOnPath(const std::string* body) {
    if (body) {
      std::string bin = dir_.write("iptables", "#!/bin/sh\n" + *body);
      std::filesystem::permissions(bin, std::filesystem::perms::owner_all);
    }
    const char* old = getenv("PATH");
    old_path_ = old ? old : "";
    setenv("PATH", body ? (dir_.path() + ":" + old_path_).c_str() : dir_.path().c_str(), 1);
  }
  ~ScriptOnPath() { setenv("PATH", old_path_.c_str(), 1); }
  const std::string& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::string old_path_;
};

// Settings are process-wide; start each case from the defaults even when cases share a process.
class FreshSettings : public testing::Test {
 protected:
  void SetUp() override { settings = Settings{}; }
};
class RunRule : public FreshSettings {};
class SpawnAndWait : public FreshSettings {};

TEST(SplitWords, SplitsAtRunsOfWhiteSpaceOnly) {
  struct Case {
    const char* text;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"iptables -t filter -F QEL", {"iptables", "-t", "filter", "-F", "QEL"}},
      {"  iptables \t-t\n\nnat  ", {"iptables", "-t", "nat"}},
      {"a;b $x `y` \"q\" p|q", {"a;b", "$x", "`y`", "\"q\"", "p|q"}},
      {"", {}},
      {" \t\n ", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(split_words(c.text), c.words) << "text: [" << c.text << "]";
}

TEST_F(RunRule, HandsEachWordOverUnchangedWithItsQuietFlag) {
  RecordingIptables iptables;
  TempDir scratch;
  std::string marker = scratch.path() + "/ran";
  // Shell syntax is ordinary text: nothing may be run, and the words arrive as written.
  std::string hostile = "a;touch$IFS" + marker + "`touch " + marker + "`\"|x";
  EXPECT_EQ(run_rule(0, "-A QEL -m comment --comment %s", hostile.c_str()), 0);
  EXPECT_EQ(run_rule(1, "-t %s  -F %s", "", "QEL"),
            0);  // empty argument: two blanks, no empty word
  EXPECT_EQ(run_rule(0, "-t filter\t-X\nQEL"), 0);
  EXPECT_EQ(iptables.runs(), (std::vector<std::string>{
                                 "loud -A QEL -m comment --comment " + hostile,
                                 "quiet -t -F QEL",
                                 "loud -t filter -X QEL",
                             }));
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(RunRule, ReturnsTheExitStatusOfOneRun) {
  // The statuses iptables gives for a missing chain, a bad rule or a failed start are final.
  for (int status : {1, 2, 3, 255}) {
    RecordingIptables refusing(status);
    EXPECT_EQ(run_rule(0, "-t filter -X QEL"), status);
    EXPECT_EQ(run_rule(1, "-t filter -X QEL"), status);
    EXPECT_EQ(refusing.runs().size(), 2u) << "status " << status;
  }
}

// An `iptables` that reports a resource problem (status 4, as under a held xtables lock) for
// its first `busy_runs` runs, then accepts; each run appends its arguments to the record.
class BusyIptables {
 public:
  explicit BusyIptables(int busy_runs) {
    std::string body = "echo \"$*\" >> '" + record() +
                       "'\n"
                       "n=$(wc -l < '" +
                       record() +
                       "')\n"
                       "if [ \"$n\" -le " +
                       std::to_string(busy_runs) +
                       " ]; then\n"
                       "  echo 'Another app is currently holding the xtables lock.' >&2; exit 4\n"
                       "fi\n";
    script_ = std::make_unique<ScriptOnPath>(&body);
  }
  std::string record() const { return dir_.path() + "/record"; }
  std::vector<std::string> runs() const {
    std::vector<std::string> lines;
    std::string text = std::filesystem::exists(record()) ? read_file(record()) : "";
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
      lines.push_back(text.substr(at, end - at));
    return lines;
  }

 private:
  TempDir dir_;
  std::unique_ptr<ScriptOnPath> script_;
};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST_F(SpawnAndWait, ResourceProblemRunsTheSameCommandAgainAndSaysSo) {
  settings.debug_to_stderr = 1;
  struct Case {
    int quiet;
    int busy_runs;
  };
  for (const Case& c : {Case{0, 1}, Case{0, 3}, Case{1, 2}}) {
    BusyIptables iptables(c.busy_runs);
    testing::internal::CaptureStderr();
    auto start = std::chrono::steady_clock::now();
    int result = run_rule(c.quiet, "-t mangle -A QEL -m mac --mac-source %s -j MARK --set-mark 0x0",
                          "02:00:00:00:00:01");
    double took = seconds_since(start);
    std::string log = testing::internal::GetCapturedStderr();
    SCOPED_TRACE("quiet " + std::to_string(c.quiet) + ", busy " + std::to_string(c.busy_runs));
    EXPECT_EQ(result, 0);
    const std::string rule =
        "-t mangle -A QEL -m mac --mac-source 02:00:00:00:00:01 -j MARK --set-mark 0x0";
    EXPECT_EQ(iptables.runs(), std::vector<std::string>(c.busy_runs + 1, rule));
    // The log names the very command each time; nothing was added to it.
    std::string expected;
    const int pauses[] = {50, 100, 200};
    for (int i = 0; i <= c.busy_runs; ++i) {
      if (!c.quiet) expected += "Executing command iptables " + rule + "\n";
      if (!c.quiet && i < c.busy_runs)
        expected += "Another app is currently holding the xtables lock.\n";
      if (i < c.busy_runs)
        expected += "Command iptables " + rule + " gave status 4 (resource problem), try " +
                    std::to_string(i + 2) + " of 7 in " + std::to_string(pauses[i]) + " ms\n";
    }
    EXPECT_EQ(log, expected);
    EXPECT_LT(took, 1.0);
  }
}

TEST_F(SpawnAndWait, ResourceProblemThatLastsIsGivenUpWithinThreeSeconds) {
  settings.debug_to_stderr = 1;
  BusyIptables iptables(1000);
  testing::internal::CaptureStderr();
  auto start = std::chrono::steady_clock::now();
  int result = spawn_and_wait("iptables -t filter -D FORWARD -j QEL", 1);
  double took = seconds_since(start);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(result, 4);
  EXPECT_EQ(iptables.runs().size(), 7u);
  EXPECT_GE(took, 2.5);
  EXPECT_LT(took, 3.5);
  EXPECT_NE(log.find("try 7 of 7 in 1000 ms\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Giving up on iptables -t filter -D FORWARD -j QEL: status 4 after 7 tries\n"),
            std::string::npos)
      << log;
}

// The daemon's handlers record a signal and return; a pause they interrupt still runs out whole.
TEST_F(SpawnAndWait, SignalsDuringThePauseNeitherShortenNorBreakIt) {
  struct sigaction action = {};
  action.sa_handler = [](int) {};
  action.sa_flags = SA_RESTART;
  sigaction(SIGALRM, &action, nullptr);
  struct itimerval every_5ms = {{0, 5000}, {0, 5000}};
  setitimer(ITIMER_REAL, &every_5ms, nullptr);
  BusyIptables iptables(3);  // pauses of 50, 100 and 200 ms
  auto start = std::chrono::steady_clock::now();
  int result = spawn_and_wait("iptables -t nat -F QEL_NAT", 0);
  double took = seconds_since(start);
  struct itimerval off = {};
  setitimer(ITIMER_REAL, &off, nullptr);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(iptables.runs().size(), 4u);
  EXPECT_GE(took, 0.35);
}

TEST_F(SpawnAndWait, ChildEndedBySignalIsAFailureAndSaysSo) {
  // What the program meant to do may be half done; it must never pass for done.
  settings.debug_to_stderr = 1;
  std::string body = "kill -KILL $$\n";
  ScriptOnPath killed(&body);
  std::string output;
  testing::internal::CaptureStderr();
  EXPECT_EQ(spawn_and_wait("iptables -t filter -F QEL", 0), 1);
  EXPECT_EQ(spawn_and_wait("iptables -t filter -N QEL", 1), 1);
  EXPECT_EQ(capture_output("iptables -t filter -S", &output), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Executing command iptables -t filter -F QEL\n"
            "Command \"iptables -t filter -F QEL\" ended by signal 9\n"
            "Command \"iptables -t filter -N QEL\" ended by signal 9\n"
            "Command \"iptables -t filter -S\" ended by signal 9\n");
}

// Where the process's own descriptor `fd` leads, or "" when it is closed.
std::string own_descriptor(int fd) {
  std::error_code error;
  std::string target =
      std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error).string();
  return error ? "" : target;
}

// A child that finds a standard descriptor closed opens its next file as that number (as
// iptables-nft does with its netlink socket) and writes its error text into it.
TEST_F(SpawnAndWait, ChildHasEveryStandardDescriptorOpenAndQuietMeansTheNullDevice) {
  TempDir out;
  std::string record = out.path() + "/fds";
  // The shell's descriptors, as the program was given them; a closed one prints no line.
  std::string body =
      "fds=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
      "printf '%s\\n' \"$fds\" > '" +
      record + "'\n";
  ScriptOnPath iptables(&body);
  enum class How { loud, quiet, capture, input };
  struct Case {
    const char* name;
    How how;
    bool daemon_closed_all;  // the daemon's own 0, 1 and 2 are closed during the run
    // What 0, 1 and 2 lead to: "null", "own" (the daemon's own), or a target's beginning.
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"loud", How::loud, false, {"null", "own", "own"}},
      {"quiet", How::quiet, false, {"null", "own", "null"}},
      {"capture", How::capture, false, {"null", "pipe:", "null"}},
      {"input", How::input, false, {"/memfd:qeld-input", "own", "null"}},
      {"loud, daemon closed", How::loud, true, {"null", "null", "null"}},
      {"quiet, daemon closed", How::quiet, true, {"null", "null", "null"}},
      {"capture, daemon closed", How::capture, true, {"null", "pipe:", "null"}},
      {"input, daemon closed", How::input, true, {"/memfd:qeld-input", "null", "null"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(record);
    std::string own[3];
    int saved[3] = {-1, -1, -1};
    for (int fd = 0; fd < 3; ++fd) {
      own[fd] = own_descriptor(fd);
      if (c.daemon_closed_all && !own[fd].empty()) {
        saved[fd] = fcntl(fd, F_DUPFD_CLOEXEC, 10);
        close(fd);
      }
    }
    std::string output;
    int status = c.how == How::capture ? capture_output("iptables -S", &output)
                 : c.how == How::input ? run_with_input("iptables -n", "*filter\nCOMMIT\n")
                                       : spawn_and_wait("iptables -S", c.how == How::quiet);
    for (int fd = 0; fd < 3; ++fd)
      if (saved[fd] >= 0) {
        dup2(saved[fd], fd);
        close(saved[fd]);
      }
    ASSERT_EQ(status, 0);
    std::vector<std::string> got;
    std::string text = read_file(record);
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
      got.push_back(text.substr(at, end - at));
    ASSERT_EQ(got.size(), 3u) << text;
    for (int fd = 0; fd < 3; ++fd) {
      std::string want = c.expected[fd] == "null"  ? "/dev/null"
                         : c.expected[fd] == "own" ? own[fd]
                                                   : c.expected[fd];
      if (want.empty()) want = "/dev/null";  // the test runner gave none: the child gets one
      EXPECT_EQ(got[fd].rfind(want, 0), 0u) << "descriptor " << fd << ": " << got[fd];
    }
  }
}

TEST_F(SpawnAndWait, QuietDiscardsTheProgramsErrorOutput) {
  std::string body = "echo \"refused: $*\" >&2\nexit 2\n";
  ScriptOnPath noisy(&body);
  testing::internal::CaptureStderr();
  EXPECT_EQ(spawn_and_wait("iptables -X QEL", 0), 2);
  EXPECT_EQ(spawn_and_wait("iptables -N QEL", 1), 2);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "refused: -X QEL\n");
}

TEST_F(SpawnAndWait, DebugModeShowsExecutingLinesOfLoudCommandsOnly) {
  settings.debug_to_stderr = 1;
  RecordingIptables iptables;
  testing::internal::CaptureStderr();
  run_rule(0, "-t filter -F QEL");
  run_rule(1, "-t filter -N QEL");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Executing command iptables -t filter -F QEL\n");
  EXPECT_EQ(iptables.runs().size(), 2u);
}

TEST_F(SpawnAndWait, ChildStartsWithDefaultSignalsAndEmptyMask) {
  // A shell would tidy its own signal state; grep reports what it was given.
  TempDir bin;
  std::filesystem::create_symlink("/bin/grep", bin.path() + "/iptables");
  std::string old_path = getenv("PATH");
  setenv("PATH", bin.path().c_str(), 1);
  // What a daemon does to itself: ignore job-control and pipe signals, block some others.
  for (int sig : {SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU}) signal(sig, SIG_IGN);
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  sigaddset(&blocked, SIGALRM);
  sigprocmask(SIG_BLOCK, &blocked, nullptr);

  testing::internal::CaptureStdout();
  int result = spawn_and_wait("iptables -E ^Sig(Blk|Ign): /proc/self/status", 0);
  std::string text = testing::internal::GetCapturedStdout();
  setenv("PATH", old_path.c_str(), 1);
  ASSERT_EQ(result, 0);
  EXPECT_NE(text.find("SigBlk:\t0000000000000000\n"), std::string::npos) << text;
  size_t at = text.find("SigIgn:\t");
  ASSERT_NE(at, std::string::npos) << text;
  unsigned long long ignored = std::stoull(text.substr(at + 8, 16), nullptr, 16);
  for (int sig : {SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU})
    EXPECT_EQ(ignored & (1ULL << (sig - 1)), 0u) << "signal " << sig << " still ignored";
}

TEST_F(SpawnAndWait, ProgramThatCannotStartReportsErrorExecutingAndOne) {
  settings.debug_to_stderr = 1;
  struct Case {
    const char* name;
    bool present;  // an iptables that may not be run, or none at all
    const char* why;
  };
  const Case cases[] = {
      {"missing", false, "No such file or directory"},
      {"not executable", true, "Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = "exit 0\n";
    ScriptOnPath script(c.present ? &body : nullptr);
    if (c.present) {
      std::filesystem::permissions(script.dir() + "/iptables", std::filesystem::perms::owner_read);
      // Keep a real iptables from being found further down the path.
      setenv("PATH", script.dir().c_str(), 1);
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(run_rule(0, "-t filter -F QEL"), 1);
    // In debug mode a quiet command's lines are lost.
    EXPECT_EQ(run_rule(1, "-t filter -N QEL"), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string("Executing command iptables -t filter -F QEL\n"
                          "Error executing iptables -t filter -F QEL: ") +
                  c.why + "\n");
  }
}

TEST_F(RunRule, RefusesTextsBeyondTheLimitWhole) {
  settings.debug_to_stderr = 1;
  RecordingIptables iptables;
  // "iptables " takes 9 of the 511 characters a command text may hold.
  struct Case {
    size_t rule_length;
    int runs;
  };
  const Case cases[] = {{502, 1}, {503, 0}, {511, 0}, {512, 0}, {2000, 0}};
  for (const Case& c : cases) {
    std::string rule = "-N " + std::string(c.rule_length - 3, 'x');
    size_t before = iptables.runs().size();
    testing::internal::CaptureStderr();
    int result = run_rule(0, "%s", rule.c_str());
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(iptables.runs().size() - before, static_cast<size_t>(c.runs)) << c.rule_length;
    if (c.runs) {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(iptables.runs().back(), "loud " + rule);
    } else {
      EXPECT_EQ(result, -1) << c.rule_length;
      EXPECT_NE(log.find("too long"), std::string::npos) << log;
      EXPECT_NE(log.find("-N xxxx"), std::string::npos) << log;
      EXPECT_EQ(log.find("Executing"), std::string::npos) << log;
    }
  }
  std::string command = "iptables -N " + std::string(500, 'y');
  EXPECT_EQ(spawn_and_wait(command.c_str(), 0), -1);
  EXPECT_EQ(iptables.runs().size(), 1u);
}

TEST_F(SpawnAndWait, CallableFromSeveralThreads) {
  TempDir out;
  std::string record = out.path() + "/record";
  std::string body =
      "echo \"$*\" >> '" + record + "'\n";  // one append per run, so runs do not interleave
  ScriptOnPath iptables(&body);
  constexpr int threads = 4, calls = 8;
  std::vector<int> failures(threads, 0);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([t, &failures] {
      for (int i = 0; i < calls; ++i)
        if (run_rule(0, "-t filter -A QEL -s 10.0.%d.%d -j ACCEPT", t, i) != 0) ++failures[t];
    });
  for (std::thread& w : workers) w.join();
  EXPECT_EQ(failures, std::vector<int>(threads, 0));
  std::string text = read_file(record);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), threads * calls);
  EXPECT_NE(text.find("-t filter -A QEL -s 10.0.3.7 -j ACCEPT\n"), std::string::npos);
}

}  // namespace

namespace {

// A stand-in for both programs whose runs each wait until the test lets them go: a run records
// its words, then blocks on its own gate (a FIFO named by its serial number) unless released.
class GatedIptables {
 public:
  GatedIptables() {
    std::string body = "n=$(cat '" + dir_.path() + "/serial' 2>/dev/null || echo 0)\n" +
                       "echo $((n + 1)) > '" + dir_.path() + "/serial'\n" +
                       "echo \"${0##*/} $*\" >> '" + dir_.path() + "/record'\n" +
                       "read status < '" + dir_.path() + "/gate-'\"${0##*/}\"\n" +
                       "exit \"$status\"\n";
    for (const char* name : {"iptables", "ip6tables"}) {
      std::string bin = dir_.write(name, "#!/bin/sh\n" + body);
      std::filesystem::permissions(bin, std::filesystem::perms::owner_all);
    }
    mkfifo((dir_.path() + "/gate-iptables").c_str(), 0600);
    mkfifo((dir_.path() + "/gate-ip6tables").c_str(), 0600);
    const char* old = getenv("PATH");
    old_path_ = old ? old : "";
    setenv("PATH", (dir_.path() + ":" + old_path_).c_str(), 1);
  }
  ~GatedIptables() {
    // Whatever a failed case left running ends with the status 0.
    if (queued_commands_idle()) {
      setenv("PATH", old_path_.c_str(), 1);
      return;
    }
    std::thread opener([this] {
      for (int i = 0; i < 3; ++i) {
        release(0, Family::ipv4);
        release(0, Family::ipv6);
      }
    });
    finish_queued_commands();
    opener.join();
    run_queued_commands(std::chrono::steady_clock::now());
    setenv("PATH", old_path_.c_str(), 1);
  }
  // Lets the one waiting run end with `status`, once a run waits at the gate (for 2 s at most).
  void release(int status, Family family = Family::ipv4) {
    std::string gate = dir_.path() + "/gate-" + rule_program(family);
    int fd = -1;
    for (int i = 0; i < 100 && fd < 0; ++i) {
      fd = open(gate.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd < 0) usleep(10000);
    }
    if (fd < 0) return;
    std::string line = std::to_string(status) + "\n";
    ssize_t ignored = write(fd, line.data(), line.size());
    (void)ignored;
    close(fd);
  }
  std::vector<std::string> runs() const {
    std::vector<std::string> lines;
    std::string path = dir_.path() + "/record";
    std::string text = std::filesystem::exists(path) ? read_file(path) : "";
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
      lines.push_back(text.substr(at, end - at));
    return lines;
  }

 private:
  TempDir dir_;
  std::string old_path_;
};

// Steps the queue until `job` has ended (each run released with `status`); the ids that ended.
std::vector<JobId> run_until_ended(GatedIptables& gate, JobId job, int status = 0,
                                   Family family = Family::ipv4) {
  std::vector<JobId> ended;
  for (int turn = 0; turn < 5 && std::find(ended.begin(), ended.end(), job) == ended.end();
       ++turn) {
    int fd = queued_command_fd(family);
    if (fd < 0) break;  // nothing of the family runs: a retry waits for the loop's timer
    gate.release(status, family);
    pollfd end{fd, POLLIN, 0};
    poll(&end, 1, 2000);
    std::vector<JobId> now = run_queued_commands(std::chrono::steady_clock::now());
    ended.insert(ended.end(), now.begin(), now.end());
  }
  return ended;
}

class QueuedCommands : public FreshSettings {};

}  // namespace

TEST_F(QueuedCommands, RunWithoutTheCallerWaitingInOrderPerFamilyAndBothFamiliesAtOnce) {
  GatedIptables gate;
  JobId a = queue_rule(Family::ipv4, "-t mangle -A QEL -j A");
  JobId b = queue_rule(Family::ipv4, "-t mangle -A QEL -j B");
  JobId c = queue_rule(Family::ipv6, "-t mangle -A QEL -j C");
  ASSERT_TRUE(a && b && c);
  EXPECT_FALSE(queued_commands_idle());
  // Nothing has ended: the first of each family is held at its gate, the second IPv4 one waits.
  EXPECT_TRUE(run_queued_commands(std::chrono::steady_clock::now()).empty());
  EXPECT_GE(queued_command_fd(Family::ipv4), 0);
  EXPECT_GE(queued_command_fd(Family::ipv6), 0);
  std::vector<JobId> ended = run_until_ended(gate, b);
  if (std::find(ended.begin(), ended.end(), c) == ended.end()) {
    std::vector<JobId> rest = run_until_ended(gate, c, 0, Family::ipv6);
    ended.insert(ended.end(), rest.begin(), rest.end());
  }
  EXPECT_LT(std::find(ended.begin(), ended.end(), a), std::find(ended.begin(), ended.end(), b));
  EXPECT_TRUE(queued_commands_idle());
  std::vector<std::string> runs = gate.runs();
  std::vector<std::string> ipv4;
  for (const std::string& run : runs)
    if (run.rfind("iptables ", 0) == 0) ipv4.push_back(run);
  EXPECT_EQ(ipv4, (std::vector<std::string>{"iptables -t mangle -A QEL -j A",
                                             "iptables -t mangle -A QEL -j B"}));
  EXPECT_NE(std::find(runs.begin(), runs.end(), "ip6tables -t mangle -A QEL -j C"), runs.end());
}

TEST_F(QueuedCommands, ACommandRunAtOnceComesAfterEveryQueuedOne) {
  GatedIptables gate;
  JobId queued = queue_rule(Family::ipv4, "-t mangle -A QEL -j FIRST");
  std::thread opener([&] {
    gate.release(0);  // the queued run
    // The one run at once, once it has started: the queued run may still hold the gate open.
    for (int i = 0; i < 200 && gate.runs().size() < 2; ++i) usleep(10000);
    gate.release(0);
  });
  EXPECT_EQ(spawn_and_wait("iptables -t mangle -D QEL -j FIRST", 0), 0);
  opener.join();
  EXPECT_EQ(gate.runs(), (std::vector<std::string>{"iptables -t mangle -A QEL -j FIRST",
                                                    "iptables -t mangle -D QEL -j FIRST"}));
  EXPECT_EQ(run_queued_commands(std::chrono::steady_clock::now()), std::vector<JobId>{queued})
      << "a command that ended while another waited is still reported";
}

TEST_F(QueuedCommands, StatusOfEachEndAsARunAtOnceGivesIt) {
  settings.debug_to_stderr = 1;
  GatedIptables gate;
  struct Case {
    const char* what;
    int released;
    int status;
    const char* log;
  } cases[] = {
      {"works", 0, 0, ""},
      {"fails", 1, 1, ""},
      {"killed", 137, 1, "ended by signal 9"},
  };
  for (const Case& c : cases) {
    int got = -5;
    // The script exits with what it reads; 137 asks the shell for a kill instead.
    std::string rule = std::string("-t filter -A QEL -j ") + c.what;
    testing::internal::CaptureStderr();
    JobId job;
    if (c.released == 137) {
      job = queue_rule(Family::ipv4, rule, [&](int status) { got = status; });
      // The run holds at its gate: end it as a crash would.
      std::vector<std::string> before = gate.runs();
      for (int i = 0; i < 200 && gate.runs().size() == before.size(); ++i) usleep(10000);
      int fd = queued_command_fd(Family::ipv4);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0), 0);
      for (int i = 0; i < 200 && got == -5; ++i) {
        pollfd ended{fd, POLLIN, 0};
        poll(&ended, 1, 10);
        run_queued_commands(std::chrono::steady_clock::now());
      }
    } else {
      job = queue_rule(Family::ipv4, rule, [&](int status) { got = status; });
      run_until_ended(gate, job, c.released);
    }
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, c.status) << c.what;
    EXPECT_NE(log.find(std::string("Executing command iptables ") + rule), std::string::npos)
        << c.what;
    if (*c.log) {
      EXPECT_NE(log.find(c.log), std::string::npos) << c.what << ": " << log;
    }
  }
}

TEST_F(QueuedCommands, ResourceProblemIsRetriedOnTheLoopsTimerNotInASleep) {
  settings.debug_to_stderr = 1;
  GatedIptables gate;
  int got = -5;
  testing::internal::CaptureStderr();
  JobId job = queue_rule(Family::ipv4, "-t mangle -A QEL -j BUSY", [&](int s) { got = s; });
  std::vector<JobId> ended = run_until_ended(gate, job, 4);  // only the first try: then it waits
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(ended.empty());
  EXPECT_EQ(got, -5);
  EXPECT_EQ(queued_command_fd(Family::ipv4), -1) << "nothing runs during the pause";
  int wait = queued_commands_timeout(std::chrono::steady_clock::now());
  EXPECT_GE(wait, 0);
  EXPECT_LE(wait, 50);
  EXPECT_NE(log.find("gave status 4 (resource problem), try 2 of 7 in 50 ms"), std::string::npos)
      << log;
  // The loop's clock reaching the retry starts it; it works this time.
  EXPECT_TRUE(run_queued_commands(std::chrono::steady_clock::now() + std::chrono::seconds(1))
                  .empty());
  EXPECT_GE(queued_command_fd(Family::ipv4), 0);
  EXPECT_EQ(run_until_ended(gate, job, 0), std::vector<JobId>{job});
  EXPECT_EQ(got, 0);
  EXPECT_EQ(gate.runs().size(), 2u);
}

TEST_F(QueuedCommands, AFailedBatchRunsItsRulesInItsPlaceBeforeWhatCameAfter) {
  settings.debug_to_stderr = 1;
  RecordingIptables iptables(0, 2);  // every restore fails with 2
  testing::internal::CaptureStderr();
  JobId batch = queue_batch(Family::ipv4, "iptables-restore --noflush",
                            "*mangle\n-A QEL -j ONE\n-A QEL -j TWO\nCOMMIT\n",
                            {"-t mangle -A QEL -j ONE", "-t mangle -A QEL -j TWO"});
  JobId after = queue_rule(Family::ipv4, "-t mangle -A QEL -j AFTER");
  finish_queued_commands();
  std::string log = testing::internal::GetCapturedStderr();
  std::vector<std::string> runs = iptables.runs();
  ASSERT_GE(runs.size(), 4u);
  EXPECT_EQ(runs[0].rfind("restore --noflush", 0), 0u) << runs[0];
  std::vector<std::string> singles(runs.end() - 3, runs.end());
  EXPECT_EQ(singles, (std::vector<std::string>{"loud -t mangle -A QEL -j ONE",
                                                "loud -t mangle -A QEL -j TWO",
                                                "loud -t mangle -A QEL -j AFTER"}));
  EXPECT_NE(log.find("iptables-restore --noflush gave status 2 for 2 mark rules: one at a time"),
            std::string::npos)
      << log;
  EXPECT_EQ(run_queued_commands(std::chrono::steady_clock::now()),
            (std::vector<JobId>{batch, after}))
      << "the batch ends once, with its last rule";
}

// The in-process stand-in on the runner's seam: what the lanes start, in which order, and what
// each end gives, without a process.
namespace {

// Steps the loop's side once: whatever has ended moves on.
std::vector<JobId> step_queue() {
  return run_queued_commands(std::chrono::steady_clock::now());
}

bool readable(int fd) {
  pollfd end{fd, POLLIN, 0};
  return fd >= 0 && poll(&end, 1, 0) == 1;
}

}  // namespace

TEST_F(QueuedCommands, EachFamilyStartsItsNextOnlyOnceTheOneBeforeHasEnded) {
  RecordingIptables iptables(3);
  iptables.hold();
  std::vector<int> statuses;
  auto note = [&](int status) { statuses.push_back(status); };
  JobId a = queue_rule(Family::ipv4, "-t mangle -A QEL -j A", note);
  JobId b = queue_rule(Family::ipv4, "-t mangle -A QEL -j B", note);
  JobId c = queue_rule(Family::ipv6, "-t mangle -A QEL -j C", note);
  // The first of each family has started; B waits for A, though C of the other family runs.
  EXPECT_EQ(iptables.runs(), (std::vector<std::string>{"loud -t mangle -A QEL -j A",
                                                       "loud v6 -t mangle -A QEL -j C"}));
  EXPECT_FALSE(readable(queued_command_fd(Family::ipv4)));
  EXPECT_TRUE(step_queue().empty());

  iptables.release(Family::ipv4);
  EXPECT_TRUE(readable(queued_command_fd(Family::ipv4)));
  EXPECT_EQ(step_queue(), std::vector<JobId>{a});
  EXPECT_EQ(iptables.runs().back(), "loud -t mangle -A QEL -j B");
  EXPECT_FALSE(queued_command_ended(Family::ipv4, b));

  iptables.release(Family::ipv6);
  iptables.release(Family::ipv4);
  EXPECT_EQ(step_queue(), (std::vector<JobId>{b, c}));
  EXPECT_EQ(statuses, (std::vector<int>{3, 3, 3})) << "each end gives the stand-in's status";
  EXPECT_TRUE(queued_commands_idle());
  EXPECT_EQ(queued_command_fd(Family::ipv4), -1);
}

TEST_F(QueuedCommands, ABatchThatFailsRunsItsOwnRulesInItsPlaceWithTheirOwnQuietness) {
  settings.debug_to_stderr = 1;
  const std::string input = "*filter\n-A QEL -j ONE\n-N QEL_TWO\nCOMMIT\n";
  const std::vector<BatchRule> rules = {{"-t filter -A QEL -j ONE", 0},
                                        {"-t filter -N QEL_TWO", 1}};
  const std::vector<std::string> restore = {"restore v6 --noflush", "| *filter", "| -A QEL -j ONE",
                                            "| -N QEL_TWO", "| COMMIT"};
  struct Case {
    int restore_status;
    std::vector<std::string> singles;  // what runs between the batch and the rule after it
    const char* warning;
  };
  const Case cases[] = {
      {0, {}, nullptr},
      {1,
       {"loud v6 -t filter -A QEL -j ONE", "quiet v6 -t filter -N QEL_TWO"},
       "ip6tables-restore --noflush gave status 1 for 2 rules of the layout: one at a time\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("restore status " + std::to_string(c.restore_status));
    RecordingIptables iptables(0, c.restore_status);
    testing::internal::CaptureStderr();
    JobId batch = queue_rules(Family::ipv6, restore_command(Family::ipv6), input, rules,
                              "rules of the layout", false);
    JobId other = queue_rule(Family::ipv4, "-t filter -A QEL -j OTHER");
    JobId after = queue_rule(Family::ipv6, "-t filter -A QEL -j AFTER");
    settle_queued_commands();
    std::string log = testing::internal::GetCapturedStderr();
    std::vector<std::string> expected = restore;
    expected.push_back("loud -t filter -A QEL -j OTHER");  // the other family's lane, at once
    expected.insert(expected.end(), c.singles.begin(), c.singles.end());
    expected.push_back("loud v6 -t filter -A QEL -j AFTER");
    EXPECT_EQ(iptables.runs(), expected);
    EXPECT_EQ(log.find("Executing command ip6tables -t filter -N"), std::string::npos)
        << "a quiet single's lines stay off standard error: " << log;
    if (c.warning) {
      EXPECT_NE(log.find(c.warning), std::string::npos) << log;
      EXPECT_NE(log.find("Executing command ip6tables -t filter -A QEL -j ONE\n"),
                std::string::npos)
          << "a single is announced when it starts: " << log;
    }
    std::vector<JobId> ended = step_queue();
    EXPECT_EQ(ended.size(), 3u);
    for (JobId job : {batch, other, after})
      EXPECT_EQ(std::count(ended.begin(), ended.end(), job), 1) << "each job ends once";
  }
}

// However a command is handed over, at once, queued, or at once under a QueueCommands, the
// same runs come of it, in the same order and with the same lines, a failed batch's runs too.
TEST_F(QueuedCommands, RunAtOnceAndQueuedGiveTheSameRunsAndLines) {
  settings.debug_to_stderr = 1;
  const std::string input = "*mangle\n-A QEL -j MARK --set-mark 0x1\nCOMMIT\n";
  const std::string restore = restore_command(Family::ipv4);
  const std::vector<BatchRule> rules = {{"-t mangle -A QEL -j MARK --set-mark 0x1", 0},
                                        {"-t mangle -A QEL -j MARK --set-mark 0x2", 1}};
  const char* what = "rules of the layout";
  enum How { at_once, queued, in_queue_scope };
  for (int restore_status : {0, 2}) {
    SCOPED_TRACE("restore status " + std::to_string(restore_status));
    std::vector<std::string> runs[3], logs[3];
    for (How how : {at_once, queued, in_queue_scope}) {
      RecordingIptables iptables(0, restore_status);
      testing::internal::CaptureStderr();
      if (how == queued) {
        queue_rule(Family::ipv4, "-t filter -N QEL");
        queue_rule(Family::ipv6, "-t filter -N QEL");
        queue_with_input(Family::ipv4, restore, input);
        queue_rules(Family::ipv4, restore, input, rules, what, true);
        queue_rule(Family::ipv4, "-t filter -A FORWARD -j QEL");
      } else {
        std::unique_ptr<QueueCommands> scope;
        if (how == in_queue_scope) scope = std::make_unique<QueueCommands>();
        run_rule(0, "-t filter -N %s", "QEL");
        run_family_rule(Family::ipv6, 0, "-t filter -N %s", "QEL");
        run_with_input(restore.c_str(), input);  // at once even in the scope, after the rest
        run_rules(Family::ipv4, restore, input, rules, what);
        run_rule(0, "-t filter -A FORWARD -j %s", "QEL");
      }
      settle_queued_commands();
      logs[how] = {testing::internal::GetCapturedStderr()};
      runs[how] = iptables.runs();
    }
    EXPECT_EQ(runs[queued], runs[at_once]);
    EXPECT_EQ(runs[in_queue_scope], runs[at_once]);
    // A queued command is announced when it is queued: after a failed batch, the singles'
    // lines then come after those of what was queued behind it.
    if (restore_status == 0) {
      EXPECT_EQ(logs[queued], logs[at_once]);
      EXPECT_EQ(logs[in_queue_scope], logs[at_once]);
    }
    size_t singles = restore_status ? 2 : 0;
    EXPECT_EQ(runs[at_once].size(), 3 + 2 * 4 + singles) << "three rules, two restores, singles";
  }
}
