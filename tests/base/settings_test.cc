// SPDX-License-Identifier: GPL-2.0-or-later
#include "base/settings.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "support/socket_pair.h"
#include "support/test_support.h"

namespace {

// Written out here rather than taken from usage_text, so that a change to either shows.
const std::string expected_usage =
    "\nUsage:\n"
    "   qeld [-D -F -t] [-v <level>] [-f port] -p <port> -j <js file> \n"
    "   [-r] <fw reset interval> -i <internal interface> -e <external interface>\n"
    "\n"
    "   -D\tdebug mode - logs to stderr\n"
    "   -F\truns in foreground\n"
    "   -t\tuse thread\n"
    "\n";

// An argument vector that getopt may permute, with "qeld" in front.
struct Argv {
  std::vector<std::string> words;
  std::vector<char*> pointers;
  explicit Argv(const std::vector<std::string>& args) : words{"qeld"} {
    words.insert(words.end(), args.begin(), args.end());
    for (auto& w : words) pointers.push_back(&w[0]);
    pointers.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(words.size()); }
  char** argv() { return pointers.data(); }
};

ParseResult parse(const std::vector<std::string>& args, Settings& out,
                  std::string* error = nullptr) {
  Argv a(args);
  return parse_command_line(a.argc(), a.argv(), out, error);
}

#define REQUIRED "-j", "/etc/qel.json", "-i", "lan0", "-e", "wan0"

// `args` after the required options, so that a last -i and a bare -v work; getopt's
// diagnostics are dropped.
ParseResult parse_after_required(const std::vector<std::string>& args, Settings& out) {
  std::vector<std::string> all{REQUIRED};
  all.insert(all.end(), args.begin(), args.end());
  testing::internal::CaptureStderr();
  ParseResult r = parse(all, out);
  testing::internal::GetCapturedStderr();
  return r;
}

struct BinaryRun {
  int status = -1;
  std::vector<std::string> stderr_writes;  // one entry per write the program made
  std::string stdout_text;
};

// Runs the daemon binary with `args`. Its standard error is a sequenced-packet socket, so
// every write it makes arrives as one record and the number of writes can be seen.
// With `sandboxed` the program gets a network and a /run of its own first, so that even a
// daemon that wrongly went on starting could touch neither the host's firewall nor its pid file.
BinaryRun run_binary(const std::vector<std::string>& args, bool sandboxed = false) {
  BinaryRun run;
  SocketPair err(SOCK_SEQPACKET);  // close-on-exec: the program keeps only its own stderr
  int out[2];
  if (!err.connected() || pipe(out) != 0) return run;
  pid_t pid = fork();
  if (pid == 0) {
    if (sandboxed && (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0 ||
                      mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                      mount("none", "/run", "tmpfs", 0, nullptr) != 0 ||
                      mount("none", "/var/run", "tmpfs", 0, nullptr) != 0))
      _exit(126);
    dup2(err.peer, STDERR_FILENO);
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    std::vector<char*> argv{const_cast<char*>(QELD_BINARY)};
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(QELD_BINARY, argv.data());
    _exit(127);
  }
  err.peer.reset();
  close(out[1]);
  char buf[4096];
  for (ssize_t n; (n = recv(err.ours, buf, sizeof buf, 0)) > 0;)
    run.stderr_writes.emplace_back(buf, n);
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) run.stdout_text.append(buf, n);
  close(out[0]);
  int status;
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status))
    run.status = WEXITSTATUS(status);
  return run;
}

}  // namespace

TEST(Usage, TextIsTheFull228Bytes) {
  ASSERT_EQ(usage_length, 228);
  EXPECT_EQ(std::string(usage_text, usage_length), expected_usage);
}

TEST(Usage, PrintUsageWritesTheTextAndExitsWithZero) {
  EXPECT_EXIT(print_usage(), testing::ExitedWithCode(0), testing::Eq(expected_usage));
}

TEST(Usage, BinaryPrintsItInOneWriteAndExitsWithZero) {
  // No arguments, a missing -e, and -h before a required option that then is never read.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {},
           {"-j", "/etc/qel.json", "-i", "lan0"},
           {"-j", "/etc/qel.json", "-h", "-i", "lan0", "-e", "wan0"}}) {
    BinaryRun run = run_binary(args);
    SCOPED_TRACE(testing::PrintToString(args));
    EXPECT_EQ(run.status, 0);
    ASSERT_EQ(run.stderr_writes.size(), 1u);
    EXPECT_EQ(run.stderr_writes[0], expected_usage);
    EXPECT_EQ(run.stdout_text, "");
  }
}

