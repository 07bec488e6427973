#include "firewall/watch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Listings as `iptables -t TABLE -S` gives them back (both backends print these rules alike).
const std::string mangle = R"(-P PREROUTING ACCEPT
-P INPUT ACCEPT
-N QEL
-A PREROUTING -j QEL
-A PREROUTING -j OTHER
-A QEL ! -d 10.0.0.0/24 -i lan0 -j MARK --set-xmark 0x2/0xffffffff
-A QEL -m mac --mac-source 00:1A:2B:3C:4D:5E -j MARK --set-xmark 0x0/0xffffffff
-A QEL -m mac --mac-source 00:1a:2b:3c:4d:77 -j MARK --set-xmark 0x1/0xffffffff
)";
const std::string filter = R"(-P FORWARD ACCEPT
-N QEL
-N QEL_Inbound
-A FORWARD -m comment --comment qeld-rebuilding -j DROP
-A FORWARD -j QEL
-A FORWARD -j ACCEPT
-A QEL -j QEL_Inbound
-A QEL -j DROP
)";

SavedLayout listed(const std::string& m, const std::string& f) {
  SavedLayout layout;
  parse_table_rules("mangle", m, Family::ipv4, &layout);
  parse_table_rules("filter", f, Family::ipv4, &layout);
  return layout;
}

TEST(SavedLayout, KeepsTheDaemonsChainsJumpsAndMarksOnly) {
  SavedLayout layout = listed(mangle, filter);
  const std::vector<std::string> rules = {
      "mangle -N QEL",
      "mangle -A PREROUTING -j QEL",
      "mangle -A QEL ! -d 10.0.0.0/24 -i lan0 -j MARK --set-xmark 0x2/0xffffffff",
      "filter -N QEL",
      "filter -N QEL_Inbound",
      "filter -A FORWARD -j QEL",
      "filter -A QEL -j QEL_Inbound",
      "filter -A QEL -j DROP",
  };
  EXPECT_EQ(layout.rules, rules);
  const std::vector<PlacedMark> marks = {{Family::ipv4, "00:1a:2b:3c:4d:5e", 0},
                                         {Family::ipv4, "00:1a:2b:3c:4d:77", 1}};
  EXPECT_EQ(layout.marks, marks);
}

TEST(SavedLayout, DifferenceNamesWhatIsMissingOrChanged) {
  const SavedLayout built = listed(mangle, filter);
  const std::vector<PlacedMark> placed = built.marks;
  auto without = [&](const std::string& text) {
    std::string m = mangle, f = filter;
    std::string& in = m.find(text) != std::string::npos ? m : f;
    in.erase(in.find(text), text.size());
    return listed(m, f);
  };
  SavedLayout reordered = built;
  std::swap(reordered.rules[5], reordered.rules[6]);
  SavedLayout doubled = built;
  doubled.marks.push_back(doubled.marks[0]);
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
               "--set-xmark 0x1/0xffffffff\n"),
       "missing the mark rule of 00:1a:2b:3c:4d:77 (mark 1)"},
      {"a mark rule twice", doubled, "unexpected the mark rule of 00:1a:2b:3c:4d:5e (mark 0)"},
      {"everything flushed", listed("-P PREROUTING ACCEPT\n", "-P FORWARD ACCEPT\n"),
       "missing mangle -N QEL"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(layout_difference(built, c.now, placed), c.difference) << c.what;

  // A rule added where the daemon's chains are, by another program, is a change too.
  SavedLayout added = built;
  added.rules.push_back("filter -A QEL -j ACCEPT");
  EXPECT_EQ(layout_difference(built, added, placed), "unexpected filter -A QEL -j ACCEPT");
}

}  // namespace
