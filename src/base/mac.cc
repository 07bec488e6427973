// SPDX-License-Identifier: GPL-2.0-or-later
#include "base/mac.h"

#include <cstring>

namespace {

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The one reader: 17 characters at `p`, pairs of hex digits with `separator` between them.
// It stops at the first character that does not fit, so a shorter text (its terminator) is safe.
bool is_mac_at(const char* p, char separator) {
  for (int i = 0; i < mac_text_length; ++i) {
    bool separator_place = i % 3 == 2;
    if (separator_place ? p[i] != separator : !is_hex(p[i])) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> leading_mac(const char* id) {
  if (!id || !is_mac_at(id, ':')) return std::nullopt;
  return std::string(id, mac_text_length);
}

std::optional<std::string> parse_mac(const std::string& text) {
  if (text.size() != mac_text_length) return std::nullopt;
  if (!is_mac_at(text.c_str(), ':') && !is_mac_at(text.c_str(), '-')) return std::nullopt;
  std::string mac = text;
  for (std::size_t i = 0; i < mac.size(); ++i) mac[i] = i % 3 == 2 ? ':' : lower(mac[i]);
  return mac;
}

std::string ascii_lower(std::string text) {
  for (char& c : text) c = lower(c);
  return text;
}

bool id_begins_with_mac(const std::string& id, const char* mac) {
  std::size_t n = std::strlen(mac);
  if (id.size() < n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (lower(id[i]) != lower(mac[i])) return false;
  }
  return true;
}
