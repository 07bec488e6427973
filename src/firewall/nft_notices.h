// SPDX-License-Identifier: GPL-2.0-or-later
// The nf_tables backend tells every change of the ruleset to whoever listens: each committed
// transaction ends with a "new generation" notice that names the committing process. Listening
// lets the daemon check its layout right after another program changed the tables, and only
// then.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <vector>

/// What one datagram of the nf_tables notices holds that matters here.
struct RulesetNotices {
  /// The committing process of each new generation, in order; 0 when the notice names none.
  std::vector<pid_t> commits;
  /// Something in it is not a well-formed netlink message; read as a change of unknown origin.
  bool malformed = false;
};

/// Parses one datagram as read from the nf_tables group. Every other kind of notice (tables,
/// chains, rules, sets) is skipped: each transaction's own generation notice follows them.
RulesetNotices parse_ruleset_notices(const uint8_t* data, size_t size);

/// What the notices read since the last call add up to.
struct PendingChanges {
  int own = 0;        // commits of processes the runner started
  int foreign = 0;    // every other commit, a notice of unknown origin included
  bool lost = false;  // the kernel dropped notices (the socket's buffer was full)
  bool check_due() const { return foreign > 0 || lost; }
};

/// The subscription to the notices, on a non-blocking netlink socket closed with the object.
class RulesetListener {
 public:
  RulesetListener();
  ~RulesetListener();
  RulesetListener(const RulesetListener&) = delete;
  RulesetListener& operator=(const RulesetListener&) = delete;

  /// The socket to wait on, or -1 when the kernel refused the subscription (see error()).
  int fd() const { return fd_; }
  /// The errno of the failed set-up, 0 when it worked.
  int error() const { return error_; }
  /// Reads every datagram waiting, without blocking.
  PendingChanges read_pending();

 private:
  int fd_ = -1;
  int error_ = 0;
  std::vector<uint8_t> buffer_;
};
