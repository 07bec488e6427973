// SPDX-License-Identifier: GPL-2.0-or-later
#include "portal/http.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/settings.h"
#include "portal/session.h"
#include "support/socket_pair.h"

namespace {

using namespace std::chrono_literals;

// Checks the HTTP side in layers: request line and Host line by tables, the request reader under
// many splits of its input, the session's deadline, the exact bytes of the answers and the URL of
// a redirect. read_arriving() plays the part of the session and feeds raw bytes to a reader,
// giving an Outcome; answer_to() carries that on through make_location_url() and send_redirect()
// to the bytes a peer receives. Answers are read back through a socket pair's peer_records().
struct Outcome {
  RequestReader::Status status;
  HttpRequest request;
  std::string unread;  // what the reader did not take
};

// `raw` fed to a reader as it arrives, cut at `cuts`: each time everything that has arrived
// and not been taken, as the session feeds it; once all of it has arrived, the input ends.
Outcome read_arriving(const std::string& raw, const std::vector<size_t>& cuts) {
  RequestReader reader;
  RequestReader::Status status = RequestReader::Status::need_more;
  size_t taken = 0;
  // One round more than there are cuts: {3} for ten bytes gives arrivals at 3 and 10, and no cuts
  // give one arrival of everything. The loop stops once the reader has decided; bytes after that
  // are not offered and count as unread.
  for (size_t k = 0; k <= cuts.size() && status == RequestReader::Status::need_more; ++k) {
    size_t arrived = k < cuts.size() ? cuts[k] : raw.size();
    size_t used = 0;
    status = reader.feed(raw.data() + taken, arrived - taken, &used);
    taken += used;
    // Bytes of a request still being read are all taken: only the request's end leaves any.
    if (status == RequestReader::Status::need_more) {
      EXPECT_EQ(taken, arrived);
    }
  }
  // The input ended without the empty line, and finish() judges what is there: a request line and
  // "Host: a" make a request, the request line alone is malformed.
  if (status == RequestReader::Status::need_more) status = reader.finish();
  return {status, reader.request(), raw.substr(taken)};
}

// In one piece, cut once at every byte, and byte by byte.
std::vector<std::vector<size_t>> every_arrival(size_t size) {
  // The empty list is the arrival in one piece. For three bytes the result is {}, {1}, {2}, {1,2};
  // for two, byte by byte would only repeat {1} and is left out.
  std::vector<std::vector<size_t>> all = {{}};
  std::vector<size_t> byte_by_byte;
  for (size_t at = 1; at < size; ++at) {
    all.push_back({at});
    byte_by_byte.push_back(at);
  }
  if (size > 2) all.push_back(byte_by_byte);
  return all;
}

std::string show_cuts(const std::vector<size_t>& cuts) {
  if (cuts.empty()) return "in one piece";
  if (cuts.size() == 1) return "cut at " + std::to_string(cuts[0]);
  return "byte by byte";
}

// ---------------------------------------------------------------- request line

struct RequestLineCase {
  std::string line;
  bool ok;
  std::string method, path;
  int major, minor;
};

TEST(ParseRequestLine, MatchesThePatternExactly) {
  // 600 bytes, of which the parser keeps 511: a long path is shortened, while a method of sixteen
  // letters is refused.
  const std::string long_target = "/" + std::string(599, 'p');
  // The blank between method and path may be missing, and the version numbers may have blanks and
  // a sign before them, so "HTTP/ +1. -2" gives 1 and -2; a blank before the point is refused. A
  // number too large for an int becomes INT_MAX. In absolute form the path starts after the
  // authority, and a URL without one gives "/"; another scheme, userinfo, an empty host or a port
  // outside 1 to 65535 refuses the line.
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
      // Absolute form: the path of the URL; the host is the reader's table's.
      {"GET http://a HTTP/1.1\n", true, "GET", "/", 1, 1},
      {"GET hTTp://a/x?y HTTP/1.1\n", true, "GET", "/x?y", 1, 1},
      {"GET http://a" + long_target + " HTTP/1.1\n", true, "GET", long_target.substr(0, 511), 1, 1},
      {"GET https://a/ HTTP/1.1\n", false, "", "", 0, 0},
      {"GET ftp://a/ HTTP/1.1\n", false, "", "", 0, 0},
      {"GET http://u@a/ HTTP/1.1\n", false, "", "", 0, 0},
      {"GET http://u:p@a:80/ HTTP/1.1\n", false, "", "", 0, 0},
      {"GET http:///x HTTP/1.1\n", false, "", "", 0, 0},
      {"GET http://:80/ HTTP/1.1\n", false, "", "", 0, 0},
      {"GET http://a:0/ HTTP/1.1\n", false, "", "", 0, 0},
      {"GET http://a:65536/ HTTP/1.1\n", false, "", "", 0, 0},
      {"GET http://a:99999999999/ HTTP/1.1\n", false, "", "", 0, 0},
      {"GET http://a:+80/ HTTP/1.1\n", false, "", "", 0, 0},
      {"GET http://a:8x/ HTTP/1.1\n", false, "", "", 0, 0},
      {"GET http://[::1/ HTTP/1.1\n", false, "", "", 0, 0},
      {"GET http://[::1]x/ HTTP/1.1\n", false, "", "", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 40));
    HttpRequest req;
    EXPECT_EQ(parse_request_line(c.line.c_str(), req), c.ok);
    // After a refusal the fields are not compared, so the empty values in the table say nothing
    // about what the parser leaves there.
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
  // Whether the line sets has_host. A Host line with a bad port still does; one with only blanks
  // after the colon does not.
  bool counts;
  std::string host;
  int port;
  bool bad_port = false;  // the request is then answered 400
};

