// SPDX-License-Identifier: GPL-2.0-or-later
// Feeds arbitrary bytes to the request reader as the portal session feeds it what a LAN peer
// sends, then writes every answer into a drained socket.
//
// Besides the sanitizers, each input is checked against a naive model of the reader: lines cut
// at CR, CR LF, LF or 2047 bytes, the request line and the Host lines judged by the C library's
// own scanf patterns (an absolute-form target by the URL's grammar, the Host name in any case,
// its port in 1 to 65535), and not a byte taken past the empty line; the Location carries
// printable ASCII only and, for a request that is understood, the whole URL. The reader is fed the
// input as the session's peeks show it, a chunk at a time, and then in pieces of every size the
// input itself chooses, as an event loop sees them arrive: it must come to the same request,
// taking the same bytes.
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "base/settings.h"
#include "portal/http.h"

namespace {

constexpr size_t max_input = 64 * 1024;

[[noreturn]] void fail(const char* what, const std::string& detail = "") {
  std::fprintf(stderr, "fuzz_http: %s %s\n", what, detail.c_str());
  std::abort();
}

#define EXPECT(cond, detail)          \
  do {                                \
    if (!(cond)) fail(#cond, detail); \
  } while (0)

struct SocketPair {
  int fd[2] = {-1, -1};
  SocketPair() {
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fd) != 0) fail("socketpair");
  }
  ~SocketPair() {
    for (int f : fd)
      if (f >= 0) close(f);
  }
  SocketPair(const SocketPair&) = delete;
  SocketPair& operator=(const SocketPair&) = delete;
};

// Everything `sock` has received so far, without waiting.
std::string drain_now(int sock) {
  std::string out;
  char chunk[8192];
  ssize_t n;
  while ((n = recv(sock, chunk, sizeof chunk, MSG_DONTWAIT)) > 0)
    out.append(chunk, static_cast<size_t>(n));
  return out;
}

int clamp_int(long v) {
  return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
}

// The input as a byte-at-a-time reader must split it.
struct ModelStream {
  const uint8_t* data;
  size_t size;
  size_t pos = 0;

  std::string line() {
    std::string out;
    while (out.size() < static_cast<size_t>(line_buffer_size - 1) && pos < size) {
      char b = static_cast<char>(data[pos++]);
      if (b == '\r') {
        if (pos < size && data[pos] == '\n') ++pos;
        b = '\n';
      }
      out += b;
      if (b == '\n') break;
    }
    return out;
  }
};

enum class Target { origin, absolute, refused };

// scheme "://" authority [path]: only http, with a host, no userinfo, a port of digits in range.
Target model_absolute_target(const std::string& target, HttpRequest& req) {
  size_t sep = target.find("://");
  if (sep == std::string::npos || sep == 0 || !std::isalpha(static_cast<unsigned char>(target[0])))
    return Target::origin;
  for (size_t i = 0; i < sep; ++i) {
    unsigned char c = static_cast<unsigned char>(target[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return Target::origin;
  }
  if (strncasecmp(target.c_str(), "http://", 7) != 0) return Target::refused;
  std::string rest = target.substr(7);
  size_t cut = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, cut);
  std::string path = cut == std::string::npos ? "" : rest.substr(cut);
  if (authority.find('@') != std::string::npos) return Target::refused;
  std::string host, port_text;
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string::npos) return Target::refused;
    host = authority.substr(0, close + 1);
    std::string tail = authority.substr(close + 1);
    if (!tail.empty() && tail[0] != ':') return Target::refused;
    if (!tail.empty()) port_text = tail.substr(1);
  } else {
    size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string::npos) port_text = authority.substr(colon + 1);
  }
  if (host.empty()) return Target::refused;
  long port = default_port;
  if (!port_text.empty()) {
    if (port_text.size() > 5 || port_text.find_first_not_of("0123456789") != std::string::npos)
      return Target::refused;
    port = std::strtol(port_text.c_str(), nullptr, 10);
    if (port < 1 || port > highest_port) return Target::refused;
  }
  req.host = host.substr(0, host_limit);
  req.port = static_cast<int>(port);
  req.host_from_target = true;
  if (path.empty() || path[0] != '/') path = "/" + path;
  req.path = path.substr(0, path_limit);
  return Target::absolute;
}

