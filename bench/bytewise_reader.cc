// SPDX-License-Identifier: GPL-2.0-or-later
#include "bytewise_reader.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "base/log.h"

namespace {

// Reads an HTTP request one byte per receive, with a poll before each that is bounded by a single
// absolute deadline. The request line is parsed first, then header lines go to apply_host_line
// until a blank line or the end of input. CR, LF and CRLF all end a line and are stored as one
// newline.
int poll_timeout(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return -1;
  Clock::time_point now = Clock::now();
  if (now >= deadline) return 0;
  // Rounded up, since receive_byte takes 0 as expired: 0.4 ms left gives 1.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

bool receive_byte(int sock, char* byte, int flags, Clock::time_point deadline) {
  for (;;) {
    int timeout = poll_timeout(deadline);
    if (timeout == 0) return false;
    pollfd p{sock, POLLIN, 0};
    int ready = poll(&p, 1, timeout);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return false;
    // Goes round again: poll_timeout ends the wait once the deadline has passed.
    if (ready == 0) continue;
    return recv(sock, byte, 1, flags) == 1;
  }
}

}  // namespace

int bytewise_read_line(int sock, char* buf, int size, Clock::time_point deadline) {
  if (size <= 0) return 0;
  int count = 0;
  char last = 0;
  while (count < size - 1 && last != '\n') {
    char byte;
    if (!receive_byte(sock, &byte, 0, deadline)) break;
    if (byte == '\r') {
      // Peeked, so that after a lone CR the next line's first byte stays in the socket.
      char next;
      if (receive_byte(sock, &next, MSG_PEEK, deadline) && next == '\n')
        receive_byte(sock, &next, 0, deadline);
      byte = '\n';
    }
    buf[count++] = byte;
    last = byte;
  }
  buf[count] = 0;
  return count;
}

bool bytewise_read_request(int sock, HttpRequest& req, Clock::time_point deadline) {
  req = HttpRequest{};
  char line[line_buffer_size];
  bytewise_read_line(sock, line, sizeof line, deadline);
  log_message(7, "Request: %s", line);
  if (!parse_request_line(line, req)) return false;
  int n;
  do {
    n = bytewise_read_line(sock, line, sizeof line, deadline);
    log_message(7, "HTTP Request: %s (%d)", line, n);
    apply_host_line(line, req);
  } while (n > 0 && std::strcmp(line, "\n") != 0);
  return understood(req);
}
