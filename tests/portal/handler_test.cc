// SPDX-License-Identifier: GPL-2.0-or-later
#include "portal/handler.h"
#include "portal/session.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <vector>

#include "base/settings.h"
#include "firewall/chains.h"
#include "policy/access.h"
#include "policy/policy.h"
#include "policy/profile.h"
#include "support/socket_pair.h"
#include "support/expected_layout.h"
#include "support/test_support.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// Drives a real portal session through whole requests from one simulated device and compares the
// answer bytes, the stderr log, the recorded iptables runs and the access list with what is
// expected. A test writes a profile file through use_profiles() and calls serve(), which puts the
// request into a socket pair and steps the session through its states by hand. The settings,
// policy_allow and access_list are globals, so SetUp() resets them before every test. A
// RecordingIptables has to exist before serve() is called for its runs to be seen.
constexpr const char* device_ip = "10.9.0.2";
constexpr const char* device_mac = "02:00:00:00:00:02";
constexpr const char* stranger_ip = "10.9.0.77";  // no neighbour entry

const char* const valid_request = "GET /news?id=4 HTTP/1.1\r\nHost: example.test\r\nAccept: */*\r\n\r\n";

// Compared with the recorded command as a whole string, so a changed option order or spacing fails
// too.
std::string mark_rule(const char* mac, int mark) {
  return std::string("loud -t mangle -A QEL -m mac --mac-source ") + mac +
         set_mark_text(mark);
}

// Gives all seven weekdays the same blocks, so a result does not depend on the day of the run.
std::string tb_all_week(const char* day) {
  std::string tb = "[";
  for (int d = 0; d < 7; ++d) tb += std::string(d ? "," : "") + day;
  return tb + "]";
}

// What the peer can read now, without waiting.
std::string answer_so_far(int peer) {
  char buf[4096];
  // MSG_PEEK leaves the bytes in the socket for the read loop at the end of serve(), and
  // MSG_DONTWAIT turns an empty socket into an error return, which comes out as an empty string.
  ssize_t n = recv(peer, buf, sizeof buf, MSG_DONTWAIT | MSG_PEEK);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// One device behind a LAN interface (one end of a veth pair), known to the neighbour table of a private namespace.
class HandlerTest : public testing::Test {
 protected:
  void SetUp() override {
    // Has to stand before the ip commands, which add interfaces, an address and a neighbour entry
    // to whatever network namespace the process is in.
    REQUIRE_PRIVATE_NETWORK();
    // The commands are joined with &&, so a failing step shows in the exit status. The neighbour
    // entry is permanent because no host behind lan1 would answer a lookup, and a peer without a
    // MAC gets no answer.
    ASSERT_EQ(shell(std::string("ip link add lan0 type veth peer name lan1 && ip link set lan1 up && "
                                "ip addr add 10.9.0.1/24 dev lan0 && "
                                "ip link set lan0 up && ip neigh add ") +
                    device_ip + " lladdr " + device_mac + " dev lan0 nud permanent"),
              0);
    // Drops what an earlier test set, such as filter_port or announce_resume, which would change
    // marks and refusal texts here.
    settings = Settings{};
    settings.debug_to_stderr = 1;
    settings.internal_if = "lan0";
    settings.external_if = "lan0";
    // An entry left by an earlier test would make the device count as already admitted, and no
    // mark rule would run.
    access_list_clear();
    policy_allow = 1;
  }

  void use_profiles(const std::string& json) { settings.profile_path = dir_.write("p.json", json); }

  struct Exchange {
    std::string answer;
    std::string log;
  };

  // Sends `request` from `peer_ip`, lets a portal session serve it as the loop would (an
  // admission's 302 once its queued rule has run), and collects its answer.
  Exchange serve(const std::string& request, const char* peer_ip = device_ip) {
    SocketPair pair;
    EXPECT_TRUE(pair.send_from_peer(request));
    // Ends the input before the session starts, so its reads meet the request and then end of
    // input, and the lingering loop below can finish.
    pair.end_peer_output();
    ClientRecord client;
    strcpy(client.peer_ip, peer_ip);
    client.client_socket = pair.ours.release();  // the session closes it
    // The same instant goes into every call below, so the two-second deadline cannot pass during
    // an exchange, however slowly the commands run.
    Clock::time_point now = Clock::now();
    client.deadline = now + std::chrono::seconds(2);
    CaptureStderr();
    {
      // The block destroys the session before the answer is read; the read loop below stops only
      // when the session's end of the pair is closed.
      PortalSession session(client);
      PortalSession::State state = session.on_readable(now);
      if (state == PortalSession::State::waiting) {
        EXPECT_TRUE(answer_so_far(pair.peer).empty()) << "the 302 left before its rule ran";
        finish_queued_commands();
        // Yields the ids of the jobs that have ended. The session's own rule must be among them,
        // since on_rule_done() tells the session that this very job is over.
        std::vector<JobId> ended = run_queued_commands(now);
        EXPECT_NE(std::find(ended.begin(), ended.end(), session.rule()), ended.end());
        state = session.on_rule_done(now);
      }
      while (state == PortalSession::State::lingering) state = session.on_readable(now);
      finish_queued_commands();  // the IPv6 rule that follows the answer
      run_queued_commands(now);
    }
    Exchange ex;
    ex.log = GetCapturedStderr();
    char buf[4096];
    ssize_t n;
    // Reading to the end also proves that the handler closed its side.
    while ((n = read(pair.peer, buf, sizeof buf)) > 0) ex.answer.append(buf, n);
    return ex;
  }

  TempDir dir_;
};

std::string unavailable(const std::string& text) {
  return "HTTP/1.0 503 Service Unavailable\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n" +
         text + "\r\n";
}

}  // namespace

