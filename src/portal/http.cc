#include "portal/http.h"

#include <sys/socket.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

#include "base/log.h"

namespace {

constexpr int log_debug = 7;
constexpr int answer_buffer_size = 2048;

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// An optionally signed decimal integer at `*p`, advancing `*p` past it.
// Saturates at the int range: the value is never used for arithmetic.
bool scan_int(const char** p, int* out) {
  const char* s = *p;
  bool negative = false;
  if (*s == '+' || *s == '-') negative = *s++ == '-';
  if (!is_digit(*s)) return false;
  long long value = 0;
  for (; is_digit(*s); ++s) {
    if (value <= INT_MAX) value = value * 10 + (*s - '0');
  }
  if (negative) value = -value;
  if (value > INT_MAX) value = INT_MAX;
  if (value < INT_MIN) value = INT_MIN;
  *out = static_cast<int>(value);
  *p = s;
  return true;
}

const char* skip_space(const char* s) {
  while (is_space(*s)) ++s;
  return s;
}

// Whether more pieces of the same answer follow: they then leave in one segment with the last.
enum class Piece { last, more };

void send_text(int sock, const char* text, size_t length, Piece piece = Piece::last) {
  // A peer that went away must not raise SIGPIPE; the result is deliberately ignored.
  int flags = MSG_NOSIGNAL | (piece == Piece::more ? MSG_MORE : 0);
  ssize_t sent = send(sock, text, length, flags);
  (void)sent;
}

void send_formatted_length(int sock, const char* text, int formatted, Piece piece = Piece::last) {
  if (formatted < 0) return;
  size_t length = static_cast<size_t>(formatted);
  if (length >= static_cast<size_t>(answer_buffer_size)) length = answer_buffer_size - 1;
  send_text(sock, text, length, piece);
}

void write_status_header(int sock, int code, const char* reason, Piece piece) {
  char header[answer_buffer_size];
  int n = std::snprintf(header, sizeof header,
                        "HTTP/1.0 %d %s\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n",
                        code, reason);
  send_formatted_length(sock, header, n, piece);
}

}  // namespace

size_t LineAssembler::feed(const char* data, size_t size) {
  size_t at = 0;
  while (at < size && !complete_) {
    char byte = data[at];
    if (pending_cr_) {
      // A CR and the LF after it are one line end; any other byte stays for the next line.
      pending_cr_ = false;
      complete_ = true;
      if (byte == '\n') ++at;
      break;
    }
    ++at;
    if (byte == '\n' || byte == '\r') {
      line_ += '\n';
      pending_cr_ = byte == '\r';
      complete_ = !pending_cr_;
    } else {
      line_ += byte;
      complete_ = line_.size() >= capacity_;
    }
  }
  return at;
}

void LineAssembler::finish() {
  pending_cr_ = false;
  complete_ = true;
}

void LineAssembler::next() {
  line_.clear();
  pending_cr_ = false;
  complete_ = capacity_ == 0;
}

void RequestReader::take_line() {
  const char* text = line_.line().c_str();
  int length = static_cast<int>(line_.line().size());
  if (stage_ == Stage::request_line) {
    log_message(log_debug, "Request: %s", text);
    // A malformed request line ends the request: its headers stay unread.
    if (parse_request_line(text, request_))
      stage_ = Stage::headers;
    else
      status_ = Status::malformed;
  } else {
    log_message(log_debug, "HTTP Request: %s (%d)", text, length);
    apply_host_line(text, request_);
    if (length == 0 || std::strcmp(text, "\n") == 0)
      status_ = request_.has_host ? Status::request : Status::malformed;
  }
  line_.next();
}

RequestReader::Status RequestReader::feed(const char* data, size_t size, size_t* consumed) {
  size_t at = 0;
  while (status_ == Status::need_more && at < size) {
    at += line_.feed(data + at, size - at);
    if (line_.complete()) take_line();
  }
  *consumed = at;
  return status_;
}

RequestReader::Status RequestReader::finish() {
  // The line in progress ends here; every read after it would give nothing.
  while (status_ == Status::need_more) {
    line_.finish();
    take_line();
  }
  return status_;
}