TEST(ApplyHostLine, TakesHostAndPortByTheValueRules) {
  // Only 63 bytes of the name are kept, yet the port is looked for after the whole name: 100
  // letters and ":81" still give port 81.
  const std::string long_name(100, 'h');
  // The value ends at the first blank or VT. A port may have a plus sign and stops at the first
  // byte that is no digit, so ":+90z" gives 90. An empty port leaves 80, but "a:x" has no port and
  // stays whole as the host. A number outside 1 to 65535 sets bad_port and leaves the host empty
  // and the port at 80.
  const std::vector<HostCase> cases = {
      {"Host: a\n", true, "a", 80},
      {"Host:x\n", true, "x", 80},
      {"Host: \t a b\n", true, "a", 80},
      {"Host: b:8080\n", true, "b", 8080},
      {"Host: a:+90z\n", true, "a", 90},
      {"Host: a:1:2\n", true, "a", 1},
      {"Host: a:1\n", true, "a", 1},
      {"Host: a:65535\n", true, "a", 65535},
      {"Host: a:-1\n", true, "", 80, true},
      {"Host: a:0\n", true, "", 80, true},
      {"Host: a:+0\n", true, "", 80, true},
      {"Host: a:65536\n", true, "", 80, true},
      {"Host: e.example:99999999999\n", true, "", 80, true},
      {"Host: a:\n", true, "a", 80},
      {"Host: [::1]:8080\n", true, "[::1]", 8080},
      {"Host: [fe80::1]\n", true, "[fe80::1]", 80},
      {"Host: [::1]:\n", true, "[::1]", 80},
      {"Host: [::1]:0\n", true, "", 80, true},
      {"Host: [::1]x\n", true, "[::1]x", 80},
      {"Host: [::1\n", true, "[::1", 80},
      {"host: a\n", true, "a", 80},
      {"HOST: a:81\n", true, "a", 81},
      {"hOsT:a\n", true, "a", 80},
      {"Host: a\vb\n", true, "a", 80},
      {"Host: a\xff\x1b\x7f\n", true, "a\xff\x1b\x7f", 80},
      {"Host: :80\n", true, ":80", 80},
      {"Host: a:x\n", true, "a:x", 80},
      {"Host: a", true, "a", 80},
      {"Host: " + long_name + "\n", true, long_name.substr(0, 63), 80},
      {"Host: " + long_name + ":81\n", true, long_name.substr(0, 63), 81},
      {"Host: \t \n", false, "", 80},
      {"Host:\n", false, "", 80},
      {" Host: a\n", false, "", 80},
      {"Hosts: a\n", false, "", 80},
      {"Host : a\n", false, "", 80},
      {"X-Host: a\n", false, "", 80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 40));
    // Each line meets a new request, so the 80 of a line without a port is the value the request
    // starts with; a line without a port does not reset one set earlier.
    HttpRequest req;
    apply_host_line(c.line.c_str(), req);
    EXPECT_EQ(req.has_host, c.counts);
    EXPECT_EQ(req.host, c.host);
    EXPECT_EQ(req.port, c.port);
    EXPECT_EQ(req.bad_port, c.bad_port);
  }
}

