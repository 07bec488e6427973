// SPDX-License-Identifier: GPL-2.0-or-later
#include "ctl/client.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/control_client.h"
#include "support/socket_pair.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

constexpr auto fake_wait = 10s;  // how long the fake daemon waits for anything at most

// A daemon's control socket served by the test on a thread of its own: it takes one
// connection, keeps the request line, and then answers `answer` as given (line end and all)
// and closes, or closes at once as the daemon does for a peer that is not root, or holds the
// connection without a word until the test is done with it.
class FakeDaemon {
 public:
  enum class Mode { answer, close_at_once, hold };

  explicit FakeDaemon(Mode mode, std::string answer = "")
      : mode_(mode), answer_(std::move(answer)) {
    path_ = dir_.path() + "/qeld.sock";
    listener_.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path_.c_str());
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 4) != 0 || pipe(stop_) != 0) {
      ADD_FAILURE() << "cannot serve " << path_ << ": " << std::strerror(errno);
      return;
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeDaemon() { finish(); }

  const std::string& path() const { return path_; }

  /// Ends the service and returns the request line as it arrived.
  std::string finish() {
    if (thread_.joinable()) {
      (void)!write(stop_[1], "x", 1);
      thread_.join();
      close(stop_[0]);
      close(stop_[1]);
    }
    listener_.reset();  // the socket file stays, with nobody listening
    return request_;
  }

 private:
  // Waits for `fd` to be readable; false when the test said stop or nothing came in time.
  bool wait_for(int fd) {
    pollfd waits[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    int ready = poll(waits, 2, static_cast<int>(std::chrono::milliseconds(fake_wait).count()));
    return ready > 0 && !(waits[1].revents & POLLIN);
  }

  void serve() {
    if (!wait_for(listener_)) return;
    Socket conn(accept(listener_, nullptr, nullptr));
    if (mode_ == Mode::close_at_once) return;
    char c;
    while (request_.size() < control_request_limit && wait_for(conn) && recv(conn, &c, 1, 0) == 1) {
      request_ += c;
      if (c == '\n') break;
    }
    if (mode_ == Mode::hold) {
      wait_for(stop_[0]);
      return;
    }
    for (size_t sent = 0; sent < answer_.size();) {
      ssize_t n = send(conn, answer_.data() + sent, answer_.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;  // qelctl has stopped reading
      sent += static_cast<size_t>(n);
    }
  }

  Mode mode_;
  std::string answer_;
  TempDir dir_;
  std::string path_;
  Socket listener_;
  int stop_[2] = {-1, -1};
  std::string request_;
  std::thread thread_;
};

Args with_socket(const std::string& path, Args args) {
  args.insert(args.begin(), {"-s", path});
  return args;
}

class RunCtl : public testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

// A status of many devices, far longer than one read.
std::string many_devices_status() {
  std::string devices;
  for (int i = 0; i < 200; ++i) {
    char mac[18];
    std::snprintf(mac, sizeof mac, "00:1a:2b:3c:%02x:%02x", i / 256, i % 256);
    devices +=
        std::string(i ? "," : "") + R"({"mac": ")" + mac +
        R"(", "ip": "192.168.1.9", "access": "admitted", "admitted": ["manual"], "expires": 1797590700, "until": 1797590700})";
  }
  return R"({"ok": true, "status": {"policy": "deny", "policy_effect": "deny", "now": 1797588900, "devices": [)" +
         devices + "]}}\n";
}

TEST_F(RunCtl, SendsTheRequestLineAndReportsTheAnswer) {
  const std::string mac = "aa:bb:cc:dd:ee:ff";
  struct Case {
    const char* name;
    Args args;
    std::string answer;  // as the daemon sends it
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"allow, the MAC as typed",
       {"allow", "AA-BB-CC-DD-EE-FF", "30"},
       R"({"ok": true, "mac": ")" + mac +
           R"(", "now": 1797588900, "expires": 1797590700})"
           "\n",
       "allow " + mac + " 30\n",
       0},
      {"block",
       {"block", mac, "1440"},
       R"({"ok": true, "mac": ")" + mac +
           R"(", "now": 1797588900, "until": 1797675300})"
           "\n",
       "block " + mac + " 1440\n",
       0},
      {"a refusal",
       {"reload"},
       R"({"ok": false, "error": "profile file: 4:41: bad"})"
       "\n",
       "reload\n",
       1},
      {"no line end before the close",
       {"reload"},
       R"({"ok": true, "policy": "allow", "granted": [], "removed": []})",
       "reload\n",
       0},
      {"what follows the line end is not read",
       {"reload"},
       "{\"ok\": true, \"policy\": \"allow\"}\n{\"ok\": false}\n",
       "reload\n",
       0},
      {"an answer of many reads", {"status"}, many_devices_status(), "status\n", 0},
      {"as JSON", {"status", "--json"}, many_devices_status(), "status\n", 0},
      {"not JSON", {"status"}, "Bad Request\n", "status\n", 1},
  };
  for (const Case& c : cases) {
    FakeDaemon daemon(FakeDaemon::Mode::answer, c.answer);
    CtlOutput output = run_ctl(with_socket(daemon.path(), c.args), 5s);
    EXPECT_EQ(daemon.finish(), c.request) << c.name;
    EXPECT_EQ(output.status, c.status) << c.name << ": " << output.err;
    // What reached qelctl is the answer's first line, whole.
    CtlOutput expected = outcome_of_answer(*parse_ctl_arguments(c.args, nullptr),
                                           c.answer.substr(0, c.answer.find('\n')), 0);
    EXPECT_EQ(output.out, expected.out) << c.name;
    EXPECT_EQ(output.err, expected.err) << c.name;
    EXPECT_EQ(output.out.empty(), c.status != 0) << c.name;
  }
}