TEST_F(HandlerTest, RefusalsAndFailuresChangeNeitherListNorFirewall) {
  const std::string bad_request =
      "HTTP/1.0 400 Bad Request\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n"
      "The server does not understand the request.\r\n";
  struct Case {
    const char* name;
    const char* profiles;  // nullptr: the file does not exist
    int policy;
    std::string request;
    const char* peer;
    std::string answer;
    const char* log_line;  // a line the log must hold, or nullptr
  };
  // Seven empty days refuse the device whatever the time of the run. The string must outlive
  // `cases`, which keeps a bare pointer into it.
  std::string no_block_now = std::string(R"({"profiles":[{"id":")") + device_mac + R"(","tb":[[],[],[],[],[],[],[]]}]})";
  // The texts written out, not taken from the daemon's constants, so that a changed one shows.
  const std::string no_access = unavailable("You do not have internet access for this network.");
  // The order matters for the last case: its file cannot be parsed, so the profiles loaded by the
  // case before it, an empty list, stay in force and policy 0 refuses. Straight after the case
  // without a block it would get the "at this time" answer instead.
  std::vector<Case> cases = {
      {"malformed, even from a device without neighbour entry", "{}", 1, "get / HTTP/1.0\r\n\r\n",
       stranger_ip, bad_request, nullptr},
      {"no Host line", "{}", 1, "GET / HTTP/1.0\r\n\r\n", device_ip, bad_request, nullptr},
      {"a Host port no URL can carry", "{}", 1,
       "GET /x HTTP/1.1\r\nHost: e.example:99999999999\r\n\r\n", device_ip, bad_request, nullptr},
      {"absolute form with https", "{}", 1, "GET https://e.example/ HTTP/1.1\r\nHost: e.example\r\n\r\n",
       device_ip, bad_request, nullptr},
      {"no MAC for the peer: no answer", "{}", 1, valid_request, stranger_ip, "", nullptr},
      {"profile file missing", nullptr, 1, valid_request, device_ip,
       unavailable("Unable to open access profiles"), "Unable to open access file "},
      {"profile without a block now", no_block_now.c_str(), 1, valid_request, device_ip,
       unavailable("You do not have internet access at this time."), "access expired\n"},
      {"no profile, refusing policy", R"({"profiles":[]})", 0, valid_request, device_ip, no_access,
       "No profile found for 10.9.0.2 (02:00:00:00:00:02)\n"},
      {"malformed profile file: the last one that loaded answers", "{not json", 0, valid_request,
       device_ip, no_access, "No profile found for"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingIptables iptables;
    if (c.profiles) use_profiles(c.profiles);
    else settings.profile_path = dir_.path() + "/missing.json";
    policy_allow = c.policy;
    Exchange ex = serve(c.request, c.peer);
    EXPECT_EQ(ex.answer, c.answer);
    // rfind() with position 0 can match only at the start, so this checks a prefix: the peer is
    // logged first, even for a malformed request.
    EXPECT_EQ(ex.log.rfind(std::string("Got request from ") + c.peer + "\n", 0), 0u) << ex.log;
    if (c.log_line) {
      EXPECT_NE(ex.log.find(c.log_line), std::string::npos) << ex.log;
    }
    EXPECT_TRUE(iptables.runs().empty());
    EXPECT_TRUE(access_list.empty());
  }
}

TEST_F(HandlerTest, CurrentBlockAdmitsForTheRestOfItAndRedirectsToTheVeryUrl) {
  RecordingIptables iptables;
  // Every day one block from midnight to midnight: it covers every moment but 00:00:00.
  use_profiles(std::string(R"({"policy":"deny","profiles":[{"id":")") + device_mac +
               R"( laptop","tb":)" + tb_all_week("[[0,48]]") + "}]}");
  time_t before = time(nullptr);
  Exchange ex = serve(valid_request);
  time_t after = time(nullptr);
  EXPECT_EQ(ex.answer,
            "HTTP/1.0 302 Found\r\nLocation: http://example.test:80/news?id=4\r\nConnection: close\r\n\r\n");
  // With filter_port unset even a time-limited grant gets MARK_FULL; the next test sets the port
  // and gets MARK_FILTERED for the same blocks.
  EXPECT_EQ(iptables.runs(), std::vector<std::string>{mark_rule(device_mac, MARK_FULL)});
  ASSERT_EQ(access_list.size(), 1u);
  EXPECT_EQ(access_list[0].mac, device_mac);

  struct tm local;
  localtime_r(&before, &local);
  // The next local midnight: at 20:00:00 seconds_of_day() is 72000, which leaves 86400 - 72000 =
  // 14400 seconds to add.
  time_t midnight = before + (86400 - seconds_of_day(local));
  // The expiry may lie a second early, or late by as much as the exchange took.
  EXPECT_GE(access_list[0].expires, midnight - 1);
  EXPECT_LE(access_list[0].expires, midnight + (after - before));
  EXPECT_NE(ex.log.find(std::string("Add MAC: ") + device_mac + ", IP: " + device_ip + ", TIME: "),
            std::string::npos);
  // The mark rule is in place before the redirect is written.
  EXPECT_LT(ex.log.find("Add MAC:"), ex.log.find("Executing command"));

  // Again while listed: expiry refreshed, no second rule, the same redirect.
  Exchange again = serve(valid_request);
  EXPECT_EQ(again.answer, ex.answer);
  // Both exchanges share `iptables`, so one run in total means that the second added none.
  EXPECT_EQ(iptables.runs().size(), 1u);
  EXPECT_NE(again.log.find("already has access.\n"), std::string::npos);
  EXPECT_EQ(access_list.size(), 1u);
}