// ---------------------------------------------------------------- RequestReader

struct RequestCase {
  const char* name;
  std::string raw;  // and then the input ends
  bool understood;
  std::string method, path, host;
  int port;
  std::string unread;  // what the reader must leave untaken
};

TEST(RequestReader, ReadsUpToTheEmptyLineAndNoFurtherHoweverTheBytesArrive) {
  const std::string headers = "Host: a\r\n\r\n";
  // A line holds 2047 bytes: "GET " and the first 2043 of this target fill it, so the version is
  // not in it and the line is refused. What follows, from substr(2043) on, stays unread.
  const std::string long_target = "/" + std::string(2100, 'p');
  // It fills a line exactly, so its own CR LF comes out as a separate empty line and ends the
  // headers.
  const std::string longest_header = "X:" + std::string(2045, 'x');  // 2047 with its name
  // Refusal comes at two points. A request line that does not parse ends the reading at once, so
  // the headers stay unread. A missing Host or a bad port is judged only where the headers end, so
  // just the bytes after the empty line remain. A later Host line replaces the name but not the
  // port: a:81 and then b give b with 81. A good Host does not make up for a bad port before it.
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
      {"cr then end of input ends the line", "GET / HTTP/1.0\r\nHost: a\r", true, "GET", "/", "a", 80, ""},
      {"line end of a header cut at 2047 is an empty line",
       "GET / HTTP/1.0\r\nHost: a\r\n" + longest_header + "\r\nY: 1\r\n\r\n", true, "GET", "/", "a", 80,
       "Y: 1\r\n\r\n"},
      {"host with only blanks", "GET / HTTP/1.0\r\nHost:  \t\r\n\r\nBODY", false, "GET", "/", "", 80, "BODY"},
      {"lower-case host header", "GET / HTTP/1.0\r\nhost: a\r\n\r\nBODY", true, "GET", "/", "a", 80, "BODY"},
      {"absolute form: its authority wins over Host",
       "GET http://t:81/p HTTP/1.1\r\nHost: h:82\r\nHost: i\r\n\r\nBODY", true, "GET", "/p", "t", 81, "BODY"},
      {"absolute form still needs a Host line", "GET http://t/p HTTP/1.1\r\n\r\n", false, "GET", "/p", "t", 80, ""},
      {"absolute form with https: the headers stay unread", "GET https://t/ HTTP/1.1\r\n" + headers, false, "", "",
       "", 80, headers},
      {"bad port: read up to the empty line", "GET / HTTP/1.1\r\nHost: a:0\r\n\r\nBODY", false, "GET", "/", "", 80,
       "BODY"},
      {"bad port, even with a later good Host", "GET / HTTP/1.1\r\nHost: a:65536\r\nHost: a\r\n\r\n", false,
       "GET", "/", "a", 80, ""},
      {"no host before the empty line", "GET / HTTP/1.0\r\n\r\n" + headers, false, "GET", "/", "", 80, headers},
      {"no host before end of input", "GET / HTTP/1.0\r\n", false, "GET", "/", "", 80, ""},
      {"lower-case method", "get / HTTP/1.0\r\n" + headers, false, "", "", "", 80, headers},
      {"leading blank", " GET / HTTP/1.0\r\n" + headers, false, "", "", "", 80, headers},
      {"no version", "GET /\r\n" + headers, false, "", "", "", 80, headers},
      {"version without point", "GET / HTTP/10\r\n" + headers, false, "", "", "", 80, headers},
      {"request line cut at 2047 before its version", "GET " + long_target + " HTTP/1.0\r\n" + headers, false, "",
       "", "", 80, long_target.substr(2043) + " HTTP/1.0\r\n" + headers},
      {"empty input", "", false, "", "", "", 80, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The outcome must not depend on how the bytes arrive: a request of 40 bytes is read 41 times,
    // whole, with each of 39 single cuts, and byte by byte.
    for (const std::vector<size_t>& cuts : every_arrival(c.raw.size())) {
      SCOPED_TRACE(show_cuts(cuts));
      Outcome got = read_arriving(c.raw, cuts);
      EXPECT_EQ(got.status, c.understood ? RequestReader::Status::request
                                         : RequestReader::Status::malformed);
      // After a refused request line the method and path are not looked at. A request refused
      // later, for want of a Host line for example, has them, and they are compared.
      if (c.understood || !c.method.empty()) {
        EXPECT_EQ(got.request.method, c.method);
        EXPECT_EQ(got.request.path, c.path);
      }
      EXPECT_EQ(got.request.host, c.host);
      EXPECT_EQ(got.request.port, c.port);
      EXPECT_EQ(got.unread, c.unread);
      // A wrong case can fail at every cut, so the first failure ends the test and keeps the
      // report short.
      if (testing::Test::HasFailure()) return;
    }
  }
}