// The request line by the scanf pattern itself; methods over the field's limit are malformed.
bool model_request_line(const char* line, HttpRequest& req) {
  char method[line_buffer_size];
  char path[line_buffer_size];
  long major = 0, minor = 0;
  if (std::sscanf(line, "%2047[A-Z] %2047[^ \t\r\n] HTTP/%ld.%ld", method, path, &major, &minor) !=
      4)
    return false;
  if (std::strlen(method) > method_limit) return false;
  req.method = method;
  Target target = model_absolute_target(path, req);
  if (target == Target::refused) return false;
  if (target == Target::origin) req.path = std::string(path).substr(0, path_limit);
  req.version_major = clamp_int(major);
  req.version_minor = clamp_int(minor);
  return true;
}

void model_host_line(const char* line, HttpRequest& req) {
  char value[line_buffer_size];
  if (strncasecmp(line, "host:", 5) != 0 || std::sscanf(line + 5, "%2047s", value) != 1) return;
  req.has_host = true;
  char host[line_buffer_size];
  long port;
  std::string name = value;
  bool named_port = false;
  const char* close = value[0] == '[' ? std::strchr(value, ']') : nullptr;
  if (close && (close[1] == 0 || close[1] == ':')) {
    // An IPv6 literal, then no port, an empty one, a number, or else the value is the name.
    named_port = close[1] == ':' && std::sscanf(close + 1, ":%ld", &port) == 1;
    if (close[1] == 0 || close[2] == 0 || named_port)
      name.assign(value, static_cast<size_t>(close + 1 - value));
  } else if (std::sscanf(value, "%2047[^:]:%ld", host, &port) == 2) {
    name = host;
    named_port = true;
  } else if (std::sscanf(value, "%2047[^:]", host) == 1 && std::strlen(host) + 1 == name.size()) {
    name = host;  // an empty port: as none
  }
  if (named_port && (port < 1 || port > highest_port)) {
    req.bad_port = true;
    return;
  }
  if (req.host_from_target) return;
  req.host = name.substr(0, host_limit);
  if (named_port) req.port = static_cast<int>(port);
}

// What the reader must give, and how many input bytes it may take. `line_ok` tells whether
// the fields mean anything: after a malformed request line the caller only answers 400.
bool model_request(ModelStream& in, HttpRequest& req, bool& line_ok) {
  req = HttpRequest{};
  std::string line = in.line();
  line_ok = model_request_line(line.c_str(), req);
  if (!line_ok) return false;
  for (;;) {
    line = in.line();
    model_host_line(line.c_str(), req);
    if (line.empty() || std::strcmp(line.c_str(), "\n") == 0) break;
  }
  return req.has_host && !req.bad_port;
}

std::string describe(const HttpRequest& r) {
  return "method=[" + r.method + "] path=[" + r.path +
         "] version=" + std::to_string(r.version_major) + "." + std::to_string(r.version_minor) +
         " host=[" + r.host + "] port=" + std::to_string(r.port) +
         " has_host=" + std::to_string(r.has_host) +
         " from_target=" + std::to_string(r.host_from_target) +
         " bad_port=" + std::to_string(r.bad_port);
}

bool same(const HttpRequest& a, const HttpRequest& b) {
  return a.method == b.method && a.path == b.path && a.version_major == b.version_major &&
         a.version_minor == b.version_minor && a.host == b.host && a.port == b.port &&
         a.has_host == b.has_host && a.host_from_target == b.host_from_target &&
         a.bad_port == b.bad_port;
}

struct Read {
  bool understood;
  HttpRequest request;
  size_t taken;
};

