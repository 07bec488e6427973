// SPDX-License-Identifier: GPL-2.0-or-later
#include "firewall/watch.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Listings as `iptables -t TABLE -S` gives them back (both backends print these rules alike).
const std::string mangle = R"(-P PREROUTING ACCEPT
-P INPUT ACCEPT
-N QEL
-A PREROUTING -j QEL
-A PREROUTING -j OTHER
-A QEL ! -d 10.0.0.0/24 -i lan0 -j MARK --set-xmark 0x10000000/0x30000000
-A QEL -m mac --mac-source 00:1A:2B:3C:4D:5E -j MARK --set-xmark 0x20000000/0x30000000
-A QEL -m mac --mac-source 00:1a:2b:3c:4d:77 -j MARK --set-xmark 0x30000000/0x30000000
)";
// Two FORWARD rules here are not the daemon's to keep: the commented DROP and the plain ACCEPT.
// The jump to QEL_Refuse stands first in FORWARD, which the difference checks rely on.
const std::string filter = R"(-P FORWARD ACCEPT
-N QEL
-N QEL_Inbound
-N QEL_Refuse
-A FORWARD -j QEL_Refuse
-A FORWARD -m comment --comment qeld-rebuilding -j DROP
-A FORWARD -j QEL
-A FORWARD -j ACCEPT
-A QEL -j QEL_Inbound
-A QEL -j DROP
-A QEL_Refuse -j DROP
)";

// Both tables go into one layout, mangle first. The tests count on that order, both for indexes
// into `rules` and for which missing rule is named first.
SavedLayout listed(const std::string& m, const std::string& f) {
  SavedLayout layout;
  parse_table_rules("mangle", m, Family::ipv4, 0x30000000, &layout);
  parse_table_rules("filter", f, Family::ipv4, 0x30000000, &layout);
  return layout;
}

TEST(SavedLayout, KeepsTheDaemonsChainsJumpsAndMarksOnly) {
  SavedLayout layout = listed(mangle, filter);
  // Each rule carries its table's name, since a chain QEL exists in both. Policies, the jump to
  // OTHER and the two foreign FORWARD rules are dropped, and the rules that match a MAC go to
  // `marks` instead.
  const std::vector<std::string> rules = {
      "mangle -N QEL",
      "mangle -A PREROUTING -j QEL",
      "mangle -A QEL ! -d 10.0.0.0/24 -i lan0 -j MARK --set-xmark 0x10000000/0x30000000",
      "filter -N QEL",
      "filter -N QEL_Inbound",
      "filter -N QEL_Refuse",
      "filter -A FORWARD -j QEL_Refuse",
      "filter -A FORWARD -j QEL",
      "filter -A QEL -j QEL_Inbound",
      "filter -A QEL -j DROP",
      "filter -A QEL_Refuse -j DROP",
  };
  EXPECT_EQ(layout.rules, rules);
  // MACs come out in lower case, whatever the listing used. Under the mask 0x30000000, the value
  // 0x20000000 reads as mark 0 and 0x30000000 as mark 1.
  const std::vector<PlacedMark> marks = {{Family::ipv4, "00:1a:2b:3c:4d:5e", 0},
                                         {Family::ipv4, "00:1a:2b:3c:4d:77", 1}};
  EXPECT_EQ(layout.marks, marks);
}

