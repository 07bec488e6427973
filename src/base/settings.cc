// SPDX-License-Identifier: GPL-2.0-or-later
#include "base/settings.h"

#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

Settings settings;

const char usage_text[] =
    "\nUsage:\n"
    "   qeld [-D -F -t] [-v <level>] [-f port] -p <port> -j <js file> \n"
    "   [-r] <fw reset interval> -i <internal interface> -e <external interface>\n"
    "\n"
    "   -D\tdebug mode - logs to stderr\n"
    "   -F\truns in foreground\n"
    "   -t\tuse thread\n"
    "\n";
static_assert(sizeof(usage_text) - 1 == usage_length, "the usage text is 228 bytes");

void print_usage() {
  ssize_t written = write(STDERR_FILENO, usage_text, usage_length);
  (void)written;
  _exit(0);
}

int hours_to_sweeps(int hours) {
  long long sweeps = static_cast<long long>(hours) * 60 / 30;
  if (sweeps > INT_MAX) return INT_MAX;
  if (sweeps < INT_MIN) return INT_MIN;
  return static_cast<int>(sweeps);
}

namespace {

// atoi's reading (leading blanks, sign, digits, 0 for text that is no number), but a value
// beyond the int range saturates: atoi itself is undefined there, and glibc's wraps it, so
// "-p 4294969776" would come out as 2480.
int to_int(const char* text) {
  int saved = errno;
  long value = strtol(text, nullptr, 10);
  errno = saved;
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

// Two bits: one says "admitted", the other tells refused from filtered; any more would be
// bits that other programs lose.
bool parse_mark_mask(const char* text, uint32_t* mask) {
  if (!text || !*text || *text == '-' || *text == '+') return false;
  int saved = errno;
  errno = 0;
  char* end = nullptr;
  unsigned long long value = strtoull(text, &end, 0);
  bool ok = errno == 0 && *end == '\0' && value <= UINT32_MAX && __builtin_popcountll(value) == 2;
  errno = saved;
  if (ok) *mask = static_cast<uint32_t>(value);
  return ok;
}

}  // namespace

ParseResult parse_command_line(int argc, char** argv, Settings& out, std::string* error) {
  out = Settings{};
  // Before getopt, which knows no long options.
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) return ParseResult::version;
  optind = 0;  // full re-initialisation of getopt, so the parser can run more than once
  const char* port_text = nullptr;  // the last -p as given, for the refusal message
  const char* mask_text = nullptr;  // the last -m as given
  const char* backend_text = nullptr;  // the last -b as given
  int opt;
  while ((opt = getopt(argc, argv, "DFStnp:j:i:e:f:v:r:m:b:h")) != -1) {
    switch (opt) {
      case 'D': out.debug_to_stderr = 1; break;
      case 'F': out.foreground = 1; break;
      case 'S': out.supervised = 1; break;
      case 't': out.thread_mode = 1; break;
      case 'n': out.announce_resume = 1; break;
      case 'p':
        port_text = optarg;
        out.portal_port = to_int(optarg);
        break;
      case 'j': out.profile_path = optarg; break;
      case 'i': out.internal_if = optarg; break;
      case 'e': out.external_if = optarg; break;
      case 'f': out.filter_port = optarg; break;
      case 'v': out.verbosity = to_int(optarg); break;
      case 'r': out.reset_ticks = hours_to_sweeps(to_int(optarg)); break;
      case 'm': mask_text = optarg; break;
      case 'b': backend_text = optarg; break;
      case 'h': return ParseResult::usage;
      default: break;  // getopt has printed its diagnostic; go on
    }
  }
  if (!out.profile_path || !out.internal_if || !out.external_if) return ParseResult::usage;
  // A redirect to port 0 or to a port cut to 16 bits would lead every device nowhere.
  if (out.portal_port < 1 || out.portal_port > 65535) {
    if (error)
      *error = std::string("invalid portal port '") + port_text + "' (-p takes 1 to 65535)";
    return ParseResult::bad_value;
  }
  if (mask_text && !parse_mark_mask(mask_text, &out.mark_mask)) {
    if (error)
      *error = std::string("invalid mark mask '") + mask_text +
               "' (-m takes exactly two bits of the packet mark, such as 0x30000000)";
    return ParseResult::bad_value;
  }
  if (backend_text) {
    if (std::strcmp(backend_text, "nft") == 0) {
      out.backend = FirewallBackend::nft;
    } else if (std::strcmp(backend_text, "iptables") != 0) {
      if (error)
        *error = std::string("invalid firewall backend '") + backend_text +
                 "' (-b takes iptables or nft)";
      return ParseResult::bad_value;
    }
  }
  // The nftables table takes the filter's port as a number, not as text for a command.
  if (out.backend == FirewallBackend::nft && out.filter_port) {
    const std::string& port = *out.filter_port;
    char* end = nullptr;
    long value = std::strtol(port.c_str(), &end, 10);
    if (port.empty() || *end != '\0' || value < 1 || value > 65535) {
      if (error)
        *error = "invalid filter port '" + port + "' (-f takes 1 to 65535 with -b nft)";
      return ParseResult::bad_value;
    }
  }
  return ParseResult::ok;
}

const char* backend_word(FirewallBackend backend) {
  return backend == FirewallBackend::nft ? "nft" : "iptables";
}