TEST(RequestReader, LogsEveryLineItRead) {
  struct LogCase {
    std::string raw, log;
  };
  // Header lines are logged with their length in brackets. "Host: a" with its line end counts 8,
  // since CR LF is stored as one LF; cut off by the end of input it counts 7, and the end itself
  // is logged as an empty line of length 0. After a refused request line no header is read, so
  // none is logged.
  const std::vector<LogCase> cases = {
      {"GET / HTTP/1.0\r\nHost: a\r\n\r\n",
       "Request: GET / HTTP/1.0\nHTTP Request: Host: a\n (8)HTTP Request: \n (1)"},
      {"GET / HTTP/1.0\nHost: a", "Request: GET / HTTP/1.0\nHTTP Request: Host: a (7)HTTP Request:  (0)"},
      {"get / HTTP/1.0\r\nHost: a\r\n\r\n", "Request: get / HTTP/1.0\n"},
  };
  settings.debug_to_stderr = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    // A line is logged once, when it is complete, however many pieces it came in.
    for (const std::vector<size_t>& cuts : {every_arrival(c.raw.size()).front(),
                                            every_arrival(c.raw.size()).back()}) {
      SCOPED_TRACE(show_cuts(cuts));
      // Started anew for each arrival, so the text compared is the log of one reading and a line
      // logged twice would show.
      testing::internal::CaptureStderr();
      read_arriving(c.raw, cuts);
      EXPECT_EQ(testing::internal::GetCapturedStderr(), c.log);
    }
  }
}

// ---------------------------------------------------------------- deadline

const std::string bad_request =
    "HTTP/1.0 400 Bad Request\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n"
    "The server does not understand the request.\r\n";

