#include "firewall/runner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "daemon/settings.h"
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

TEST_F(RunRule, ReturnsTheExitStatus) {
  RecordingIptables refusing(4);
  EXPECT_EQ(run_rule(0, "-t filter -X QEL"), 4);
  EXPECT_EQ(run_rule(1, "-t filter -X QEL"), 4);
}

TEST_F(SpawnAndWait, ChildKilledBySignalGivesZero) {
  std::string body = "kill -KILL $$\n";
  ScriptOnPath killed(&body);
  EXPECT_EQ(spawn_and_wait("iptables -L", 0), 0);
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

TEST_F(SpawnAndWait, MissingProgramReportsErrorExecutingAndOne) {
  settings.debug_to_stderr = 1;
  ScriptOnPath empty(nullptr);
  testing::internal::CaptureStderr();
  EXPECT_EQ(run_rule(0, "-t filter -F QEL"), 1);
  EXPECT_EQ(run_rule(1, "-t filter -N QEL"), 1);  // in debug mode a quiet command's lines are lost
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Executing command iptables -t filter -F QEL\n"
            "Error executing iptables -t filter -F QEL: No such file or directory\n");
}

TEST_F(SpawnAndWait, NonExecutableProgramReportsErrorExecutingAndOne) {
  settings.debug_to_stderr = 1;
  std::string body = "exit 0\n";
  ScriptOnPath script(&body);
  std::filesystem::permissions(script.dir() + "/iptables", std::filesystem::perms::owner_read);
  // Keep a real iptables from being found further down the path.
  setenv("PATH", script.dir().c_str(), 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(spawn_and_wait("iptables -L", 0), 1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "Error executing iptables -L: Permission denied\n"),
            std::string::npos);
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