// The reader fed the input from where it stopped, `piece(at)` bytes at a time, and finished
// when the input ends without the request having ended.
template <typename Piece>
Read read_in_pieces(const uint8_t* data, size_t size, Piece piece) {
  RequestReader reader;
  RequestReader::Status status = RequestReader::Status::need_more;
  size_t at = 0;
  while (status == RequestReader::Status::need_more && at < size) {
    size_t given = piece(at);
    if (given > size - at) given = size - at;
    size_t used = 0;
    status = reader.feed(reinterpret_cast<const char*>(data) + at, given, &used);
    EXPECT(used <= given, "the reader took more than it was given");
    if (status == RequestReader::Status::need_more)
      EXPECT(used == given, "the reader left bytes of a request it still reads");
    at += used;
  }
  if (status == RequestReader::Status::need_more) status = reader.finish();
  return {status == RequestReader::Status::request, reader.request(), at};
}

std::string model_encoded(const std::string& text) {
  std::string out;
  for (char c : text) {
    char hex[4];
    if (std::isgraph(static_cast<unsigned char>(c))) {
      out += c;
    } else {
      std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
      out += hex;
    }
  }
  return out;
}

void check_answers(const HttpRequest& req, bool understood) {
  SocketPair answer;
  int ours = answer.fd[0], peer = answer.fd[1];

  std::optional<std::string> url = make_location_url(req.host, req.port, req.path);
  EXPECT(url.has_value(), describe(req));
  std::string host = model_encoded(req.host), path = model_encoded(req.path);
  std::string full = "http://" + host + ":" + std::to_string(req.port) + path;
  size_t room = host.size() + path.size() + 13;
  EXPECT(*url == full.substr(0, room), *url);
  for (char c : *url) EXPECT(std::isgraph(static_cast<unsigned char>(c)), *url);
  // A request that is understood is sent to its whole URL.
  if (understood) EXPECT(*url == full, *url + " for " + describe(req));

  send_redirect(ours, url->c_str());
  std::string got = drain_now(peer);
  EXPECT(got == "HTTP/1.0 302 Found\r\nLocation: " + *url + "\r\nConnection: close\r\n\r\n", got);

  const std::string head = "Content-Type: text/html\r\nConnection: close\r\n\r\n";
  send_bad_request(ours);
  got = drain_now(peer);
  EXPECT(got == "HTTP/1.0 400 Bad Request\r\n" + head +
                    "The server does not understand the request.\r\n",
         got);

  send_unavailable(ours, req.path.c_str());
  got = drain_now(peer);
  EXPECT(got == "HTTP/1.0 503 Service Unavailable\r\n" + head + req.path + "\r\n", got);

  // A peer that has gone: the writes fail quietly and the process lives on.
  close(peer);
  answer.fd[1] = -1;
  send_redirect(ours, url->c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  settings.debug_to_stderr = 0;
  settings.verbosity = 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > max_input) return -1;
  // As the session feeds it: each time what one peek shows, at most a chunk.
  Read whole = read_in_pieces(data, size, [](size_t) { return size_t{line_buffer_size}; });
  const HttpRequest& req = whole.request;

  ModelStream model{data, size};
  HttpRequest expected;
  bool line_ok;
  bool expected_understood = model_request(model, expected, line_ok);
  EXPECT(whole.understood == expected_understood, describe(req));
  if (line_ok) EXPECT(same(req, expected), describe(req) + " expected " + describe(expected));
  EXPECT(whole.taken == model.pos, "took " + std::to_string(whole.taken) + " bytes, expected " +
                                       std::to_string(model.pos));
  EXPECT(whole.understood == understood(req), describe(req));

  // In pieces whose sizes come from the input's own bytes.
  Read pieces = read_in_pieces(data, size, [data](size_t at) { return size_t{1} + data[at] % 7; });
  EXPECT(pieces.understood == whole.understood, describe(pieces.request));
  EXPECT(pieces.taken == whole.taken, "pieces took " + std::to_string(pieces.taken) +
                                          " bytes, whole " + std::to_string(whole.taken));
  if (whole.understood) EXPECT(same(pieces.request, req), describe(pieces.request));

  check_answers(req, whole.understood);
  return 0;
}
