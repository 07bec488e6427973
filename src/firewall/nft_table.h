// SPDX-License-Identifier: GPL-2.0-or-later
// The native nftables backend (-b nft): the daemon's own table, `table inet qeld`, driven in
// process through netlink (libnftnl and libmnl), every change one transaction that the kernel has
// acknowledged before the call returns. Admitted devices are elements of two sets keyed by MAC;
// a time-limited admission carries its own timeout, so that it ends with its block even while
// the daemon is not running.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct LayoutSpec;

/// The daemon's table, in the inet family (both address families in one).
constexpr const char* nft_table_name = "qeld";

/// A device in the set of its mark (MARK_FULL: "admitted", MARK_FILTERED: "filtered").
struct NftElement {
  std::string mac;          // "aa:bb:cc:dd:ee:ff"
  int mark = 0;
  uint64_t timeout_ms = 0;  // 0: none, the element stays until it is deleted
};

/// The name of the set that holds devices of `mark`.
const char* nft_set_of(int mark);

/// Whether the backend can be used here: the netlink socket opens. Absent when it can; else
/// why, for a fatal line.
std::optional<std::string> nft_unusable();

/// Puts the table in place whatever the kernel holds: a table of the name (a killed daemon's,
/// or a damaged one) is replaced by the whole layout and `elements` in one transaction, so that
/// no moment shows it missing or half built. `ipv6` adds the IPv6 refusals. False, with a
/// level-3 line, when the kernel refused it (nothing of it then took effect).
bool nft_build_table(const LayoutSpec& spec, bool ipv6, const std::vector<NftElement>& elements);

/// Deletes the table, where it is.
bool nft_remove_table();

/// Deletes `remove` and adds `add`, in that order, in one transaction. False with the kernel's
/// answer in `error` when it refused it (nothing of it took effect): the caller says what then.
bool nft_change_elements(const std::vector<NftElement>& remove, const std::vector<NftElement>& add,
                         std::string* error);

/// What the kernel holds of the table: absent when it cannot be read.
struct NftTableState {
  bool present = false;
  /// Its chains, sets and rules as one text, in the kernel's terms: equal texts, equal layouts.
  std::string outline;
  /// Every element of both sets; timeout_ms is the time left of one with a timeout (at least
  /// 1), 0 for one without.
  std::vector<NftElement> elements;
};
std::optional<NftTableState> nft_read_table();

/// How many transactions the kernel refused so far. Safe from any thread.
unsigned long nft_refusals();
