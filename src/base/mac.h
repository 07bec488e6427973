// SPDX-License-Identifier: GPL-2.0-or-later
// MAC texts: six two-digit hexadecimal groups with separators, as the neighbour table prints them.
#pragma once

#include <optional>
#include <string>

/// Characters of a MAC text, without a terminator.
constexpr int mac_text_length = 17;

/// The MAC text (colons, letter case kept) at the start of a device id, or absent.
std::optional<std::string> leading_mac(const char* id);

/// A whole MAC text with colons or dashes, in any letter case, as the neighbour table prints it
/// (lower case, colons); absent when it is anything else.
std::optional<std::string> parse_mac(const std::string& text);

/// The text with ASCII letters in lower case: how MAC texts are compared and recorded.
std::string ascii_lower(std::string text);

/// Whether `id` begins with `mac`, ignoring ASCII letter case (how a profile names its device).
bool id_begins_with_mac(const std::string& id, const char* mac);
