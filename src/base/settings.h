// SPDX-License-Identifier: GPL-2.0-or-later
// Command-line settings of the daemon: one record, written once at start, read-only afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

/// What drives the kernel's packet filter: the iptables programs, or the daemon's own nftables
/// table through netlink (-b nft).
enum class FirewallBackend { iptables, nft };

struct Settings {
  int portal_port = 2480;
  std::optional<std::string> profile_path;
  std::optional<std::string> internal_if;
  std::optional<std::string> external_if;
  std::optional<std::string> filter_port;  // kept as text: it goes into a rule unchanged
  int verbosity = 0;
  int reset_ticks = -1;  // sweeps between two firewall rebuilds; negative means never
  int debug_to_stderr = 0;
  int foreground = 0;
  int supervised = 0;  // -S: in the foreground, with the signal table (for a service manager)
  int thread_mode = 0;
  // -n: the 503 of a device whose profile has no block now also says when its next one begins.
  int announce_resume = 0;
  // -m: the two bits of the packet mark that the daemon owns. Bits 28 and 29 are clear of what
  // routers' other programs use: multi-WAN 0x3f00, QoS 0xff00 and 0xff, WireGuard's 0xca6c,
  // Kubernetes' 0x4000 and 0x8000, Tailscale's 0xff0000.
  uint32_t mark_mask = 0x30000000;
  FirewallBackend backend = FirewallBackend::iptables;  // -b
};

/// The process-wide settings. Only the entry point (and tests) write them.
extern Settings settings;

enum class ParseResult {
  ok,         // every required option present and valid
  usage,      // -h, or a required option missing: print the usage text
  bad_value,  // a value that the daemon refuses; `error` says which
  version,    // --version as the first argument: print the version and nothing else
};

/// Fills `out` from the argument vector with the option string "DFStnp:j:i:e:f:v:r:m:b:h".
/// getopt prints its own diagnostics for unknown letters and missing arguments. --version counts
/// only as the first argument; anywhere else getopt reports it as an unknown option.
ParseResult parse_command_line(int argc, char** argv, Settings& out, std::string* error);

/// "iptables" or "nft".
const char* backend_word(FirewallBackend backend);

/// `-r` hours as a count of half-hour sweeps, saturated to the int range.
int hours_to_sweeps(int hours);

/// The usage text, exactly as written to standard error.
extern const char usage_text[];
constexpr int usage_length = 228;

/// Writes the usage text to standard error in one write and exits with status 0.
[[noreturn]] void print_usage();
