// SPDX-License-Identifier: GPL-2.0-or-later
#include "base/log.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/settings.h"

namespace {

// Checks where log messages and fatal errors end up: standard error, the system log or nowhere.
// Routing is tested as a table, and standard error through gtest's capture and exit tests. For the
// system log, capture_syslog runs a body against a private /dev/log and passes its exit status,
// standard error and raw datagrams back through a pipe, and parse_record splits each datagram into
// this struct. The tests share the global settings, so each one sets the fields it depends on. A
// facility and level of -1 mark a datagram that could not be split.
struct SyslogRecord {
  int facility = -1;
  int level = -1;
  std::string ident;  // "qeld[1234]" with LOG_PID
  std::string text;
};

// The status stays -1 if the body was ended by a signal instead of exiting.
struct Captured {
  int status = -1;          // exit status of the body
  std::string stderr_text;  // what the body wrote to standard error
  std::vector<SyslogRecord> records;
};

// A datagram without the expected frame is kept whole as text, so that a failed comparison shows
// what really arrived.
SyslogRecord parse_record(const std::string& raw) {
  SyslogRecord r;
  size_t close = raw.find('>');
  size_t colon = raw.find("]: ");
  if (raw.empty() || raw[0] != '<' || close == std::string::npos || colon == std::string::npos) {
    r.text = raw;
    return r;
  }
  // The number packs facility and level together: 30 gives facility 30 >> 3 = 3 and level 30 & 7 =
  // 6.
  int pri = std::stoi(raw.substr(1, close - 1));
  r.facility = pri >> 3;
  r.level = pri & 7;
  // "<pri>Mmm dd hh:mm:ss ident[pid]: text": the ident is the word before the colon.
  size_t ident = raw.rfind(' ', colon);
  // colon is the index of the ']', so the length takes in the bracket, and the text starts three
  // characters later, after "]: ".
  r.ident = raw.substr(ident + 1, colon + 1 - ident - 1);
  r.text = raw.substr(colon + 3);
  return r;
}

// Writes the length, then the bytes, so that the reader can tell blocks apart in the pipe's plain
// byte stream. Empty data is a valid block of length 0, which is how an empty standard error
// travels.
bool send_block(int fd, const std::string& data) {
  uint32_t n = static_cast<uint32_t>(data.size());
  return write(fd, &n, sizeof n) == sizeof n &&
         write(fd, data.data(), n) == static_cast<ssize_t>(n);
}

// A pipe may hand over less than was asked for, hence the loop. False means end of stream or an
// error, and ends the caller's reading.
bool read_exact(int fd, void* buf, size_t n) {
  char* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t got = read(fd, p, n);
    if (got <= 0) return false;
    p += got;
    n -= got;
  }
  return true;
}

// Runs `body` in a grandchild whose /dev is a private tmpfs in a mount namespace of its own,
// with /dev/log a datagram socket that the child holds: the machine's system log (and console)
// is never reached. Returns the body's exit status, its standard error and the records it sent.
Captured capture_syslog(const std::function<void()>& body, std::string* why) {
  Captured out;
  int report[2];
  if (pipe(report) != 0) return out;
  // Two processes are needed: the body may end its own with fatal_error, while the keeper lives on
  // to hold the socket and report.
  pid_t keeper = fork();
  if (keeper == 0) {
    close(report[0]);
    int sock = -1;
    // The mounts are made private before /dev is covered; otherwise the tmpfs could spread to the
    // host's own mount namespace.
    if (unshare(CLONE_NEWNS) != 0 ||
        mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("none", "/dev", "tmpfs", 0, nullptr) != 0 ||
        (sock = socket(AF_UNIX, SOCK_DGRAM, 0)) < 0)
      _exit(126);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, "/dev/log");
    if (bind(sock, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) _exit(126);
    int err[2];
    if (pipe(err) != 0) _exit(126);
    pid_t child = fork();
    if (child == 0) {
      // The fork copied whatever settings earlier tests left behind, such as debug_to_stderr, so
      // the body starts from the defaults.
      settings = Settings{};
      close(sock);
      close(err[0]);
      dup2(err[1], STDERR_FILENO);
      body();
      // Leaves without running the exit handlers or flushing the stdio buffers inherited from the
      // test program.
      _exit(0);
    }
    // While the keeper held this end open, the read loop below would never see the end of the
    // stream.
    close(err[1]);
    std::string err_text;
    char buf[4096];
    // Read to the end before waiting: a body that filled the pipe would block, and waitpid would
    // never return.
    for (ssize_t n; (n = read(err[0], buf, sizeof buf)) > 0;) err_text.append(buf, n);
    int status;
    waitpid(child, &status, 0);
    send_block(report[1], std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1));
    send_block(report[1], err_text);
    // The body has ended, so all it sent is already queued. A datagram socket has no end of
    // stream, so a blocking recv would hang once the queue was empty.
    for (ssize_t n; (n = recv(sock, buf, sizeof buf, MSG_DONTWAIT)) > 0;)
      send_block(report[1], std::string(buf, n));
    _exit(0);
  }
  close(report[1]);
  std::vector<std::string> blocks;
  for (uint32_t n; read_exact(report[0], &n, sizeof n);) {
    std::string data(n, '\0');
    if (!read_exact(report[0], &data[0], n)) break;
    blocks.push_back(data);
  }
  close(report[0]);
  int status;
  waitpid(keeper, &status, 0);
  // A good run delivers at least two blocks, status and standard error; records follow from index
  // 2.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || blocks.size() < 2) {
    *why = "could not make a private /dev/log (needs root and mount namespaces)";
    return out;
  }
  out.status = std::stoi(blocks[0]);
  out.stderr_text = blocks[1];
  for (size_t i = 2; i < blocks.size(); ++i) out.records.push_back(parse_record(blocks[i]));
  return out;
}