TEST_F(RunCtl, ADaemonNotReachedOrSilentIsAFailureThatSaysSo) {
  FakeDaemon closing(FakeDaemon::Mode::close_at_once);
  FakeDaemon bound_then_gone(FakeDaemon::Mode::answer);
  bound_then_gone.finish();
  std::string gone = bound_then_gone.path();  // the socket file stays, nobody listens
  TempDir dir;
  std::string missing = dir.path() + "/qeld.sock";
  std::string plain_file = dir.write("plain", "");
  std::string too_long = "/tmp/" + std::string(120, 's');

  const std::pair<std::string, std::string> cases[] = {
      {closing.path(), "the daemon at " + closing.path() +
                           " closed the connection without an answer"},
      {missing, "cannot reach the daemon at " + missing + ": No such file or directory"},
      {plain_file, "cannot reach the daemon at " + plain_file + ": Connection refused"},
      {too_long, "socket path too long: " + too_long},
  };
  for (const auto& [path, message] : cases) {
    CtlOutput output = run_ctl({"-s", path, "status"}, 5s);
    EXPECT_EQ(output.status, 1) << path;
    EXPECT_EQ(output.out, "");
    EXPECT_EQ(output.err, "qelctl: " + message + "\n");
  }
  // A socket file whose daemon has gone: nothing listens any more.
  EXPECT_EQ(run_ctl({"-s", gone, "status"}, 5s).err,
            "qelctl: cannot reach the daemon at " + gone + ": Connection refused\n");
}

TEST_F(RunCtl, GivesUpAtItsTimeoutWhenTheDaemonNeverAnswers) {
  FakeDaemon daemon(FakeDaemon::Mode::hold);
  auto start = std::chrono::steady_clock::now();
  CtlOutput output = run_ctl({"-s", daemon.path(), "reload"}, 300ms);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(output.status, 1);
  EXPECT_EQ(output.err,
            "qelctl: no answer from the daemon at " + daemon.path() + " within 0.3 s\n");
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s);
  EXPECT_EQ(daemon.finish(), "reload\n");
}

TEST_F(RunCtl, ReadsNoMoreThanTheAnswerLimit) {
  // One byte short of the limit and its line end: read whole.
  std::string head = R"({"ok": false, "error": ")";
  std::string fits = head + std::string(control_answer_limit - head.size() - 3, 'x') + "\"}\n";
  ASSERT_EQ(fits.size(), control_answer_limit);
  FakeDaemon at_limit(FakeDaemon::Mode::answer, fits);
  CtlOutput output = run_ctl({"-s", at_limit.path(), "reload"}, 5s);
  EXPECT_EQ(output.status, 1);
  EXPECT_EQ(output.err.size(),
            std::string("qelctl: \n").size() + control_answer_limit - head.size() - 3);

  // Past it, without a line end: refused at the limit, not read on to the end.
  FakeDaemon flood(FakeDaemon::Mode::answer, std::string(4 * control_answer_limit, 'x'));
  output = run_ctl({"-s", flood.path(), "reload"}, 5s);
  EXPECT_EQ(output.status, 1);
  EXPECT_EQ(output.err, "qelctl: the answer of the daemon at " + flood.path() +
                            " is longer than 4194304 bytes\n");
}

// The program itself: what main adds is the writing and the exit status.
TEST(QelctlProgram, PrintsAndExitsAsRunCtlSays) {
  TempDir dir;
  const std::string program = QELCTL_BINARY;
  auto run = [&](const std::string& args, int* status) {
    *status = shell("'" + program + "' " + args + " >'" + dir.path() + "/out' 2>'" + dir.path() +
                    "/err'");
    return std::make_pair(read_file(dir.path() + "/out"), read_file(dir.path() + "/err"));
  };
  int status;
  auto [out, err] = run("--version", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, std::string("qelctl ") + QELD_VERSION + "\n");

  std::tie(out, err) = run("allow 00:1a:2b:3c:4d:5e 10x", &status);
  EXPECT_EQ(status, 2);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, std::string("qelctl: minutes must be 1 to 1440: '10x'\n") + ctl_usage);

  FakeDaemon daemon(FakeDaemon::Mode::answer, R"({"ok": false, "error": "profile file: bad"})"
                                              "\n");
  std::tie(out, err) = run("-s '" + daemon.path() + "' reload", &status);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err, "qelctl: profile file: bad\n");
  EXPECT_EQ(daemon.finish(), "reload\n");

  // An output that cannot be written fails the run, even after a success.
  FakeDaemon answering(FakeDaemon::Mode::answer, R"({"ok": true, "policy": "allow"})"
                                                 "\n");
  EXPECT_EQ(shell("'" + program + "' -s '" + answering.path() + "' reload >/dev/full 2>/dev/null"),
            1);
  EXPECT_EQ(answering.finish(), "reload\n");
}

}  // namespace