// The reader has no clock: the session ends the request with finish() at the connection's
// deadline, however the peer sends, and reads nothing that is still waiting then.
TEST(RequestDeadline, SessionEndsTheRequestAsItStandsAtTheDeadline) {
  struct Case {
    const char* name;
    std::string first;    // sent before the first event
    std::string trickle;  // sent before every later event up to the deadline
    std::string late;     // waiting when the deadline comes
  };
  // Whole header lines but never an empty one, so the peer can send 4096 bytes at each event
  // without ending its request.
  std::string tiny_headers;
  while (tiny_headers.size() < 4096) tiny_headers += "X:\r\n";
  // Every case ends in the same 400, even the last: its complete request arrives only at the
  // deadline and must not be read any more. In the others no Host line has come by then.
  const std::vector<Case> cases = {
      {"silent peer", "", "", ""},
      {"request line, then silence", "GET / HTTP/1.0\r\n", "", ""},
      {"peer trickling one header line", "GET / HTTP/1.0\r\n", "a", ""},
      {"headers keep coming", "GET / HTTP/1.0\r\n", tiny_headers, tiny_headers},
      {"whole request waiting at the deadline", "", "", "GET / HTTP/1.0\r\nHost: a\r\n\r\n"},
  };
  const Clock::time_point start = Clock::time_point() + 1h;  // the session reads no clock
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair s;
    ASSERT_TRUE(s.send_from_peer(c.first));
    ClientRecord client;
    strcpy(client.peer_ip, "10.9.9.9");
    client.client_socket = s.ours.release();  // the session closes it
    // Steps of 10 ms make thirty rounds, from 0 to 290 ms after the start; the deadline itself is
    // left for the calls after the loop.
    client.deadline = start + 300ms;
    PortalSession session(client);
    for (Clock::time_point now = start; now < client.deadline; now += 10ms) {
      if (now > start && !c.trickle.empty()) {
        ASSERT_TRUE(s.send_from_peer(c.trickle));
      }
      // With no new bytes the call must return instead of blocking, and must not take silence for
      // the end of input.
      ASSERT_EQ(session.on_readable(now), PortalSession::State::reading);
      ASSERT_EQ(session.on_timer(now), PortalSession::State::reading);
    }
    PortalSession::State state;
    // Either event can be the one that meets the deadline. With bytes waiting it is on_readable(),
    // which has to look at the time before it takes any of them.
    if (c.late.empty()) {
      state = session.on_timer(client.deadline);
    } else {
      ASSERT_TRUE(s.send_from_peer(c.late));
      state = session.on_readable(client.deadline);
    }
    EXPECT_NE(state, PortalSession::State::reading);  // answered: lingering, or done at once
    std::string answer;  // written before the session returns: nothing to wait for
    for (const std::string& piece : s.peer_records()) answer += piece;
    EXPECT_EQ(answer, bad_request);
  }
}

// ---------------------------------------------------------------- answers

const std::string status_503 = "HTTP/1.0 503 Service Unavailable\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n";

TEST(Answers, BadRequestIsHeaderSentenceAndLineEnd) {
  // SOCK_SEQPACKET keeps the boundaries between writes, so this pins the answer to three sends:
  // header, sentence, line end. On a stream socket they could run together.
  SocketPair s(SOCK_SEQPACKET);
  send_bad_request(s.ours);
  const std::vector<std::string> want = {
      "HTTP/1.0 400 Bad Request\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n",
      "The server does not understand the request.", "\r\n"};
  const std::vector<std::string> sent = s.peer_records();
  EXPECT_EQ(sent, want);
  ASSERT_EQ(sent.size(), 3u);
  // The three header lines and the empty one, each with its CR LF: 26 + 25 + 19 + 2 = 72.
  EXPECT_EQ(sent[0].size(), 72u);
  EXPECT_EQ(sent[1].size(), 43u);
}

