// SPDX-License-Identifier: GPL-2.0-or-later
// Device mark rules in mangle QEL, and the record of every one the daemon has in place, so
// that a rebuilt layout gets each of them back.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "firewall/nft_table.h"
#include "firewall/runner.h"

/// The mark rule text of one device ("-A" or "-D"): it sets the meaning's bits under `mask`
/// and leaves the others. Absent when the id does not begin with a MAC.
std::optional<std::string> device_mark_rule(const char* op, const char* id, int mark,
                                            uint32_t mask);

/// "-A" or "-D" the mark rule of one device in every family the daemon controls, IPv4 first;
/// ids that do not begin with a MAC text are refused. The IPv4 rule's status.
int set_device_mark(const char* op, const char* mac, int unlimited);

/// One change of a batch: "-A" or "-D" the rule of the device whose id begins with a MAC text.
struct MarkChange {
  const char* op;
  std::string id;
  int unlimited;
};

/// Several changes at once, in every family the daemon controls, IPv4 first and in the given
/// order within each family: where more than one rule of a family changes, one restore of the
/// mangle table for all of them (each line logged as the command it stands for), and rule by
/// rule, each with its own result as set_device_mark, where that restore fails. The record ends
/// as the changes one by one would leave it.
void change_device_marks(const std::vector<MarkChange>& changes);

/// A queued batch larger than this goes in slices of it, one per turn of the loop: another
/// device then waits for one slice (about half a millisecond), not for ten thousand changes.
constexpr size_t mark_slice = 500;

/// The same, queued (runner.h): each family's restore (or single rule) runs while the caller
/// goes on, and where a restore fails its rules run one by one in its place. Recorded at once.
/// More than mark_slice changes go mark_slice now and as many on each later call of
/// run_later_mark_changes (the loop's turns); every other change of the record first lets them
/// all go, so that nothing overtakes them. A teardown (forget_marks) drops what still waits.
void queue_mark_changes(std::vector<MarkChange> changes);

/// The next slice of what queue_mark_changes left for later; false when nothing waited.
bool run_later_mark_changes();

/// Whether a slice waits for run_later_mark_changes (the loop then does not sleep).
bool mark_changes_wait();

/// Lets every waiting slice go now: for a caller whose answer says that all its changes are in
/// place.
void settle_mark_changes();

/// The same change for several devices.
void set_device_marks(const char* op, const std::vector<std::string>& macs, int unlimited);

/// With -b nft: records the changes as made without touching the kernel, for the table's next
/// build (which puts their elements in, in its own transaction).
void record_device_marks(const std::vector<MarkChange>& changes);

/// The same, queued (see queue_mark_changes).
void queue_device_marks(const char* op, const std::vector<std::string>& macs, int unlimited);

/// The same in one family only.
int set_family_mark(Family family, const char* op, const char* mac, int unlimited);

/// The same, queued (runner.h): the rule runs while the caller goes on, and counts as placed at
/// once. 0 when nothing was queued.
JobId queue_family_mark(Family family, const char* op, const char* mac, int unlimited);

/// After the answer: the IPv6 rule of a device whose IPv4 rule was just added, unless a sweep,
/// reset or heal has taken that away meanwhile, queued. Nothing when IPv6 is not controlled.
void follow_with_ipv6(const char* mac, int unlimited);

/// Deletes every mark rule the daemon has in place for the MAC text, in every family and with
/// any mark; returns how many.
int remove_device_marks(const std::string& mac);

struct PlacedMark {
  Family family;
  std::string mac;  // lower case
  int mark;
  // A time-limited admission's (not a trusted or policy-allowed device's): with -b nft its
  // element carries a timeout. Not part of the rule, so not compared.
  bool timed = false;
  bool operator==(const PlacedMark& o) const {
    return family == o.family && mac == o.mac && mark == o.mark;
  }
};

/// Every mark rule the daemon has added and not deleted, in the order they were added, after
/// what waited in slices has gone. An
/// addition counts even when iptables refused it: the check of the layout then finds the rule
/// missing and puts it back, so an admission is never lost to a failed command.
std::vector<PlacedMark> placed_marks();

/// The layout is gone (torn down): no mark rule is in place any more.
void forget_marks();

/// With -b nft: when the time-limited admission of `mac` ends (absent: it has none), asked
/// whenever its element is placed, so that the kernel ends it by itself at that moment.
void use_admission_expiry(std::optional<time_t> (*expiry_of)(const std::string& mac));

/// With -b nft: the admission of `mac` now ends at another moment; its element gets the new
/// timeout. Nothing with iptables, whose rules have none.
void refresh_device_expiry(const std::string& mac);

/// With -b nft: the elements that the record wants in the sets now, with their timeouts.
std::vector<NftElement> wanted_elements();

/// With -b nft: what the sets listed (`listed`) lack or hold beyond what the daemon placed, or
/// absent when they hold just that. An element that its timeout ended a moment ago counts as
/// placed until the sweep.
std::optional<std::string> element_difference(const std::vector<NftElement>& listed);

/// With -b nft: the table was built with wanted_elements() in it.
void elements_rebuilt();

/// Adds the given mark rules again, in order within each family, and records them: one restore
/// per family where more than one goes back, rule by rule where that restore fails.
void put_back_marks(const std::vector<PlacedMark>& marks);