TEST(Usage, HelpStopsTheParserWhereItStands) {
  Settings s;
  EXPECT_EQ(parse({"-D", "-p", "99", "-j", "/a", "-h", "-v", "7", "-i", "lan0", "-e", "wan0"}, s),
            ParseResult::usage);
  EXPECT_EQ(s.debug_to_stderr, 1);
  EXPECT_EQ(s.portal_port, 99);
  EXPECT_EQ(s.profile_path, "/a");
  EXPECT_EQ(s.verbosity, 0) << "an option after -h was read";
  EXPECT_FALSE(s.internal_if);
  EXPECT_FALSE(s.external_if);
}

TEST(Usage, EachMissingRequiredOptionGivesUsage) {
  Settings s;
  EXPECT_EQ(parse({}, s), ParseResult::usage);
  EXPECT_EQ(parse({"-i", "lan0", "-e", "wan0"}, s), ParseResult::usage);
  EXPECT_EQ(parse({"-j", "/a", "-e", "wan0"}, s), ParseResult::usage);
  EXPECT_EQ(parse({"-j", "/a", "-i", "lan0"}, s), ParseResult::usage);
  // Words that are not options are never taken for the required values.
  EXPECT_EQ(parse({"/a", "lan0", "wan0"}, s), ParseResult::usage);
  // A bad port is not what a user without -e needs to hear first.
  EXPECT_EQ(parse({"-p", "0", "-j", "/a", "-i", "lan0"}, s), ParseResult::usage);
}

TEST(CommandLine, DefaultsWithOnlyTheRequiredOptions) {
  Settings s;
  s.verbosity = 5;  // leftovers of an earlier parse must not survive
  ASSERT_EQ(parse({REQUIRED}, s), ParseResult::ok);
  EXPECT_EQ(s.portal_port, 2480);
  EXPECT_EQ(s.reset_ticks, -1);
  EXPECT_EQ(s.verbosity, 0);
  EXPECT_EQ(s.profile_path, "/etc/qel.json");
  EXPECT_EQ(s.internal_if, "lan0");
  EXPECT_EQ(s.external_if, "wan0");
  EXPECT_FALSE(s.filter_port);
  EXPECT_EQ(s.debug_to_stderr, 0);
  EXPECT_EQ(s.foreground, 0);
  EXPECT_EQ(s.supervised, 0);
  EXPECT_EQ(s.thread_mode, 0);
  EXPECT_EQ(s.announce_resume, 0) << "the refusal page as before unless asked";
}

TEST(CommandLine, AnnounceResumeIsALetterOfItsOwn) {
  const std::pair<std::vector<std::string>, int> cases[] = {
      {{"-n"}, 1}, {{"-tn"}, 1}, {{"-N"}, 0}, {{}, 0}};
  for (const auto& [args, announce] : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    Settings s;
    ASSERT_EQ(parse_after_required(args, s), ParseResult::ok);
    EXPECT_EQ(s.announce_resume, announce);
  }
}