TEST(SavedLayout, DifferenceNamesWhatIsMissingOrChanged) {
  const SavedLayout built = listed(mangle, filter);
  const std::vector<PlacedMark> placed = built.marks;
  // Removes the first occurrence of `text` from a copy of the listing that has it, trying mangle
  // first. The text must be in one of them, or erase throws; its newline goes too, so the other
  // lines stay whole.
  auto without = [&](const std::string& text) {
    std::string m = mangle, f = filter;
    std::string& in = m.find(text) != std::string::npos ? m : f;
    in.erase(in.find(text), text.size());
    return listed(m, f);
  };
  SavedLayout reordered = built;
  // These are the jump from QEL to QEL_Inbound and the DROP after it. Swapped, no rule is missing
  // or extra, yet the DROP would keep packets from reaching QEL_Inbound.
  std::swap(reordered.rules[8], reordered.rules[9]);
  std::string above = filter;
  // The added ACCEPT is not one of the daemon's rules, but it would let packets leave FORWARD
  // before the refusing jump, so its position matters.
  above.insert(above.find("-A FORWARD -j QEL_Refuse"), "-A FORWARD -j ACCEPT\n");
  SavedLayout doubled = built;
  doubled.marks.push_back(doubled.marks[0]);
  // An empty `difference` means the layout counts as intact. When several things are wrong only
  // one is named: with everything flushed, it is the first rule of `built`.
  const struct {
    const char* what;
    SavedLayout now;
    std::optional<std::string> difference;
  } cases[] = {
      {"whole", built, std::nullopt},
      {"counters and other programs' rules change", without("-A FORWARD -j ACCEPT\n"),
       std::nullopt},
      {"a jump flushed", without("-A PREROUTING -j QEL\n"), "missing mangle -A PREROUTING -j QEL"},
      {"a chain deleted", without("-N QEL_Inbound\n"), "missing filter -N QEL_Inbound"},
      {"order changed", reordered, "rules out of order"},
      {"a mark rule gone",
       without("-A QEL -m mac --mac-source 00:1a:2b:3c:4d:77 -j MARK "
               "--set-xmark 0x30000000/0x30000000\n"),
       "missing the mark rule of 00:1a:2b:3c:4d:77 (0x30000000/0x30000000)"},
      {"a mark rule twice", doubled, "unexpected the mark rule of 00:1a:2b:3c:4d:5e (0x20000000/0x30000000)"},
      {"another program's rule above the refusing jump", listed(mangle, above),
       "filter -A FORWARD -j QEL_Refuse is not the first rule of FORWARD: -A FORWARD -j ACCEPT "
       "stands above it"},
      {"a mark of another program's bits", listed(mangle + "-A QEL -m mac --mac-source "
                                                           "00:1a:2b:3c:4d:77 -j MARK --set-xmark "
                                                           "0x1/0xffffffff\n",
                                                  filter),
       "unexpected the mark rule of 00:1a:2b:3c:4d:77 (bits of another mask)"},
      {"everything flushed", listed("-P PREROUTING ACCEPT\n", "-P FORWARD ACCEPT\n"),
       "missing mangle -N QEL"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(layout_difference(built, c.now, placed), c.difference) << c.what;

  // A rule added where the daemon's chains are, by another program, is a change too.
  SavedLayout added = built;
  // All of the built rules are still there, so the extra one is what gets reported. Unlike the
  // ACCEPT in FORWARD, it sits inside a chain of the daemon's.
  added.rules.push_back("filter -A QEL -j ACCEPT");
  EXPECT_EQ(layout_difference(built, added, placed), "unexpected filter -A QEL -j ACCEPT");
}

// Many device rules, as a large household has them: each is counted, not only looked for, and
// the order the kernel lists them in is not the order they were placed in.
TEST(SavedLayout, DifferenceCountsEachOfManyMarkRules) {
  // Only the rules of `built` count here. Its two marks differ from the 10000 in `placed`, and the
  // first case still expects no difference.
  const SavedLayout built = listed(mangle, filter);
  // The low 16 bits of `i` fill the last two octets, so 4000 (0x0fa0) ends in 0f:a0. The text is
  // 17 characters plus the terminating zero.
  auto mac = [](int i) {
    char text[18];
    std::snprintf(text, sizeof text, "02:00:00:00:%02x:%02x", (i >> 8) & 0xff, i & 0xff);
    return std::string(text);
  };
  std::vector<PlacedMark> placed;
  // Even indexes get mark 0, shown as 0x20000000 in the messages, and odd ones mark 1, shown as
  // 0x30000000.
  for (int i = 0; i < 10000; ++i) placed.push_back({Family::ipv4, mac(i), i % 2});
  auto with_marks = [&](std::vector<PlacedMark> marks) {
    SavedLayout now = built;
    now.marks = std::move(marks);
    return now;
  };
  std::vector<PlacedMark> reversed(placed.rbegin(), placed.rend());
  std::vector<PlacedMark> gone = placed;
  // The higher index goes first, so that 4000 still points at the intended entry. Of the two,
  // 0f:a0 sorts before 1b:58 (7000) and is the one named.
  gone.erase(gone.begin() + 7000);
  gone.erase(gone.begin() + 4000);
  std::vector<PlacedMark> twice = placed;
  // The copy of entry 9000 (0x2328, so 23:28) lands far from the original, so comparing neighbours
  // would not find it.
  twice.insert(twice.begin() + 1, placed[9000]);
  std::vector<PlacedMark> other_bits = placed;
  // Entry 5000 (0x1388) turns from mark 0 to 1. That leaves one rule missing and one unexpected,
  // and the missing one is reported.
  other_bits[5000].mark = 1 - other_bits[5000].mark;
  std::vector<PlacedMark> placed_twice = placed;
  // Entry 123 (0x7b, mark 1) is now expected twice, so a single listed rule no longer satisfies
  // it.
  placed_twice.push_back(placed[123]);
  const struct {
    const char* what;
    std::vector<PlacedMark> placed, listed;
    std::optional<std::string> difference;
  } cases[] = {
      {"whole, listed in the reverse order", placed, reversed, std::nullopt},
      {"two gone: the first by MAC is named", placed, gone,
       "missing the mark rule of 02:00:00:00:0f:a0 (0x20000000/0x30000000)"},
      {"one listed twice", placed, twice,
       "unexpected the mark rule of 02:00:00:00:23:28 (0x20000000/0x30000000)"},
      {"one with the other bits", placed, other_bits,
       "missing the mark rule of 02:00:00:00:13:88 (0x20000000/0x30000000)"},
      {"placed twice, listed once", placed_twice, placed,
       "missing the mark rule of 02:00:00:00:00:7b (0x30000000/0x30000000)"},
      {"placed twice, listed twice", placed_twice, placed_twice, std::nullopt},
  };
  // The listed layout takes its rules from `built`, so any difference found comes from the marks.
  for (const auto& c : cases)
    EXPECT_EQ(layout_difference(built, with_marks(c.listed), c.placed), c.difference) << c.what;
}

}  // namespace