bool parse_request_line(const char* line, HttpRequest& req) {
  const char* s = line;
  const char* start = s;
  while (*s >= 'A' && *s <= 'Z') ++s;
  size_t method_length = static_cast<size_t>(s - start);
  if (method_length == 0 || method_length > method_limit) return false;
  req.method.assign(start, method_length);

  s = skip_space(s);
  start = s;
  while (*s && *s != ' ' && *s != '\t' && *s != '\r' && *s != '\n') ++s;
  size_t path_length = static_cast<size_t>(s - start);
  if (path_length == 0) return false;
  req.path.assign(start, path_length < path_limit ? path_length : path_limit);

  s = skip_space(s);
  if (std::strncmp(s, "HTTP/", 5) != 0) return false;
  s = skip_space(s + 5);
  if (!scan_int(&s, &req.version_major)) return false;
  if (*s++ != '.') return false;
  s = skip_space(s);
  return scan_int(&s, &req.version_minor);
}

void apply_host_line(const char* line, HttpRequest& req) {
  if (std::strncmp(line, "Host:", 5) != 0) return;
  const char* value = skip_space(line + 5);
  const char* end = value;
  while (*end && !is_space(*end)) ++end;
  if (end == value) return;
  req.has_host = true;

  const char* colon =
      static_cast<const char*>(std::memchr(value, ':', static_cast<size_t>(end - value)));
  const char* host_end = end;
  if (colon && colon != value) {
    const char* digits = colon + 1;
    int port;
    if (scan_int(&digits, &port)) {
      host_end = colon;
      req.port = port;
    }
  }
  size_t host_length = static_cast<size_t>(host_end - value);
  req.host.assign(value, host_length < host_limit ? host_length : host_limit);
}

void send_status_header(int sock, int code, const char* reason) {
  write_status_header(sock, code, reason, Piece::last);
}

// Three writes each, as before; the first two only hint that the third follows.
void send_bad_request(int sock) {
  static const char sentence[] = "The server does not understand the request.";
  write_status_header(sock, 400, "Bad Request", Piece::more);
  send_text(sock, sentence, sizeof sentence - 1, Piece::more);
  send_text(sock, "\r\n", 2);
}

void send_unavailable(int sock, const char* message) {
  write_status_header(sock, 503, "Service Unavailable", Piece::more);
  send_text(sock, message, std::strlen(message), Piece::more);
  send_text(sock, "\r\n", 2);
}

void send_unavailable_with(int sock, const char* message, const std::string& sentence) {
  std::string body = std::string(message) + " " + html_escaped(sentence) + "\r\n";
  write_status_header(sock, 503, "Service Unavailable", Piece::more);
  send_text(sock, body.data(), body.size());
}

std::string html_escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string resume_sentence(long long days_ahead, int weekday, int time_of_day) {
  static const char* const names[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                      "Thursday", "Friday", "Saturday"};
  const char* name = weekday >= 0 && weekday < 7 ? names[weekday] : "?";
  std::string day = days_ahead == 0   ? "today"
                    : days_ahead == 1 ? "tomorrow"
                    : days_ahead >= 7 ? std::string("next ") + name
                                      : std::string(name);
  char clock[16];
  std::snprintf(clock, sizeof clock, "%02d:%02d", time_of_day / 3600 % 24, time_of_day / 60 % 60);
  return "Access resumes " + day + " at " + clock + ".";
}

void send_redirect(int sock, const char* location) {
  char header[answer_buffer_size];
  int n =
      std::snprintf(header, sizeof header,
                    "HTTP/1.0 302 Found\r\nLocation: %s\r\nConnection: close\r\n\r\n", location);
  send_formatted_length(sock, header, n);
}

std::optional<std::string> make_location_url(const std::string& host, int port,
                                             const std::string& path) {
  // Room for "http://", ":", five characters of port and the terminator; a longer
  // port text costs characters at the end of the URL.
  size_t size = std::strlen(host.c_str()) + std::strlen(path.c_str()) + 14;
  try {
    std::string url(size, '\0');
    int n = std::snprintf(&url[0], size, "http://%s:%d%s", host.c_str(), port, path.c_str());
    if (n < 0) return std::nullopt;
    url.resize(static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1);
    return url;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}
