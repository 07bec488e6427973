// SPDX-License-Identifier: GPL-2.0-or-later
// Watching the layout: what the kernel holds of the daemon's chains, against what it built.
// Other programs reload and flush the firewall; this tells when the layout must be rebuilt.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "firewall/marks.h"
#include "firewall/runner.h"

/// The daemon's part of the rules of one family, as the kernel gives them back.
struct SavedLayout {
  /// "table line" for each of the daemon's chains ("-N"), their rules and the jumps to them, in
  /// order; device mark rules are left out.
  std::vector<std::string> rules;
  /// The device mark rules of mangle QEL.
  std::vector<PlacedMark> marks;
  /// The first rule of filter FORWARD, as listed ("-A FORWARD ..."); empty when none was read.
  std::string first_forward;
};

/// The jump that must stay the first rule of filter FORWARD in each family.
const char* refusing_jump(Family family);

/// Adds what the listing of one table (`iptables -t TABLE -S`) holds of the daemon's layout;
/// device marks are read under the daemon's `mask`.
void parse_table_rules(const std::string& table, const std::string& listing, Family family,
                       uint32_t mask, SavedLayout* layout);

/// What is missing or changed in `now` against the layout `built` and the mark rules `placed`
/// (of the same family), or absent when the kernel holds them all, in order, with the refusing
/// jump first in FORWARD: a rule of another program above it could accept what it refuses.
std::optional<std::string> layout_difference(const SavedLayout& built, const SavedLayout& now,
                                             const std::vector<PlacedMark>& placed);

/// What the kernel holds now of the daemon's layout in one family (one listing per table), or
/// absent when a table cannot be read.
std::optional<SavedLayout> saved_layout(Family family);

/// Right after a build: keeps what the kernel holds of the layout, as the reference of the check.
void remember_built_layout();

/// Whether the kernel holds the layout of `family` as built, with every placed mark rule, now:
/// one listing per table, the reference left as it is.
bool layout_whole_now(Family family);

/// What the last check read of `family`, and in `damaged` whether it differed from the layout
/// built (also when that check did not read it, or none ran since the last build: then absent).
std::optional<SavedLayout> damaged_at_last_check(Family family, bool* damaged);

/// One listing per table and family the daemon controls (three for IPv4, two for IPv6): the
/// first that is missing or changed, or absent when the layout and every mark rule are in
/// place (or the tables cannot be read now). Each family's finding is kept for a heal.
std::optional<std::string> find_layout_damage();
