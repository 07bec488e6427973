// SPDX-License-Identifier: GPL-2.0-or-later
#include "portal/http.h"

#include <sys/socket.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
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

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether `s` begins with `prefix` (lower case), letters in any case.
bool starts_with_any_case(const char* s, const char* prefix) {
  for (; *prefix; ++s, ++prefix)
    if (lower(*s) != *prefix) return false;
  return true;
}

bool is_alpha(char c) {
  return lower(c) >= 'a' && lower(c) <= 'z';
}

bool valid_port(int port) {
  return port >= 1 && port <= highest_port;
}

// The length of a URI scheme followed by "://" at the start of `target` (RFC 3986: a letter,
// then letters, digits, "+", "-", "."); 0 when the target does not begin so.
size_t scheme_length(const std::string& target) {
  if (target.empty() || !is_alpha(target[0])) return 0;
  size_t n = 1;
  while (n < target.size() && (is_alpha(target[n]) || is_digit(target[n]) || target[n] == '+' ||
                               target[n] == '-' || target[n] == '.'))
    ++n;
  return target.compare(n, 3, "://") == 0 ? n : 0;
}

// An absolute-form target (RFC 9112 3.2.2) names the host itself: only an http URL whose
// authority has a host, no userinfo (RFC 9110 4.2.4: an error, it hides the real host) and
// either no port, an empty one or one of 1 to 65535 in digits can be redirected to.
bool take_absolute_target(const std::string& target, size_t scheme, HttpRequest& req) {
  if (scheme != 4 || !starts_with_any_case(target.c_str(), "http")) return false;
  size_t from = scheme + 3;
  size_t to = target.find_first_of("/?#", from);
  if (to == std::string::npos) to = target.size();
  std::string authority = target.substr(from, to - from);
  if (authority.find('@') != std::string::npos) return false;

  // A bracketed IPv6 literal keeps its colons; elsewhere the first colon begins the port.
  size_t host_end = authority.find(':');
  if (!authority.empty() && authority[0] == '[') {
    size_t bracket = authority.find(']');
    if (bracket == std::string::npos) return false;
    host_end = bracket + 1;
    if (host_end < authority.size() && authority[host_end] != ':') return false;
  }
  if (host_end == std::string::npos) host_end = authority.size();
  if (host_end == 0) return false;
  int port = default_port;
  if (host_end + 1 < authority.size()) {
    std::string digits = authority.substr(host_end + 1);
    if (digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
      return false;
    port = std::atoi(digits.c_str());
    if (!valid_port(port)) return false;
  }

  req.host = authority.substr(0, host_end < host_limit ? host_end : host_limit);
  req.port = port;
  req.host_from_target = true;
  // An empty path is "/" (RFC 9110 4.2.3).
  std::string path = target.substr(to);
  if (path.empty() || path[0] != '/') path.insert(0, "/");
  req.path = path.substr(0, path_limit);
  return true;
}

// The bytes a Location may carry as they are: printable ASCII. CR and LF never reach here
// (they end the line), so this is about what a client shows or chokes on, not injection.
void append_encoded(std::string& url, const std::string& text) {
  static const char hex[] = "0123456789ABCDEF";
  for (char c : text) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (byte > 0x20 && byte < 0x7f) {
      url += c;
    } else {
      url += '%';
      url += hex[byte >> 4];
      url += hex[byte & 0xf];
    }
  }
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
      status_ = understood(request_) ? Status::request : Status::malformed;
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

bool understood(const HttpRequest& req) {
  return !req.method.empty() && req.has_host && !req.bad_port;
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
  std::string target(start, path_length);
  if (size_t scheme = scheme_length(target)) {
    if (!take_absolute_target(target, scheme, req)) return false;
  } else {
    req.path = target.substr(0, path_limit);
  }

  s = skip_space(s);
  if (std::strncmp(s, "HTTP/", 5) != 0) return false;
  s = skip_space(s + 5);
  if (!scan_int(&s, &req.version_major)) return false;
  if (*s++ != '.') return false;
  s = skip_space(s);
  return scan_int(&s, &req.version_minor);
}

void apply_host_line(const char* line, HttpRequest& req) {
  // Field names are case-insensitive (RFC 9110 5.1).
  if (!starts_with_any_case(line, "host:")) return;
  const char* value = skip_space(line + 5);
  const char* end = value;
  while (*end && !is_space(*end)) ++end;
  if (end == value) return;
  req.has_host = true;

  // Where the port's colon would be: after a bracketed IPv6 literal (its end when it has no
  // port), else the first colon, unless the value begins with it.
  size_t length = static_cast<size_t>(end - value);
  const char* colon = nullptr;
  const char* bracket =
      *value == '[' ? static_cast<const char*>(std::memchr(value, ']', length)) : nullptr;
  if (bracket && (bracket + 1 == end || bracket[1] == ':')) {
    colon = bracket + 1;
  } else {
    colon = static_cast<const char*>(std::memchr(value, ':', length));
    if (colon == value) colon = nullptr;
  }

  const char* host_end = end;
  if (colon && colon + 1 >= end) {
    host_end = colon;  // no port, or an empty one: the same as none (RFC 3986 3.2.3)
  } else if (colon) {
    const char* digits = colon + 1;
    int port;
    if (scan_int(&digits, &port)) {
      if (!valid_port(port)) {
        // No URL can carry it; RFC 9112 3.2 answers an invalid Host with 400.
        req.bad_port = true;
        return;
      }
      host_end = colon;
      if (!req.host_from_target) req.port = port;
    }
  }
  // The authority of an absolute-form target wins over Host (RFC 9112 3.2.2).
  if (req.host_from_target) return;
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
  try {
    std::string encoded_host, encoded_path;
    append_encoded(encoded_host, host);
    append_encoded(encoded_path, path);
    std::string url = "http://" + encoded_host + ":" + std::to_string(port) + encoded_path;
    // Room for "http://", ":" and five characters of port; a longer port text (never one of
    // a request that is understood) costs characters at the end of the URL.
    size_t room = encoded_host.size() + encoded_path.size() + 13;
    if (url.size() > room) url.resize(room);
    return url;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}