TEST(CommandLine, SupervisedIsALetterOfItsOwn) {
  const struct {
    std::vector<std::string> args;
    int supervised, foreground, debug;
  } cases[] = {
      {{"-S"}, 1, 0, 0},
      {{"-SD"}, 1, 0, 1},
      {{"-F", "-S"}, 1, 1, 0},
      {{"-F"}, 0, 1, 0},
      // A letter of another case is unknown: reported and ignored.
      {{"-s"}, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Settings s;
    ASSERT_EQ(parse_after_required(c.args, s), ParseResult::ok);
    EXPECT_EQ(s.supervised, c.supervised);
    EXPECT_EQ(s.foreground, c.foreground);
    EXPECT_EQ(s.debug_to_stderr, c.debug);
  }
}

TEST(CommandLine, TableOfOptions) {
  struct Case {
    std::vector<std::string> args;
    int portal_port, reset_ticks, verbosity, debug, foreground, thread;
    const char* filter_port;  // nullptr: absent
    const char* internal_if;
  };
  const Case cases[] = {
      {{"-r", "12"}, 2480, 24, 0, 0, 0, 0, nullptr, "lan0"},
      {{"-r", "0"}, 2480, 0, 0, 0, 0, 0, nullptr, "lan0"},
      {{"-r", "-1"}, 2480, -2, 0, 0, 0, 0, nullptr, "lan0"},
      {{"-r", "abc"}, 2480, 0, 0, 0, 0, 0, nullptr, "lan0"},
      {{"-r", " 3h"}, 2480, 6, 0, 0, 0, 0, nullptr, "lan0"},
      {{"-r", "2000000000"}, 2480, INT_MAX, 0, 0, 0, 0, nullptr, "lan0"},
      {{"-r", "-2000000000"}, 2480, INT_MIN, 0, 0, 0, 0, nullptr, "lan0"},
      {{"-r", "99999999999999999999"}, 2480, INT_MAX, 0, 0, 0, 0, nullptr, "lan0"},
      {{"-p", "8080", "-p", "9090"}, 9090, -1, 0, 0, 0, 0, nullptr, "lan0"},
      {{"-p", " +81x"}, 81, -1, 0, 0, 0, 0, nullptr, "lan0"},
      {{"-i", "lan1"}, 2480, -1, 0, 0, 0, 0, nullptr, "lan1"},  // the last -i wins
      {{"-v", "6", "-v", "7"}, 2480, -1, 7, 0, 0, 0, nullptr, "lan0"},
      {{"-v", "x"}, 2480, -1, 0, 0, 0, 0, nullptr, "lan0"},
      {{"-D", "-F", "-t"}, 2480, -1, 0, 1, 1, 1, nullptr, "lan0"},
      {{"-DFt"}, 2480, -1, 0, 1, 1, 1, nullptr, "lan0"},
      {{"-f", "8080", "-F"}, 2480, -1, 0, 0, 1, 0, "8080", "lan0"},
      {{"-f", " 80;x "}, 2480, -1, 0, 0, 0, 0, " 80;x ", "lan0"},  // kept as text
      {{"-p3000", "-r1"}, 3000, 2, 0, 0, 0, 0, nullptr, "lan0"},
      // Unknown letters (-d, -T, -H) and an option without its argument are ignored.
      {{"-d", "-T", "-H", "-D"}, 2480, -1, 0, 1, 0, 0, nullptr, "lan0"},
      {{"-v"}, 2480, -1, 0, 0, 0, 0, nullptr, "lan0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Settings s;
    ASSERT_EQ(parse_after_required(c.args, s), ParseResult::ok);
    EXPECT_EQ(s.portal_port, c.portal_port);
    EXPECT_EQ(s.reset_ticks, c.reset_ticks);
    EXPECT_EQ(s.verbosity, c.verbosity);
    EXPECT_EQ(s.debug_to_stderr, c.debug);
    EXPECT_EQ(s.foreground, c.foreground);
    EXPECT_EQ(s.thread_mode, c.thread);
    if (c.filter_port)
      EXPECT_EQ(s.filter_port, std::string(c.filter_port));
    else
      EXPECT_FALSE(s.filter_port);
    EXPECT_EQ(s.internal_if, c.internal_if);
  }
}

TEST(CommandLine, ParserDiagnosticsAreLeftOn) {
  Settings s;
  testing::internal::CaptureStderr();
  EXPECT_EQ(parse({"-d", REQUIRED, "-p"}, s), ParseResult::ok);
  std::string diagnostics = testing::internal::GetCapturedStderr();
  EXPECT_NE(diagnostics.find("invalid option -- 'd'"), std::string::npos) << diagnostics;
  EXPECT_NE(diagnostics.find("option requires an argument -- 'p'"), std::string::npos)
      << diagnostics;
  EXPECT_EQ(s.portal_port, 2480);
}

TEST(CommandLine, AnOptionTakesTheNextWordEvenWhenItLooksLikeAnOption) {
  Settings s;
  EXPECT_EQ(parse({"-j", "-i", "lan0", "-e", "wan0"}, s), ParseResult::usage);
  EXPECT_EQ(s.profile_path, "-i");
  EXPECT_FALSE(s.internal_if);
}

TEST(CommandLine, PortOutsideOneTo65535IsRefused) {
  const struct {
    const char* text;
    bool accepted;
  } cases[] = {
      {"1", true},
      {"65535", true},
      {"0", false},
      {"65536", false},
      {"-80", false},
      {"abc", false},
      {"", false},
      {"4294969776", false},  // wraps to 2480 through plain atoi
      {"99999999999999999999", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Settings s;
    std::string error;
    ParseResult r = parse({"-p", c.text, REQUIRED}, s, &error);
    if (c.accepted) {
      EXPECT_EQ(r, ParseResult::ok);
    } else {
      EXPECT_EQ(r, ParseResult::bad_value);
      EXPECT_EQ(error, std::string("invalid portal port '") + c.text + "' (-p takes 1 to 65535)");
    }
  }
  // Only the last -p counts, both ways.
  Settings s;
  EXPECT_EQ(parse({"-p", "0", "-p", "80", REQUIRED}, s), ParseResult::ok);
  EXPECT_EQ(parse({"-p", "80", "-p", "0", REQUIRED}, s), ParseResult::bad_value);
}

// The daemon owns exactly two bits of the packet mark: fewer cannot tell refused from
// admitted, more would take bits from other programs.
TEST(CommandLine, MarkMaskIsTwoBitsOfTheMark) {
  Settings defaults;
  EXPECT_EQ(defaults.mark_mask, 0x30000000u);
  const struct {
    const char* text;
    uint32_t mask;  // 0: refused
  } cases[] = {
      {"0x30000000", 0x30000000}, {"0x00c00000", 0x00c00000}, {"3", 3},
      {"0x80000001", 0x80000001}, {"0x10000000", 0},          {"0x70000000", 0},
      {"0", 0},                   {"0x300000000", 0},         {"-3", 0},
      {"0x3g", 0},                {"", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Settings s;
    std::string error;
    ParseResult r = parse({"-m", c.text, REQUIRED}, s, &error);
    if (c.mask) {
      EXPECT_EQ(r, ParseResult::ok);
      EXPECT_EQ(s.mark_mask, c.mask);
    } else {
      EXPECT_EQ(r, ParseResult::bad_value);
      EXPECT_EQ(error, std::string("invalid mark mask '") + c.text +
                           "' (-m takes exactly two bits of the packet mark, such as 0x30000000)");
    }
  }
}

TEST(CommandLine, BinaryRefusesABadPortWithStatusOne) {
  if (geteuid() != 0) {
    if (getenv("CI")) FAIL() << "needs root for a private network and /run";
    GTEST_SKIP() << "needs root for a private network and /run";
  }
  // The refusal comes before anything else: no pid file, no firewall, no log.
  BinaryRun run = run_binary({"-F", "-D", "-p", "70000", "-j", "/nonexistent/qel.json", "-i",
                              "qeld-none0", "-e", "qeld-none1"},
                             true);
  ASSERT_NE(run.status, 126) << "could not set up the sandbox";
  EXPECT_EQ(run.status, 1);
  std::string all;
  for (auto& w : run.stderr_writes) all += w;
  EXPECT_EQ(all, "qeld: invalid portal port '70000' (-p takes 1 to 65535)\n");
}

// getopt knows no long options, so --version is looked at first, and only as the first word.
TEST(Version, OnlyAsTheFirstArgument) {
  const struct {
    std::vector<std::string> args;
    ParseResult result;
  } cases[] = {
      {{"--version"}, ParseResult::version},
      {{"--version", "-h"}, ParseResult::version},
      {{"--version", REQUIRED, "-p", "0"}, ParseResult::version},
      {{REQUIRED, "--version"}, ParseResult::ok},  // reported by getopt and ignored
      {{"-j", "--version", "-i", "lan0", "-e", "wan0"}, ParseResult::ok},  // a file name
      {{"-version", REQUIRED}, ParseResult::ok},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Settings s;
    testing::internal::CaptureStderr();
    EXPECT_EQ(parse(c.args, s), c.result);
    testing::internal::GetCapturedStderr();
  }
  Settings s;
  EXPECT_EQ(parse({"-j", "--version", "-i", "lan0", "-e", "wan0"}, s), ParseResult::ok);
  EXPECT_EQ(s.profile_path, "--version");
}

TEST(Version, BinaryPrintsOneLineOnStandardOutput) {
  BinaryRun run = run_binary({"--version", "-j", "/etc/qel.json"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.stdout_text, std::string("qeld ") + QELD_VERSION + "\n");
  EXPECT_TRUE(run.stderr_writes.empty()) << run.stderr_writes[0];
}

TEST(CommandLine, HoursToSweeps) {
  const int cases[][2] = {{12, 24},
                          {0, 0},
                          {-1, -2},
                          {1073741823, 2147483646},
                          {1073741824, INT_MAX},
                          {INT_MAX, INT_MAX},
                          {-1073741824, INT_MIN},
                          {INT_MIN, INT_MIN}};
  for (const auto& c : cases) EXPECT_EQ(hours_to_sweeps(c[0]), c[1]) << c[0];
}
