// SPDX-License-Identifier: GPL-2.0-or-later
// The legacy backend tells no one of a change, but lets a process with CAP_NET_ADMIN read each
// table whole in two socket options: a digest of that, the packet and byte counters left out
// (they change with every packet), tells cheaply whether anything changed since the last look.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "firewall/runner.h"

/// A 64-bit hash over the entries of one table as the kernel hands them out (`ipt_entry` or
/// `ip6t_entry` records, each `next_offset` long), skipping each entry's counters and
/// continuing from `seed`; absent when the records do not tile `size` exactly.
std::optional<uint64_t> digest_entries(Family family, const uint8_t* entries, size_t size,
                                       uint64_t seed);

/// Reads the legacy tables through raw sockets, closed with the object.
class TableDigests {
 public:
  TableDigests();
  ~TableDigests();
  TableDigests(const TableDigests&) = delete;
  TableDigests& operator=(const TableDigests&) = delete;

  /// The errno of a socket that could not be opened, 0 when both are open.
  int error() const { return error_; }
  /// One digest over the hooks and entries of every table listed, in order; a table the
  /// kernel does not have yet counts as empty. Absent when one could not be read.
  std::optional<uint64_t> digest(Family family, const std::vector<const char*>& tables);
  /// The same over what the tables' headers alone say (hooks, number of entries, size): a
  /// fraction of the cost, as the kernel then neither gathers counters nor copies entries.
  /// Any rule added or deleted moves it; a rule replaced by one of the same size does not.
  std::optional<uint64_t> outline(Family family, const std::vector<const char*>& tables);

 private:
  std::optional<uint64_t> digest_table(Family family, const char* table, uint64_t seed,
                                       bool entries);

  int sockets_[2] = {-1, -1};
  int error_ = 0;
  std::vector<uint8_t> buffer_;
};