// This is a macro because FAIL and GTEST_SKIP return from the function they stand in, which must
// be the test itself. Under CI a missing sandbox is a failure, so these tests cannot go unrun
// unnoticed. Commas in a body must stand inside parentheses, since braces do not protect them from
// the preprocessor.
#define CAPTURE_SYSLOG(var, body)             \
  std::string why_;                           \
  Captured var = capture_syslog(body, &why_); \
  if (!why_.empty()) {                        \
    if (getenv("CI")) FAIL() << why_;         \
    GTEST_SKIP() << why_;                     \
  }

}  // namespace

// Without debug mode, an ordinary message passes when its level is not above the verbosity: at
// verbosity 6, levels 3 and 6 go out and 7 is dropped.
TEST(LogRoute, Table) {
  struct Case {
    int debug, verbosity, level;
    bool fatal;
    LogRoute route;
  };
  const Case cases[] = {
      {1, 0, 7, false, LogRoute::standard_error},  // -D passes every level, verbosity aside
      {1, 0, 3, true, LogRoute::standard_error},   // fatal errors too, and only there
      {0, 0, 3, false, LogRoute::drop},           {0, 0, 7, false, LogRoute::drop},
      {0, 0, 3, true, LogRoute::system_log},  // a fatal error is never lost
      {0, -5, 3, true, LogRoute::system_log},     {0, 3, 3, false, LogRoute::system_log},
      {0, 6, 3, false, LogRoute::system_log},     {0, 6, 6, false, LogRoute::system_log},
      {0, 6, 7, false, LogRoute::drop},           {0, 7, 7, false, LogRoute::system_log},
  };
  for (const Case& c : cases) {
    Settings s;
    s.debug_to_stderr = c.debug;
    s.verbosity = c.verbosity;
    EXPECT_EQ(log_route(s, c.level, c.fatal), c.route)
        << "debug " << c.debug << " verbosity " << c.verbosity << " level " << c.level << " fatal "
        << c.fatal;
  }
}

TEST(LogMessage, DebugModeWritesEveryLevelUnchangedToStandardError) {
  settings.debug_to_stderr = 1;
  settings.verbosity = 0;
  testing::internal::CaptureStderr();
  log_message(7, "Client %s port %d", "10.0.0.7", 80);  // no line end is added
  log_message(3, "%s", "100% sure %n %s\n");            // an argument is never a format
  // The two messages run together, port 80 and then "100%", because the first has no line end.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Client 10.0.0.7 port 80100% sure %n %s\n");
}

// The limit applies to the formatted result, not to an argument: "ab" and 509 more characters make
// exactly 511.
TEST(LogMessage, LongMessageIsCutTo511Characters) {
  settings.debug_to_stderr = 1;
  const std::string long_text(600, 'x');
  testing::internal::CaptureStderr();
  log_message(6, "%s", long_text.c_str());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(511, 'x'));
  testing::internal::CaptureStderr();
  log_message(6, "ab%s", std::string(509, 'y').c_str());  // exactly 511: nothing lost
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "ab" + std::string(509, 'y'));
}