TEST_F(HandlerTest, TimeLimitedAdmissionCarriesTheFilterMark) {
  RecordingIptables iptables;
  settings.filter_port = "3128";
  use_profiles(std::string(R"({"profiles":[{"id":")") + device_mac + R"(","tb":)" +
               tb_all_week("[[0,48]]") + "}]}");
  serve(valid_request);
  EXPECT_EQ(iptables.runs(), std::vector<std::string>{mark_rule(device_mac, MARK_FILTERED)});
}

TEST_F(HandlerTest, DeviceWithoutProfileUnderAllowingPolicyGetsFullAccessEveryTime) {
  RecordingIptables iptables;
  settings.filter_port = "3128";  // unlimited grants never carry the filter mark
  // Three ways to have no profile for this device: an empty list, no list at all, and a profile
  // for another MAC.
  for (const char* profiles :
       {R"({"profiles":[]})", "{}", R"({"profiles":[{"id":"02:00:00:00:00:09"}]})"}) {
    SCOPED_TRACE(profiles);
    use_profiles(profiles);
    Exchange ex = serve(valid_request);
    EXPECT_EQ(ex.answer.rfind("HTTP/1.0 302 Found\r\nLocation: http://example.test:80/news?id=4\r\n", 0), 0u);
  }
  // Nothing looks for a rule that exists already, and no list entry is made.
  EXPECT_EQ(iptables.runs(), std::vector<std::string>(3, mark_rule(device_mac, MARK_FULL)));
  EXPECT_TRUE(access_list.empty());
}

TEST_F(HandlerTest, ClientsThatWriteTheirRequestsOtherwiseAreAdmittedToo) {
  struct Case {
    const char* name;
    std::string request;
    std::string location;
  };
  const std::vector<Case> cases = {
      {"lower-case header names", "GET /news?id=4 HTTP/1.1\r\nhost: example.test\r\n\r\n",
       "http://example.test:80/news?id=4"},
      {"absolute form, its authority winning over Host",
       "GET http://example.test:8080/news HTTP/1.1\r\nHost: other.test\r\n\r\n",
       "http://example.test:8080/news"},
  };
  use_profiles(std::string(R"({"profiles":[{"id":")") + device_mac + R"(","tb":)" +
               tb_all_week("[[0,48]]") + "}]}");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingIptables iptables;
    // Both cases come from the same MAC; left on the list by the first, the device would get no
    // rule in the second and the check of runs() would fail.
    access_list_clear();
    Exchange ex = serve(c.request);
    EXPECT_EQ(ex.answer,
              "HTTP/1.0 302 Found\r\nLocation: " + c.location + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(iptables.runs(), std::vector<std::string>{mark_rule(device_mac, MARK_FULL)});
    EXPECT_EQ(access_list.size(), 1u);
  }
}

// With -n the refusal of a device outside its blocks says when its next block begins, in the
// same answer otherwise; without it, and for a week without any block, the answer is as before.
TEST_F(HandlerTest, RefusalSaysWhenAccessResumesOnlyWhenAskedTo) {
  static const char* const days[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                     "Thursday", "Friday", "Saturday"};
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  // The remainder wraps the week: on Friday, 5 + 2 gives 0, Sunday. Two days leave room for
  // midnight to pass during the test with the block still ahead.
  int later = (local.tm_wday + 2) % 7;  // two days ahead, at 16:00
  std::string tb = "[";
  // A block starts at a count of half hours, so 32 is 16:00. The position in the list is tm_wday,
  // with Sunday first.
  for (int d = 0; d < 7; ++d) tb += std::string(d ? "," : "") + (d == later ? "[[32, 4]]" : "[]");
  const std::string later_block =
      std::string(R"({"profiles":[{"id":")") + device_mac + R"( kid","tb":)" + tb + "]}]}";
  const std::string no_block = std::string(R"({"profiles":[{"id":")") + device_mac +
                               R"(","tb":[[],[],[],[],[],[],[]]}]})";
  const std::string not_now = "You do not have internet access at this time.";
  struct Case {
    const char* name;
    int announce;
    const std::string& profiles;
    std::string answer;
  };
  const Case cases[] = {
      {"asked, a block later in the week", 1, later_block,
       unavailable(not_now + " Access resumes " + days[later] + " at 16:00.")},
      {"not asked: the bytes as before", 0, later_block, unavailable(not_now)},
      {"asked, no block in the week", 1, no_block, unavailable(not_now)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingIptables iptables;
    use_profiles(c.profiles);
    settings.announce_resume = c.announce;
    EXPECT_EQ(serve(valid_request).answer, c.answer);
    EXPECT_TRUE(iptables.runs().empty());
  }
}
