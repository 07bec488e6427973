#include "portal/http.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/settings.h"
#include "support/socket_pair.h"

namespace {

using namespace std::chrono_literals;

std::string read_one(int sock, int size, Clock::time_point deadline = Clock::time_point::max()) {
  std::vector<char> buf(static_cast<size_t>(size > 0 ? size : 1), 'Z');
  int n = read_line(sock, buf.data(), size, deadline);
  EXPECT_GE(n, 0);
  EXPECT_LE(n, size > 0 ? size - 1 : 0);
  EXPECT_EQ(buf[static_cast<size_t>(n)], '\0') << "the line is not terminated";
  return std::string(buf.data(), static_cast<size_t>(n));
}

// ---------------------------------------------------------------- read_line

struct LineCase {
  const char* name;
  std::string input;
  int size;
  std::vector<std::string> lines;  // every read up to and including the first empty one
};

TEST(ReadLine, SplitsInputIntoLines) {
  const std::vector<LineCase> cases = {
      {"crlf", "ab\r\ncd\r\n", 2048, {"ab\n", "cd\n", ""}},
      {"lf", "ab\ncd\n", 2048, {"ab\n", "cd\n", ""}},
      {"lone cr leaves the next byte", "ab\rcd\r", 2048, {"ab\n", "cd\n", ""}},
      {"cr cr lf is a line and an empty line", "ab\r\r\nX", 2048, {"ab\n", "\n", "X", ""}},
      {"peer closes mid-line", "GET / HT", 2048, {"GET / HT", ""}},
      {"zero byte stored as it came", std::string("a\0b\n", 4), 2048, {std::string("a\0b\n", 4), ""}},
      {"cut at size - 1, rest is the next line", "abcdefg\n", 4, {"abc", "def", "g\n", ""}},
      {"cut just before the lf", "abc\n", 4, {"abc", "\n", ""}},
      {"empty input", "", 2048, {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair s;
    ASSERT_TRUE(s.send_from_peer(c.input));
    s.end_peer_output();
    std::vector<std::string> got;
    do got.push_back(read_one(s.ours, c.size));
    while (!got.back().empty() && got.size() < 10);
    EXPECT_EQ(got, c.lines);
  }
}

TEST(ReadLine, LongLineIsCutAt2047AndNothingBeyondTheLineIsTaken) {
  SocketPair s;
  ASSERT_TRUE(s.send_from_peer(std::string(2050, 'x') + "\nnext\n"));
  EXPECT_EQ(read_one(s.ours, line_buffer_size), std::string(2047, 'x'));
  EXPECT_EQ(read_one(s.ours, line_buffer_size), "xxx\n");
  s.end_peer_output();
  EXPECT_EQ(s.unread(), "next\n");
}

TEST(ReadLine, SizeOneStoresOnlyTheTerminatorAndReadsNothing) {
  SocketPair s;
  ASSERT_TRUE(s.send_from_peer("ab\n"));
  s.end_peer_output();
  EXPECT_EQ(read_one(s.ours, 1), "");
  EXPECT_EQ(s.unread(), "ab\n");
}

// ---------------------------------------------------------------- deadline

struct Elapsed {
  Clock::time_point start = Clock::now();
  Clock::duration operator()() const { return Clock::now() - start; }
};

constexpr auto short_deadline = 300ms;
constexpr auto slack = 250ms;  // generous for sanitizer builds on a busy machine

TEST(ReadDeadline, WaitForTheNextByteEndsAtTheDeadline) {
  struct Case {
    const char* name;
    std::string sent;  // and then nothing more, the connection still open
    std::string line;
  };
  const std::vector<Case> cases = {
      {"silent peer ends the line", "", ""},
      {"peek after a cr", "ab\r", "ab\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair s;
    if (!c.sent.empty()) {
      ASSERT_TRUE(s.send_from_peer(c.sent));
    }
    Elapsed elapsed;
    EXPECT_EQ(read_one(s.ours, line_buffer_size, elapsed.start + short_deadline), c.line);
    EXPECT_GE(elapsed(), short_deadline);
    EXPECT_LT(elapsed(), short_deadline + slack);
  }
}

TEST(ReadDeadline, PassedDeadlineCountsAsEndOfInput) {
  SocketPair s;
  ASSERT_TRUE(s.send_from_peer("ab\n"));
  EXPECT_EQ(read_one(s.ours, line_buffer_size, Clock::now() - 1ms), "");
  s.end_peer_output();
  EXPECT_EQ(s.unread(), "ab\n");
}

TEST(ReadDeadline, TricklingPeerIsCutOffAtTheWholeRequestDeadline) {
  SocketPair s;
  ASSERT_TRUE(s.send_from_peer("GET / HTTP/1.0\r\n"));
  std::atomic<bool> stop{false};
  // One byte every 50 ms would keep a per-receive time-out of 300 ms waiting for ever.
  std::thread trickler([&] {
    for (int i = 0; i < 60 && !stop; ++i) {
      send(s.peer, "a", 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(50ms);
    }
  });
  Elapsed elapsed;
  HttpRequest req;
  bool understood = read_request(s.ours, req, elapsed.start + short_deadline);
  auto took = elapsed();
  stop = true;
  trickler.join();
  EXPECT_FALSE(understood);
  EXPECT_GE(took, short_deadline);
  EXPECT_LT(took, short_deadline + slack);
}

// ---------------------------------------------------------------- request line

struct RequestLineCase {
  std::string line;
  bool ok;
  std::string method, path;
  int major, minor;
};

TEST(ParseRequestLine, MatchesThePatternExactly) {
  const std::string long_target = "/" + std::string(599, 'p');
  const std::vector<RequestLineCase> cases = {
      {"GET / HTTP/1.0\n", true, "GET", "/", 1, 0},
      {"HEAD /a?b=c HTTP/1.1 trailing\n", true, "HEAD", "/a?b=c", 1, 1},
      {"GET/ HTTP/1.1\n", true, "GET", "/", 1, 1},
      {"GET\t/x\t HTTP/ +1. -2\n", true, "GET", "/x", 1, -2},
      {"GET /xHTTP/1.0 HTTP/2.0", true, "GET", "/xHTTP/1.0", 2, 0},
      {"GET / HTTP/99999999999.0\n", true, "GET", "/", INT_MAX, 0},
      {std::string(15, 'M') + " / HTTP/1.0\n", true, std::string(15, 'M'), "/", 1, 0},
      {"GET " + long_target + " HTTP/1.0\n", true, "GET", long_target.substr(0, 511), 1, 0},
      {std::string(16, 'M') + " / HTTP/1.0\n", false, "", "", 0, 0},
      {"get / HTTP/1.0\n", false, "", "", 0, 0},
      {" GET / HTTP/1.0\n", false, "", "", 0, 0},
      {"1GET / HTTP/1.0\n", false, "", "", 0, 0},
      {"GET /\n", false, "", "", 0, 0},
      {"GET  HTTP/1.0\n", false, "", "", 0, 0},
      {"GET / http/1.0\n", false, "", "", 0, 0},
      {"GET / HTTP/10\n", false, "", "", 0, 0},
      {"GET / HTTP/1 .0\n", false, "", "", 0, 0},
      {"GET / HTTP/1.x\n", false, "", "", 0, 0},
      {"GET / HTTP/-.0\n", false, "", "", 0, 0},
      {"GET / HTTP/1.\n", false, "", "", 0, 0},
      {"", false, "", "", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 40));
    HttpRequest req;
    EXPECT_EQ(parse_request_line(c.line.c_str(), req), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(req.method, c.method);
    EXPECT_EQ(req.path, c.path);
    EXPECT_EQ(req.version_major, c.major);
    EXPECT_EQ(req.version_minor, c.minor);
  }
}

// ---------------------------------------------------------------- Host line

struct HostCase {
  std::string line;
  bool counts;
  std::string host;
  int port;
};

TEST(ApplyHostLine, TakesHostAndPortByTheValueRules) {
  const std::string long_name(100, 'h');
  const std::vector<HostCase> cases = {
      {"Host: a\n", true, "a", 80},
      {"Host:x\n", true, "x", 80},
      {"Host: \t a b\n", true, "a", 80},
      {"Host: b:8080\n", true, "b", 8080},
      {"Host: a:+90z\n", true, "a", 90},
      {"Host: a:-1\n", true, "a", -1},
      {"Host: a:1:2\n", true, "a", 1},
      {"Host: a:\n", true, "a:", 80},
      {"Host: :80\n", true, ":80", 80},
      {"Host: a:x\n", true, "a:x", 80},
      {"Host: a", true, "a", 80},
      {"Host: " + long_name + "\n", true, long_name.substr(0, 63), 80},
      {"Host: " + long_name + ":81\n", true, long_name.substr(0, 63), 81},
      {"Host: \t \n", false, "", 80},
      {"Host:\n", false, "", 80},
      {"host: a\n", false, "", 80},
      {"HOST: a\n", false, "", 80},
      {" Host: a\n", false, "", 80},
      {"Host : a\n", false, "", 80},
      {"X-Host: a\n", false, "", 80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 40));
    HttpRequest req;
    apply_host_line(c.line.c_str(), req);
    EXPECT_EQ(req.has_host, c.counts);
    EXPECT_EQ(req.host, c.host);
    EXPECT_EQ(req.port, c.port);
  }
}

// ---------------------------------------------------------------- read_request

struct RequestCase {
  const char* name;
  std::string raw;
  bool understood;
  std::string method, path, host;
  int port;
  std::string unread;  // what must still be in the socket afterwards
};

TEST(ReadRequest, ReadsUpToTheEmptyLineAndNoFurther) {
  const std::string headers = "Host: a\r\n\r\n";
  const std::vector<RequestCase> cases = {
      {"plain", "GET /x HTTP/1.0\r\nHost: a\r\nAccept: */*\r\n\r\nBODY", true, "GET", "/x", "a", 80, "BODY"},
      {"head with port", "HEAD /p HTTP/1.1\r\nHost: b:8080\r\n\r\n", true, "HEAD", "/p", "b", 8080, ""},
      {"lf endings", "GET / HTTP/1.0\nHost:x\n\nBODY", true, "GET", "/", "x", 80, "BODY"},
      {"lone cr endings", "GET / HTTP/1.0\rHost: a\r\rBODY", true, "GET", "/", "a", 80, "BODY"},
      {"cr cr lf ends the headers", "GET / HTTP/1.0\r\nHost: a\r\r\nX: 1\r\n\r\n", true, "GET", "/", "a", 80,
       "X: 1\r\n\r\n"},
      {"later host wins, earlier port stays", "GET / HTTP/1.0\r\nHost: a:81\r\nHost: b\r\n\r\n", true, "GET", "/",
       "b", 81, ""},
      {"host line then end of input", "GET / HTTP/1.0\r\nHost: a", true, "GET", "/", "a", 80, ""},
      {"host with only blanks", "GET / HTTP/1.0\r\nHost:  \t\r\n\r\nBODY", false, "GET", "/", "", 80, "BODY"},
      {"lower-case host header", "GET / HTTP/1.0\r\nhost: a\r\n\r\n", false, "GET", "/", "", 80, ""},
      {"no host before the empty line", "GET / HTTP/1.0\r\n\r\n" + headers, false, "GET", "/", "", 80, headers},
      {"no host before end of input", "GET / HTTP/1.0\r\n", false, "GET", "/", "", 80, ""},
      {"lower-case method", "get / HTTP/1.0\r\n" + headers, false, "", "", "", 80, headers},
      {"leading blank", " GET / HTTP/1.0\r\n" + headers, false, "", "", "", 80, headers},
      {"no version", "GET /\r\n" + headers, false, "", "", "", 80, headers},
      {"version without point", "GET / HTTP/10\r\n" + headers, false, "", "", "", 80, headers},
      {"empty input", "", false, "", "", "", 80, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair s;
    ASSERT_TRUE(s.send_from_peer(c.raw));
    s.end_peer_output();
    HttpRequest req;
    EXPECT_EQ(read_request(s.ours, req), c.understood);
    if (c.understood || !c.method.empty()) {
      EXPECT_EQ(req.method, c.method);
      EXPECT_EQ(req.path, c.path);
    }
    EXPECT_EQ(req.host, c.host);
    EXPECT_EQ(req.port, c.port);
    EXPECT_EQ(s.unread(), c.unread);
  }
}

TEST(ReadRequest, LogsEveryLineItRead) {
  struct LogCase {
    std::string raw, log;
  };
  const std::vector<LogCase> cases = {
      {"GET / HTTP/1.0\r\nHost: a\r\n\r\n",
       "Request: GET / HTTP/1.0\nHTTP Request: Host: a\n (8)HTTP Request: \n (1)"},
      {"GET / HTTP/1.0\nHost: a", "Request: GET / HTTP/1.0\nHTTP Request: Host: a (7)HTTP Request:  (0)"},
      {"get / HTTP/1.0\r\nHost: a\r\n\r\n", "Request: get / HTTP/1.0\n"},
  };
  settings.debug_to_stderr = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    SocketPair s;
    ASSERT_TRUE(s.send_from_peer(c.raw));
    s.end_peer_output();
    HttpRequest req;
    testing::internal::CaptureStderr();
    read_request(s.ours, req);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.log);
  }
}

// ---------------------------------------------------------------- answers

const std::string status_503 = "HTTP/1.0 503 Service Unavailable\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n";

TEST(Answers, BadRequestIsHeaderSentenceAndLineEnd) {
  SocketPair s(SOCK_SEQPACKET);
  send_bad_request(s.ours);
  const std::vector<std::string> want = {
      "HTTP/1.0 400 Bad Request\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n",
      "The server does not understand the request.", "\r\n"};
  const std::vector<std::string> sent = s.peer_records();
  EXPECT_EQ(sent, want);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].size(), 72u);
  EXPECT_EQ(sent[1].size(), 43u);
}

TEST(Answers, UnavailableCarriesEachMessageAsItsBody) {
  for (const char* message : {"Unable to open access profiles", "You do not have internet access at this time.",
                              "You do not have internet access for this network."}) {
    SCOPED_TRACE(message);
    SocketPair s(SOCK_SEQPACKET);
    send_unavailable(s.ours, message);
    EXPECT_EQ(s.peer_records(), (std::vector<std::string>{status_503, message, "\r\n"}));
  }
}

TEST(Answers, RedirectIsOneHeaderWithoutBody) {
  SocketPair s(SOCK_SEQPACKET);
  send_redirect(s.ours, "http://a:80/x");
  EXPECT_EQ(s.peer_records(),
            (std::vector<std::string>{
                "HTTP/1.0 302 Found\r\nLocation: http://a:80/x\r\nConnection: close\r\n\r\n"}));
}

TEST(Answers, StatusHeaderFillsCodeAndReason) {
  SocketPair s(SOCK_SEQPACKET);
  send_status_header(s.ours, 503, "Service Unavailable");
  EXPECT_EQ(s.peer_records(), (std::vector<std::string>{status_503}));
}

TEST(Answers, WritingToAPeerThatHasGoneLeavesTheProcessRunning) {
  EXPECT_EXIT(
      {
        signal(SIGPIPE, SIG_DFL);
        SocketPair s;
        s.peer.reset();
        send_bad_request(s.ours);
        send_unavailable(s.ours, "You do not have internet access at this time.");
        send_redirect(s.ours, "http://a:80/x");
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------- make_location_url

TEST(MakeLocationUrl, NamesThePortAndCutsALongPortText) {
  struct UrlCase {
    std::string host;
    int port;
    std::string path, url;
  };
  const std::string longest_host(63, 'h'), longest_path = "/" + std::string(510, 'p');
  const std::vector<UrlCase> cases = {
      {"a", 80, "/x", "http://a:80/x"},
      {"a", 65535, "/x", "http://a:65535/x"},
      {"a", 123456, "/x", "http://a:123456/"},
      {"a", -1, "/x", "http://a:-1/x"},
      {"a", INT_MIN, "/xyz", "http://a:-21474836"},
      {"a", 80, "", "http://a:80"},
      {longest_host, 65535, longest_path, "http://" + longest_host + ":65535" + longest_path},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto url = make_location_url(c.host, c.port, c.path);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(*url, c.url);
  }
  EXPECT_EQ(make_location_url(longest_host, 65535, longest_path)->size(), 587u);
}

}  // namespace
