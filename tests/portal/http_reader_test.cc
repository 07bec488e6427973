// SPDX-License-Identifier: GPL-2.0-or-later
// The line assembler takes whole runs of bytes at a time, as they arrive; these cases hold it to
// the simple one-byte-per-receive reader below: the same lines, and the same bytes left over
// after every line, for every input, capacity and way the input arrives in pieces.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "portal/connection.h"
#include "portal/http.h"
#include "support/socket_pair.h"

namespace {

using namespace std::chrono_literals;

// One receive per byte, a one-byte peek after a CR; no deadline. The model of the assembler
// with a capacity of size - 1.
int reference_read_line(int sock, char* buf, int size) {
  if (size <= 0) return 0;
  int count = 0;
  char last = 0;
  while (count < size - 1 && last != '\n') {
    char byte;
    if (recv(sock, &byte, 1, 0) != 1) break;
    if (byte == '\r') {
      char next;
      if (recv(sock, &next, 1, MSG_PEEK) == 1 && next == '\n') recv(sock, &next, 1, 0);
      byte = '\n';
    }
    buf[count++] = byte;
    last = byte;
  }
  buf[count] = 0;
  return count;
}

// Each line read and what was left of the input after it; up to and including the first
// empty line, which only the end of the input (or no capacity at all) gives.
struct Trace {
  std::vector<std::string> lines, left;
};

constexpr int most_lines = 4000;  // a trace ends after this many lines, even if the input holds more

Trace reference_trace(const std::string& input, int size) {
  SocketPair p;
  EXPECT_TRUE(p.send_from_peer(input));
  p.end_peer_output();
  Trace t;
  std::vector<char> buf(static_cast<size_t>(size > 0 ? size : 1), 'Z');
  for (int i = 0; i < most_lines; ++i) {
    int n = reference_read_line(p.ours, buf.data(), size);
    t.lines.emplace_back(buf.data(), static_cast<size_t>(n));
    t.left.push_back(p.waiting(input.size()));
    if (n == 0) break;
  }
  return t;
}

// How an input of `size` bytes arrives: `cuts` are the ends of every piece but the last.
struct Arrival {
  std::string name;
  std::vector<size_t> cuts;
};

Arrival in_pieces(size_t size, size_t piece) {
  Arrival a{"in pieces of " + std::to_string(piece), {}};
  for (size_t at = piece; at < size; at += piece) a.cuts.push_back(at);
  return a;
}

// In one piece, cut once at every byte, and byte by byte.
std::vector<Arrival> every_arrival(size_t size) {
  std::vector<Arrival> all = {{"in one piece", {}}};
  for (size_t at = 1; at < size; ++at) all.push_back({"cut at " + std::to_string(at), {at}});
  if (size > 2) all.push_back(in_pieces(size, 1));
  return all;
}

// The assembler fed `input` as it arrives: each time it is handed everything that has arrived
// and not been taken, as the session hands it what a peek shows. Once all of it has arrived
// and been taken, the input ends (finish()).
Trace assemble(const std::string& input, size_t capacity, const std::vector<size_t>& cuts) {
  LineAssembler line(capacity);
  Trace t;
  size_t taken = 0, arrived = 0, next_cut = 0;
  for (int i = 0; i < most_lines; ++i) {
    while (!line.complete()) {
      if (taken == arrived) {
        if (arrived == input.size()) {
          line.finish();
          break;
        }
        arrived = next_cut < cuts.size() ? cuts[next_cut++] : input.size();
      }
      size_t used = line.feed(input.data() + taken, arrived - taken);
      EXPECT_LE(used, arrived - taken);
      taken += used;
    }
    t.lines.push_back(line.line());
    t.left.push_back(input.substr(taken));
    if (line.line().empty()) break;
    line.next();
  }
  return t;
}

std::string show(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\r')
      out += "\\r";
    else if (c == '\n')
      out += "\\n";
    else if (c == '\0')
      out += "\\0";
    else
      out += c;
  }
  return out.size() > 80 ? out.substr(0, 80) + "..." : out;
}

TEST(LineAssembler, SplitsInputIntoLinesHoweverItArrives) {
  struct Case {
    const char* name;
    std::string input;
    size_t capacity;
    std::vector<std::string> lines;  // up to and including the first empty one
    std::string left;                // what the assembler never took
  };
  const size_t daemon = line_buffer_size - 1;
  const std::vector<Case> cases = {
      {"crlf", "ab\r\ncd\r\n", daemon, {"ab\n", "cd\n", ""}, ""},
      {"lf", "ab\ncd\n", daemon, {"ab\n", "cd\n", ""}, ""},
      {"lone cr leaves the next byte", "ab\rcd\r", daemon, {"ab\n", "cd\n", ""}, ""},
      {"cr cr lf is a line and an empty line", "ab\r\r\nX", daemon, {"ab\n", "\n", "X", ""}, ""},
      {"input ends mid-line", "GET / HT", daemon, {"GET / HT", ""}, ""},
      {"zero byte stored as it came", std::string("a\0b\n", 4), daemon,
       {std::string("a\0b\n", 4), ""}, ""},
      {"cut at the capacity, rest is the next line", "abcdefg\n", 3, {"abc", "def", "g\n", ""}, ""},
      {"cut just before the lf", "abc\n", 3, {"abc", "\n", ""}, ""},
      {"the daemon's lines are cut at 2047", std::string(2050, 'x') + "\nnext\n", daemon,
       {std::string(2047, 'x'), "xxx\n", "next\n", ""}, ""},
      {"no capacity takes nothing", "ab\n", 0, {""}, "ab\n"},
      {"empty input", "", daemon, {""}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const Arrival& a : every_arrival(c.input.size())) {
      SCOPED_TRACE(a.name);
      Trace got = assemble(c.input, c.capacity, a.cuts);
      EXPECT_EQ(got.lines, c.lines);
      EXPECT_EQ(got.left.back(), c.left);
      if (testing::Test::HasFailure()) return;
    }
  }
}

