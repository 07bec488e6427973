// The line reader takes whole runs of bytes per receive; these cases hold it to the simple
// one-byte-per-receive reader below: the same lines, and the same bytes left in the socket
// after every line, for every input and buffer size.
#include <gtest/gtest.h>

#include <atomic>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "portal/http.h"
#include "support/socket_pair.h"

namespace {

using namespace std::chrono_literals;

// One receive per byte, a one-byte peek after a CR; no deadline. The model of read_line.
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

// Each read: the line it gave and what it left in the socket; up to and including the first
// empty read.
struct Trace {
  std::vector<std::string> lines, left;
  bool operator==(const Trace& o) const { return lines == o.lines && left == o.left; }
};

template <typename Reader>
Trace trace(const std::string& input, int size, Reader read) {
  SocketPair p;
  EXPECT_TRUE(p.send_from_peer(input));
  p.end_peer_output();
  Trace t;
  std::vector<char> buf(static_cast<size_t>(size > 0 ? size : 1), 'Z');
  for (int i = 0; i < 4000; ++i) {
    int n = read(p.ours, buf.data(), size);
    t.lines.emplace_back(buf.data(), static_cast<size_t>(n));
    t.left.push_back(p.waiting(input.size()));
    if (n == 0) break;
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

TEST(LineReader, SameLinesAndSameBytesLeftAsTheOneByteReader) {
  const auto daemon_reader = [](int sock, char* buf, int size) {
    return read_line(sock, buf, size);
  };
  for (const std::string& input : inputs()) {
    for (int size : {1, 2, 3, 4, 7, line_buffer_size}) {
      SCOPED_TRACE("size " + std::to_string(size) + ", input \"" + show(input) + "\"");
      Trace want = trace(input, size, reference_read_line);
      Trace got = trace(input, size, daemon_reader);
      ASSERT_EQ(got.lines, want.lines);
      ASSERT_EQ(got.left, want.left);
    }
  }
}

TEST(LineReader, LineEndSplitAcrossArrivalsIsReadAsOne) {
  struct Case {
    std::string first, later;
    std::vector<std::string> lines;
    std::string left;
  };
  const std::vector<Case> cases = {
      {"ab\r", "\ncd\n", {"ab\n", "cd\n"}, ""},  // the LF after the CR comes late
      {"ab\r", "cd\n", {"ab\n", "cd\n"}, ""},    // a lone CR, its next byte late
      {"ab", "c\r\nX", {"abc\n"}, "X"},          // the line itself in two pieces
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(show(c.first) + " | " + show(c.later));
    SocketPair p;
    ASSERT_TRUE(p.send_from_peer(c.first));
    std::thread late([&] {
      std::this_thread::sleep_for(50ms);
      EXPECT_TRUE(p.send_from_peer(c.later));
    });
    std::vector<std::string> lines;
    char buf[line_buffer_size];
    for (size_t i = 0; i < c.lines.size(); ++i) {
      int n = read_line(p.ours, buf, sizeof buf, Clock::now() + 2s);
      lines.emplace_back(buf, static_cast<size_t>(n));
    }
    late.join();
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(p.waiting(), c.left);
  }
}

TEST(LineReader, DeadlineEndsTheRequestWhileLinesAreStillWaiting) {
  // Tiny header lines keep the socket full: a writer tops it up for as long as the reader runs,
  // so there is always a next line waiting, and only the deadline can end the request (a socket
  // filled once could be read dry within the deadline on a fast machine).
  SocketPair p;
  ASSERT_TRUE(p.send_from_peer("GET / HTTP/1.0\r\n"));
  std::string block;
  while (block.size() < 4096) block += "X:\r\n";
  auto fill = [&] {
    while (send(p.peer, block.data(), block.size(), MSG_NOSIGNAL | MSG_DONTWAIT) > 0) {
    }
  };
  fill();
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // Bounded: a reader that ignored its deadline drains the rest and fails the time check.
    for (auto until = Clock::now() + 2s; !done && Clock::now() < until;) {
      fill();
      std::this_thread::sleep_for(100us);
    }
  });
  auto start = Clock::now();
  HttpRequest req;
  bool read = read_request(p.ours, req, start + 1ms);
  auto took = Clock::now() - start;
  done = true;
  writer.join();
  EXPECT_FALSE(read);
  EXPECT_LT(took, 500ms) << "the reader went on past its deadline";
  EXPECT_NE(p.waiting(1), "");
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
