// Placeholder until the HTTP exchange is written.
#include "portal/http.h"

int read_line(int, char* buf, int size, Clock::time_point) {
  if (size > 0) buf[0] = 0;
  return 0;
}
bool parse_request_line(const char*, HttpRequest&) { return false; }
void apply_host_line(const char*, HttpRequest&) {}
bool read_request(int, HttpRequest&, Clock::time_point) { return false; }
void send_status_header(int, int, const char*) {}
void send_bad_request(int) {}
void send_unavailable(int, const char*) {}
void send_redirect(int, const char*) {}
std::optional<std::string> make_location_url(const std::string&, int, const std::string&) { return std::nullopt; }