TEST(Answers, UnavailableCarriesEachMessageAsItsBody) {
  for (const char* message : {"Unable to open access profiles", "You do not have internet access at this time.",
                              "You do not have internet access for this network."}) {
    SCOPED_TRACE(message);
    SocketPair s(SOCK_SEQPACKET);
    send_unavailable(s.ours, message);
    // The message goes out unchanged as a record of its own, between the shared header and a
    // closing CR LF.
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
  // The block runs in a child process with SIGPIPE at its default, where a write to the closed
  // peer is fatal unless the signal is suppressed for it. Death by signal does not satisfy
  // ExitedWithCode(0), and std::exit(0) is reached only if all three sends return.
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

// ---------------------------------------------------------------- request to answer

// The bytes a request earns when the decision admits the device: the 302 to the URL it asked
// for, or the 400.
std::string answer_to(const std::string& raw) {
  Outcome read = read_arriving(raw, {});
  SocketPair s;
  if (read.status != RequestReader::Status::request) {
    send_bad_request(s.ours);
  } else if (auto url =
                 make_location_url(read.request.host, read.request.port, read.request.path)) {
    // Without a URL nothing is written, and the empty answer would match none of the expected
    // texts.
    send_redirect(s.ours, url->c_str());
  }
  std::string answer;
  for (const std::string& piece : s.peer_records()) answer += piece;
  return answer;
}

std::string found(const std::string& location) {
  return "HTTP/1.0 302 Found\r\nLocation: " + location + "\r\nConnection: close\r\n\r\n";
}

TEST(RequestAnswer, EveryClientIsSentToTheUrlItAskedForOrGetsA400) {
  struct Case {
    const char* name;
    std::string raw;
    std::string answer;
  };
  // Host h is in every request that uses this, so an absolute-form case that redirects elsewhere
  // shows that the target's authority won.
  const std::string end = " HTTP/1.1\r\nHost: h\r\n\r\n";
  // The port is written even if none was given, as :80. Bytes outside printable ASCII become a
  // percent sign and two capital hex digits, in host and path alike, while a percent already there
  // stays, so /a%20b is not encoded twice. VT is encoded in a path but ends a Host value. A URL
  // without a path gets a slash before its query: A.example?q=1 becomes A.example:80/?q=1.
  const std::vector<Case> cases = {
      // As they always were.
      {"origin form", "GET /news?id=4" + end, found("http://h:80/news?id=4")},
      {"Host with a port", "GET /x HTTP/1.0\r\nHost: b.example:8080\r\n\r\n",
       found("http://b.example:8080/x")},
      {"a percent in the path stays", "GET /a%20b" + end, found("http://h:80/a%20b")},
      {"printable bytes stay", "GET /<\"{|}>^`\\" + end, found("http://h:80/<\"{|}>^`\\")},
      {"no Host line", "GET / HTTP/1.1\r\n\r\n", bad_request},
      // Header names in any case.
      {"lower-case host", "GET /x HTTP/1.1\r\nhost: h\r\n\r\n", found("http://h:80/x")},
      {"upper-case HOST", "GET /x HTTP/1.1\r\nHOST: h:8080\r\n\r\n", found("http://h:8080/x")},
      // Absolute form.
      {"absolute form", "GET http://absolute/ HTTP/1.1\r\nHost: absolute\r\n\r\n",
       found("http://absolute:80/")},
      {"absolute form: the target's authority wins",
       "GET http://a.example:8080/p?q HTTP/1.1\r\nHost: b.example:81\r\n\r\n",
       found("http://a.example:8080/p?q")},
      {"absolute form without a path", "GET HTTP://A.example?q=1" + end,
       found("http://A.example:80/?q=1")},
      {"absolute form with an empty port", "GET http://a:/p" + end, found("http://a:80/p")},
      {"absolute form with an IPv6 literal", "GET http://[::1]:8080/v6" + end,
       found("http://[::1]:8080/v6")},
      {"absolute form without Host", "GET http://a/ HTTP/1.1\r\n\r\n", bad_request},
      {"absolute form with https", "GET https://a/" + end, bad_request},
      {"absolute form with another scheme", "GET ftp://a/" + end, bad_request},
      {"absolute form with userinfo", "GET http://u@h/" + end, bad_request},
      {"absolute form without a host", "GET http:///x" + end, bad_request},
      {"absolute form with a bad port", "GET http://a:65536/" + end, bad_request},
      // Ports.
      {"port of eleven digits", "GET /x HTTP/1.1\r\nHost: e.example:99999999999\r\n\r\n",
       bad_request},
      {"port 0", "GET /x HTTP/1.1\r\nHost: e.example:0\r\n\r\n", bad_request},
      {"negative port", "GET /x HTTP/1.1\r\nHost: e.example:-1\r\n\r\n", bad_request},
      {"port 65536", "GET /x HTTP/1.1\r\nHost: e.example:65536\r\n\r\n", bad_request},
      {"port 65535", "GET /x HTTP/1.1\r\nHost: e.example:65535\r\n\r\n",
       found("http://e.example:65535/x")},
      {"empty port", "GET /x HTTP/1.1\r\nHost: h:\r\n\r\n", found("http://h:80/x")},
      {"IPv6 literal with a port", "GET /x HTTP/1.1\r\nHost: [::1]:80\r\n\r\n",
       found("http://[::1]:80/x")},
      {"IPv6 literal without a port", "GET /x HTTP/1.1\r\nHost: [fe80::1]\r\n\r\n",
       found("http://[fe80::1]:80/x")},
      // Bytes outside printable ASCII.
      {"control and 8-bit bytes in the path", "GET /a\x01\x7f\xff\v\f\x1b" + end,
       found("http://h:80/a%01%7F%FF%0B%0C%1B")},
      {"control and 8-bit bytes in the Host",
       "GET /x HTTP/1.1\r\nHost: h\xff\x1b\x7f\x01:81\r\n\r\n", found("http://h%FF%1B%7F%01:81/x")},
      {"VT ends the Host value", "GET /x HTTP/1.1\r\nHost: h\vi\r\n\r\n", found("http://h:80/x")},
      {"8-bit bytes in an absolute-form target", "GET http://caf\xc3\xa9/\xe2\x82\xac" + end,
       found("http://caf%C3%A9:80/%E2%82%AC")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(answer_to(c.raw), c.answer);
  }
}

// ---------------------------------------------------------------- make_location_url

TEST(MakeLocationUrl, NamesThePortEncodesAndCutsALongPortText) {
  struct UrlCase {
    std::string host;
    int port;
    std::string path, url;
  };
  // 63 and 511 bytes are the most that parsing keeps of a host and a path.
  const std::string longest_host(63, 'h'), longest_path = "/" + std::string(510, 'p');
  // The expected URLs are cut to the length of the encoded host and path with a five-character
  // port. For a, 123456 and /x that is 7 + 1 + 1 + 5 + 2 = 16 bytes, and the sixth digit pushes
  // out the x. The cut can fall within an encoded byte, so %FF ends as %F. INT_MIN with /xyz has
  // 18 bytes, which its digits use up before the path begins.
  const std::vector<UrlCase> cases = {
      {"a", 80, "/x", "http://a:80/x"},
      {"a", 65535, "/x", "http://a:65535/x"},
      {"a", 123456, "/x", "http://a:123456/"},
      {"a", -1, "/x", "http://a:-1/x"},
      {"a", INT_MIN, "/xyz", "http://a:-21474836"},
      {"a", 80, "", "http://a:80"},
      {"a\x7f", 80, "/\x01\xff", "http://a%7F:80/%01%FF"},
      {"a", 123456, "/\xff", "http://a:123456/%F"},
      {longest_host, 65535, longest_path, "http://" + longest_host + ":65535" + longest_path},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto url = make_location_url(c.host, c.port, c.path);
    // The next line dereferences the result, so the test has to stop if there is none.
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(*url, c.url);
  }
  EXPECT_EQ(make_location_url(longest_host, 65535, longest_path)->size(), 587u);
}

}  // namespace
