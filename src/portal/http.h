// SPDX-License-Identifier: GPL-2.0-or-later
// One small HTTP/1.0 exchange per connection: read the request line and headers, write one answer.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

constexpr int line_buffer_size = 2048;  // a line holds at most 2047 characters
constexpr size_t method_limit = 15;     // longer methods make the request malformed
constexpr size_t path_limit = 511;      // longer targets are cut
constexpr size_t host_limit = 63;       // longer Host values are cut
constexpr int default_port = 80;        // a Host without a port, or with an empty one
constexpr int highest_port = 65535;     // a port above it (or below 1) no URL can carry: 400

struct HttpRequest {
  std::string method;
  std::string path;  // the target as sent; of an absolute-form target, its path and query
  int version_major = 0;
  int version_minor = 0;
  std::string host;  // from the Host line, or from an absolute-form target, which wins over it
  int port = default_port;
  bool has_host = false;
  bool host_from_target = false;  // host and port are the absolute-form target's
  bool bad_port = false;          // a Host line named a port outside 1 to 65535
};

/// A request line with all four parts and a Host value whose port is valid.
bool understood(const HttpRequest& req);

/// Gathers one line at a time from bytes as they arrive: a line ends in CR, CR LF or LF (stored
/// as one LF) or when it holds `capacity` characters. After a CR it waits for the next byte, to
/// take it when it is the LF. It never takes a byte that belongs to the next line.
class LineAssembler {
 public:
  explicit LineAssembler(size_t capacity) : capacity_(capacity), complete_(capacity == 0) {}
  /// Takes bytes from the front of `data` up to the end of the line; returns how many.
  size_t feed(const char* data, size_t size);
  /// Nothing more will arrive: the line in progress, perhaps empty, is complete as it is.
  void finish();
  bool complete() const { return complete_; }
  /// The line so far; once complete, the whole line.
  const std::string& line() const { return line_; }
  /// Starts the next line after a complete one.
  void next();

 private:
  size_t capacity_;
  std::string line_;
  bool pending_cr_ = false;
  bool complete_;
};

/// The request line and headers of one request, read from bytes as they arrive, up to and
/// including the empty line and never a byte beyond it. Each line is logged as it completes.
class RequestReader {
 public:
  enum class Status {
    need_more,  // the request is not complete yet
    request,    // understood(): request line, Host value, valid port; up to the empty line
    malformed,  // anything else: answered with 400
  };
  /// Takes bytes from the front of `data`, never one past the end of the request, and counts
  /// them in `*consumed`.
  Status feed(const char* data, size_t size, size_t* consumed);
  /// The peer sends no more (end of input, an error, the deadline): the request ends as it is.
  Status finish();
  const HttpRequest& request() const { return request_; }

 private:
  void take_line();
  enum class Stage { request_line, headers };
  LineAssembler line_{line_buffer_size - 1};
  HttpRequest request_;
  Stage stage_ = Stage::request_line;
  Status status_ = Status::need_more;
};

/// Matches "%[A-Z] %[^ \t\r\n] HTTP/%d.%d" into `req`; true when all four parts convert and
/// a target of the form scheme "://" is an http URL with a host, no userinfo and a valid port.
bool parse_request_line(const char* line, HttpRequest& req);

/// Applies one header line to `req` when it is a Host line (the name in any case) with a value.
void apply_host_line(const char* line, HttpRequest& req);

void send_status_header(int sock, int code, const char* reason);
void send_bad_request(int sock);
void send_unavailable(int sock, const char* message);
void send_redirect(int sock, const char* location);

/// The 503 of send_unavailable with a sentence after the message, HTML-escaped, in the same body.
void send_unavailable_with(int sock, const char* message, const std::string& sentence);

/// The text with &, <, >, " and ' as HTML character references.
std::string html_escaped(const std::string& text);

/// When a refused device's next block begins, as its page says it: "Access resumes today at
/// 16:00.", "tomorrow", a weekday ("Tuesday") within the week, "next Tuesday" a week ahead.
/// `days_ahead` counts midnights from now (0 to 7), `weekday` (0 = Sunday) and `time_of_day` are
/// the block's start.
std::string resume_sentence(long long days_ahead, int weekday, int time_of_day);

/// "http://host:port/path" with every byte of host and path outside printable ASCII as %XX, cut to
/// the encoded lengths of host and path + 13 characters (only a port beyond five characters is
/// cut); absent without memory.
std::optional<std::string> make_location_url(const std::string& host, int port,
                                             const std::string& path);
