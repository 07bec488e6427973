// SPDX-License-Identifier: GPL-2.0-or-later
#include "daemon/control_socket.h"

#include <gtest/gtest.h>
#include <json-c/json.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/settings.h"
#include "policy/access.h"
#include "support/socket_pair.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

// A daemon with 3000 devices admitted by hand: its status, some 300 KB, is more than a Unix
// socket's buffer takes at once (about 200 KB by default).
class ControlAnswer : public testing::Test {
 protected:
  void SetUp() override {
    // The daemon is root, which may give a socket a buffer beyond the system's limit.
    if (geteuid() != 0) {
      if (getenv("CI")) FAIL() << "needs root";
      GTEST_SKIP() << "needs root";
    }
    settings = Settings{};
    settings.debug_to_stderr = 1;
    for (int i = 0; i < 3000; ++i) {
      char mac[18];
      std::snprintf(mac, sizeof mac, "02:ee:00:00:%02x:%02x", i / 256, i % 256);
      access_list_add(mac, 1800000000);
      access_list.edit(mac, [](AccessEntry& e) { e.how = Admission::manual; });
    }
    ASSERT_TRUE(pair.connected());
    ASSERT_TRUE(pair.send_from_peer("status\n"));
  }
  // Serves the request on the daemon's end, which closes when the session is done.
  void serve(Clock::time_point deadline) {
    ControlSession session(pair.ours.release(), deadline);
    EXPECT_EQ(session.on_readable(Clock::now()), ControlSession::State::done);
  }
  SocketPair pair;
};

TEST_F(ControlAnswer, AStatusLargerThanTheSocketBufferArrivesWhole) {
  std::string got;
  std::thread tool([&] {
    char chunk[4096];
    for (ssize_t n; (n = recv(pair.peer, chunk, sizeof chunk, 0)) > 0;)
      got.append(chunk, static_cast<size_t>(n));
  });
  serve(Clock::now() + 5s);
  tool.join();
  ASSERT_GT(got.size(), 250000u);
  EXPECT_EQ(got.find('\n'), got.size() - 1) << "one line, its line end last";
  json_object* root = json_tokener_parse(got.c_str());
  json_object *status = nullptr, *devices = nullptr;
  ASSERT_TRUE(json_object_object_get_ex(root, "status", &status)) << got.substr(got.size() - 80);
  ASSERT_TRUE(json_object_object_get_ex(status, "devices", &devices));
  EXPECT_EQ(json_object_array_length(devices), 3000u);
  json_object_put(root);
}

// A connection refused before its request is read says why, whether or not the peer has sent
// its request yet.
TEST(ControlRefusal, ThePeerLearnsWhy) {
  struct Case {
    ControlRefusal why;
    bool sent_first;
    std::string answer;
  };
  const Case cases[] = {
      {ControlRefusal::busy, true,
       R"({"ok":false,"error":"the daemon is serving 8 control connections already, as many as )"
       R"(it takes at once: try again shortly"})"
       "\n"},
      {ControlRefusal::not_root, false,
       R"({"ok":false,"error":"the daemon answers root only"})"
       "\n"},
  };
  for (const Case& c : cases) {
    SocketPair pair;
    ASSERT_TRUE(pair.connected());
    if (c.sent_first) {
      ASSERT_TRUE(pair.send_from_peer("status\n"));
    }
    refuse_control_connection(pair.ours.release(), c.why, 8);
    std::string got;
    char chunk[512];
    for (ssize_t n; (n = recv(pair.peer, chunk, sizeof chunk, 0)) > 0;)
      got.append(chunk, static_cast<size_t>(n));
    EXPECT_EQ(got, c.answer);
  }
}

// A tool that reads nothing until the daemon is done never holds the loop: the whole answer
// leaves at once and waits in the socket.
TEST_F(ControlAnswer, APeerThatDoesNotReadNeverHoldsTheLoop) {
  Clock::time_point start = Clock::now();
  serve(start + 5s);
  EXPECT_LT(Clock::now() - start, 1s);
  std::string got;
  char chunk[4096];
  for (ssize_t n; (n = recv(pair.peer, chunk, sizeof chunk, MSG_DONTWAIT)) > 0;)
    got.append(chunk, static_cast<size_t>(n));
  ASSERT_GT(got.size(), 250000u);
  EXPECT_EQ(got.find('\n'), got.size() - 1) << "the whole answer, its line end last";
}

// An answer leaves once the firewall commands queued before it have ended, so that what it
// reports (and what a script reads from the tables after it) is in place.
TEST(ControlWait, AnAnswerWaitsForTheCommandsQueuedBeforeIt) {
  settings = Settings{};
  RecordingIptables iptables;
  SocketPair pair;
  ASSERT_TRUE(pair.connected());
  ASSERT_TRUE(pair.send_from_peer("status\n"));
  queue_rule(Family::ipv4, "-t mangle -A QEL -j QUEUED");
  ControlSession session(pair.ours.release(), Clock::now() + 5s);
  EXPECT_EQ(session.on_readable(Clock::now()), ControlSession::State::waiting);
  char byte;
  EXPECT_LT(recv(pair.peer, &byte, 1, MSG_DONTWAIT | MSG_PEEK), 1) << "answered before the rule";
  finish_queued_commands();
  run_queued_commands(Clock::now());
  EXPECT_EQ(session.on_commands_progress(), ControlSession::State::done);
  EXPECT_EQ(recv(pair.peer, &byte, 1, MSG_DONTWAIT | MSG_PEEK), 1);
  EXPECT_EQ(iptables.runs(), std::vector<std::string>{"loud -t mangle -A QEL -j QUEUED"});
}

}  // namespace