// Unlike log_message, fatal_error adds the line end itself. EXPECT_EXIT runs the call in a child
// process, so the exit does not end the test program.
TEST(FatalError, DebugModeWritesTheTextAndALineEndThenExitsWithOne) {
  settings.debug_to_stderr = 1;
  EXPECT_EXIT(fatal_error("bind: Address already in use"), testing::ExitedWithCode(1),
              testing::Eq("bind: Address already in use\n"));
}

// What a start registers: each step says that it ran, on standard error as the log does.
void say(const char* text) {
  ssize_t written = write(STDERR_FILENO, text, strlen(text));
  (void)written;
}

// The steps are added inside the EXPECT_EXIT statement, so they exist in the child only and do not
// pile up for later tests.
TEST(FatalError, RunsEveryCleanUpStepLastAddedFirst) {
  settings.debug_to_stderr = 1;
  EXPECT_EXIT(
      {
        on_fatal_error([] { say("socket removed\n"); });
        on_fatal_error([] { say("layout removed\n"); });
        fatal_error("Internal interface nolan does not exist");
      },
      testing::ExitedWithCode(1),
      testing::Eq("Internal interface nolan does not exist\nlayout removed\nsocket removed\n"));
}

// A step must count as done before it is run; otherwise the nested fatal_error would enter the
// same step again without end.
TEST(FatalError, AFatalErrorInsideAStepStillRunsTheStepsBelowItOnce) {
  settings.debug_to_stderr = 1;
  EXPECT_EXIT(
      {
        on_fatal_error([] { say("socket removed\n"); });
        on_fatal_error([] { fatal_error("teardown failed"); });
        fatal_error("gone");
      },
      testing::ExitedWithCode(1), testing::Eq("gone\nteardown failed\nsocket removed\n"));
}

// The steps belong to the thread that registered them here, so "socket removed" must not appear;
// the join never returns because the process exits first.
TEST(FatalError, OnAnotherThreadEndsAtOnce) {
  settings.debug_to_stderr = 1;
  EXPECT_EXIT(
      {
        on_fatal_error([] { say("socket removed\n"); });
        std::thread([] { fatal_error("ticker failed"); }).join();
      },
      testing::ExitedWithCode(1), testing::Eq("ticker failed\n"));
}

TEST(SystemLog, VerbosityChoosesTheLevelsAndTextGoesThroughAsIs) {
  CAPTURE_SYSLOG(got, [] {
    settings.verbosity = 6;
    open_system_log();
    log_message(3, "error %d\n", 1);
    log_message(6, "info\n");
    log_message(7, "debug\n");  // above -v 6
    log_message(6, "%s", "50% %n%s\n");
  });
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.stderr_text, "");
  ASSERT_EQ(got.records.size(), 3u);
  const struct {
    int level;
    const char* text;
  } expected[] = {{3, "error 1\n"}, {6, "info\n"}, {6, "50% %n%s\n"}};
  for (size_t i = 0; i < 3; ++i) {
    // LOG_DAEMON is defined already shifted, whereas parse_record stores the bare facility number.
    EXPECT_EQ(got.records[i].facility, LOG_DAEMON >> 3);
    EXPECT_EQ(got.records[i].level, expected[i].level);
    // rfind from position 0 is a prefix test; the process id after the bracket differs between
    // runs.
    EXPECT_EQ(got.records[i].ident.rfind("qeld[", 0), 0u) << got.records[i].ident;
    EXPECT_EQ(got.records[i].text, expected[i].text);
  }
}

// Status 1 shows that fatal_error ended the body, since returning from it would have led to exit
// status 0.
TEST(SystemLog, DefaultVerbosityDropsErrorsButNotAFatalOne) {
  CAPTURE_SYSLOG(got, [] {
    open_system_log();
    log_message(3, "dropped\n");
    fatal_error("Error opening profile file");
  });
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.stderr_text, "");
  ASSERT_EQ(got.records.size(), 1u);
  EXPECT_EQ(got.records[0].level, 3);
  EXPECT_EQ(got.records[0].facility, LOG_DAEMON >> 3);
  EXPECT_EQ(got.records[0].text, "Error opening profile file\n");
}

// The log is opened here too, which shows that opening it sends no record by itself.
TEST(SystemLog, DebugModeSendsNothingThere) {
  CAPTURE_SYSLOG(got, [] {
    settings.debug_to_stderr = 1;
    settings.verbosity = 7;
    open_system_log();
    log_message(7, "trace\n");
    fatal_error("gone");
  });
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.stderr_text, "trace\ngone\n");
  EXPECT_TRUE(got.records.empty());
}
