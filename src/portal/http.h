// One small HTTP/1.0 exchange per connection: read the request line and headers, write one answer.
#pragma once

#include <optional>
#include <string>

#include "portal/connection.h"

constexpr int line_buffer_size = 2048;  // a line holds at most 2047 characters
constexpr int answer_buffer_size = 2048;
constexpr size_t method_limit = 15;  // longer methods make the request malformed
constexpr size_t path_limit = 511;   // longer targets are cut
constexpr size_t host_limit = 63;    // longer Host values are cut

struct HttpRequest {
  std::string method;
  std::string path;
  int version_major = 0;
  int version_minor = 0;
  std::string host;
  int port = 80;
  bool has_host = false;
};

/// Reads one line ending in CR, CR LF or LF (stored as one LF), taking no byte beyond it.
/// Returns the bytes stored (0 to size - 1); the buffer is always terminated.
/// Past `deadline` the peer counts as gone.
int read_line(int sock, char* buf, int size, Clock::time_point deadline = Clock::time_point::max());

/// Matches "%[A-Z] %[^ \t\r\n] HTTP/%d.%d" into `req`; true when all four parts convert.
bool parse_request_line(const char* line, HttpRequest& req);

/// Applies one header line to `req` when it is a Host line with a value.
void apply_host_line(const char* line, HttpRequest& req);

/// Reads the request line and headers up to and including the empty line.
/// True when the request line had all four parts and a Host line with a value was seen.
bool read_request(int sock, HttpRequest& req,
                  Clock::time_point deadline = Clock::time_point::max());

void send_status_header(int sock, int code, const char* reason);
void send_bad_request(int sock);
void send_unavailable(int sock, const char* message);
void send_redirect(int sock, const char* location);

/// "http://host:port/path", cut to strlen(host) + strlen(path) + 13 characters; absent without
/// memory.
std::optional<std::string> make_location_url(const std::string& host, int port,
                                             const std::string& path);