std::vector<std::string> inputs() {
  std::vector<std::string> in = {
      "",
      "\r",
      "\n",
      "\r\n",
      "\r\r",
      "\n\r",
      "\r\r\n",
      "\r\n\r\n",
      "a\rb\nc\r\nd",
      "ab\r\ncd\n",
      "ab\rcd\n",
      "abc\r\nX",
      "GET / HTTP/1.0\r\nHost: a\r\n\r\nBODY",
      "GET / HTTP/1.0\rHost: a\r\rBODY",
      std::string("a\0\r\0\n\0", 6),
      std::string(2046, 'x') + "\r\nrest\n",
      std::string(2047, 'x') + "\r\nrest\n",
      std::string(2047, 'x') + "\rrest\n",
      std::string(2048, 'x') + "\nrest",
      std::string(5000, 'y') + "\r",
  };
  // Random texts over a small alphabet thick with line ends, seeded: the same every run.
  std::mt19937 random(20240611);
  const char alphabet[] = {'a', 'b', ' ', ':', '\r', '\r', '\n', '\n', '\0'};
  for (int i = 0; i < 400; ++i) {
    size_t length = random() % 40;
    if (i % 50 == 0) length += 2040;
    std::string s;
    for (size_t k = 0; k < length; ++k) s += alphabet[random() % sizeof alphabet];
    in.push_back(s);
  }
  return in;
}

TEST(LineAssembler, SameLinesAndSameBytesLeftAsTheOneByteReader) {
  for (const std::string& input : inputs()) {
    for (int size : {1, 2, 3, 4, 7, line_buffer_size}) {
      SCOPED_TRACE("size " + std::to_string(size) + ", input \"" + show(input) + "\"");
      Trace want = reference_trace(input, size);
      // Pieces of one to three bytes put every line end, CR LF pairs split or not, at the end
      // of an arrival.
      for (const Arrival& a : {Arrival{"in one piece", {}}, in_pieces(input.size(), 1),
                               in_pieces(input.size(), 2), in_pieces(input.size(), 3)}) {
        SCOPED_TRACE(a.name);
        Trace got = assemble(input, static_cast<size_t>(size - 1), a.cuts);
        ASSERT_EQ(got.lines, want.lines);
        ASSERT_EQ(got.left, want.left);
      }
    }
  }
}

// What arrives at the peer within `wait`, the connection still open.
std::string arrived(const SocketPair& pair, std::chrono::milliseconds wait, size_t expected) {
  std::string got;
  auto until = Clock::now() + wait;
  while (got.size() < expected && Clock::now() < until) {
    pollfd p{pair.peer, POLLIN, 0};
    if (poll(&p, 1, 10) <= 0) continue;
    char chunk[1024];
    ssize_t n = recv(pair.peer, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    got.append(chunk, static_cast<size_t>(n));
  }
  return got;
}

TEST(Answers, ArriveWholeBeforeTheConnectionIsClosed) {
  // The pieces of an answer may be held back to leave together, but never until the close.
  const std::string header = "Content-Type: text/html\r\nConnection: close\r\n\r\n";
  struct Case {
    const char* name;
    void (*write)(int);
    std::string want;
  };
  const std::vector<Case> cases = {
      {"400", [](int s) { send_bad_request(s); },
       "HTTP/1.0 400 Bad Request\r\n" + header + "The server does not understand the request.\r\n"},
      {"503", [](int s) { send_unavailable(s, "You do not have internet access at this time."); },
       "HTTP/1.0 503 Service Unavailable\r\n" + header +
           "You do not have internet access at this time.\r\n"},
      {"status header", [](int s) { send_status_header(s, 503, "Service Unavailable"); },
       "HTTP/1.0 503 Service Unavailable\r\n" + header},
      {"302", [](int s) { send_redirect(s, "http://a:80/x"); },
       "HTTP/1.0 302 Found\r\nLocation: http://a:80/x\r\nConnection: close\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Over TCP, where a held-back piece of an answer would really wait.
    SocketPair t = SocketPair::over_loopback();
    ASSERT_TRUE(t.connected());
    c.write(t.ours);
    EXPECT_EQ(arrived(t, 100ms, c.want.size()), c.want);
  }
}

}  // namespace
