// SPDX-License-Identifier: GPL-2.0-or-later
#include "policy/policy.h"

#include <gtest/gtest.h>

#include <string>

#include "base/settings.h"
#include "firewall/marks.h"
#include "policy/access.h"
#include "support/expected_layout.h"
#include "support/test_support.h"

namespace {

// Drives load_policy_and_rules() from a profile file in a temporary directory, then compares the
// commands that a RecordingIptables took down, the text on stderr and policy_allow with what the
// document calls for. The document reaches the code through settings.profile_path, so
// use_profile() has to come before the load. Settings, policy, pauses, marks and IPv6 control
// outlive a single load, so SetUp() and the tests put them into a known state first. The cases run
// from a refusing policy with its grants, through an admitting one, to files that cannot be used
// on a rebuild or at the start.
class LoadPolicy : public testing::Test {
 protected:
  TempDir dir;
  void SetUp() override {
    use_layout_settings();
    // Starts from the admitting value, so a 0 seen after a load must have come from the document.
    policy_allow = 1;
  }
  void use_profile(const std::string& json) {
    settings.profile_path = dir.write("profiles.json", json);
  }
};

TEST_F(LoadPolicy, RefusingPolicyGrantsTrustedIdsAfterTheDropInProfileOrder) {
  // Four of these six profiles have an id and no "tb" and so count as trusted: 01, 03, printer and
  // 04. Device 02 has time blocks and the nameless one has no id, so neither is granted anything.
  use_profile(R"({"policy": "deny", "profiles": [
      {"id": "00:1A:2B:3C:4D:01 kitchen"},
      {"id": "00:1a:2b:3c:4d:02", "tb": [[], [[14, 4]], [], [], [], [], []]},
      {"name": "no id"},
      {"id": "00:1a:2b:3c:4d:03"},
      {"id": "printer"},
      {"id": "00:1a:2b:3c:4d:04"}]})");
  settings.filter_port = "3128";  // grants are unlimited: 0x0 all the same
  RecordingIptables iptables;
  testing::internal::CaptureStderr();
  load_policy_and_rules();
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(policy_allow, 0);
  const std::string grant = "loud -t mangle -A QEL -m mac --mac-source ";
  // All in one restore, the MAC texts as the profile gives them.
  EXPECT_EQ(iptables.runs(),
            joined({as_build_restore(v4_build(true)),
                    as_mark_restore(
                        {grant + "00:1A:2B:3C:4D:01 -j MARK --set-mark 0x20000000/0x30000000",
                         grant + "00:1a:2b:3c:4d:03 -j MARK --set-mark 0x20000000/0x30000000",
                         grant + "00:1a:2b:3c:4d:04 -j MARK --set-mark 0x20000000/0x30000000"})}));
  // The log names each id as the profile gives it; "printer" cannot become a rule.
  size_t kitchen = log.find("Grant unlimited access to 00:1A:2B:3C:4D:01 kitchen.\n");
  size_t third = log.find("Grant unlimited access to 00:1a:2b:3c:4d:03.\n");
  size_t printer = log.find("Grant unlimited access to printer.\n");
  size_t fourth = log.find("Grant unlimited access to 00:1a:2b:3c:4d:04.\n");
  ASSERT_NE(kitchen, std::string::npos) << log;
  // A missing line gives npos, the largest size_t, which would pass on the right of a comparison.
  // It then fails as the left side of the next one, and the last link is checked against npos by
  // itself, so the chain proves both presence and order.
  EXPECT_LT(kitchen, third);
  EXPECT_LT(third, printer);
  EXPECT_LT(printer, fourth);
  EXPECT_NE(fourth, std::string::npos) << log;
  EXPECT_NE(log.find("Device id printer does not begin with a MAC address"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("00:1a:2b:3c:4d:02."), std::string::npos) << log;
}

// What the trusted list costs after the build: one command for a single rule, one restore per
// family for more, rule by rule where a restore fails; paused devices get no rule but their
// line. Each rule is logged as the command it stands for either way.
TEST_F(LoadPolicy, TrustedDevicesAtStartAreOneBatchPerFamily) {
  const std::string grant = "loud -t mangle -A QEL -m mac --mac-source ";
  const std::string grant6 = "loud v6 -t mangle -A QEL -m mac --mac-source ";
  const std::string full = set_mark_text(MARK_FULL);
  auto rules = [&](const std::string& prefix, std::initializer_list<const char*> macs) {
    Runs out;
    for (const char* mac : macs) out.push_back(prefix + mac + full);
    return out;
  };
  struct Case {
    const char* name;
    std::vector<const char*> trusted;
    bool ipv6;
    // Passed to RecordingIptables as the status of a restore; with 2, both the build and the marks
    // are expected again as single commands.
    int restore_status;
    Runs marks;  // what runs after the build
  };
  const Case cases[] = {
      {"one", {"02:00:00:00:00:01"}, false, 0, rules(grant, {"02:00:00:00:00:01"})},
      {"one paused of three",
       {"02:00:00:00:00:01", "02:00:00:00:00:0b", "02:00:00:00:00:03"},
       false,
       0,
       as_mark_restore(rules(grant, {"02:00:00:00:00:01", "02:00:00:00:00:03"}))},
      {"both families",
       {"02:00:00:00:00:01", "02:00:00:00:00:02"},
       true,
       0,
       joined({as_mark_restore(rules(grant, {"02:00:00:00:00:01", "02:00:00:00:00:02"})),
               as_mark_restore(rules(grant6, {"02:00:00:00:00:01", "02:00:00:00:00:02"}))})},
      {"refused restore",
       {"02:00:00:00:00:01", "02:00:00:00:00:02"},
       false,
       2,
       joined({as_mark_restore(rules(grant, {"02:00:00:00:00:01", "02:00:00:00:00:02"})),
               rules(grant, {"02:00:00:00:00:01", "02:00:00:00:00:02"})})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string profiles;
    for (const char* mac : c.trusted)
      profiles += std::string(profiles.empty() ? "" : ",") + R"({"id": ")" + mac + R"("})";
    use_profile(R"({"policy": "deny", "profiles": [)" + profiles + "]}");
    // IPv6 control, marks and pauses carry over from row to row, so each row sets them afresh;
    // marks left from an earlier row would spoil the count of placed_marks() at the end.
    set_ipv6_controlled(c.ipv6, "not in this case");
    forget_marks();
    // Ten minutes ahead, so the pause cannot run out during the test. It is set in each row but
    // matters just where the trusted list holds this MAC.
    pauses = {{"02:00:00:00:00:0b", time(nullptr) + 600}};
    RecordingIptables iptables(0, c.restore_status);
    testing::internal::CaptureStderr();
    load_policy_and_rules();
    std::string log = testing::internal::GetCapturedStderr();
    Runs runs = iptables.runs();
    // Past the build: one restore per family (IPv4 only where restores fail).
    size_t first = 0;
    // Steps over one restore per round: first its command, then the entries that begin with "| ",
    // which are its input. With IPv6 there are two builds to pass before the mark commands begin.
    for (int build = 0; build < (c.ipv6 ? 2 : 1) && first < runs.size(); ++build)
      for (++first; first < runs.size() && runs[first].compare(0, 2, "| ") == 0;) ++first;
    if (c.restore_status != 0) first += v4_build(false).size();  // its rules one by one
    EXPECT_EQ(Runs(runs.begin() + first, runs.end()), c.marks);
    for (const char* mac : c.trusted) {
      EXPECT_NE(log.find(std::string("Grant unlimited access to ") + mac + ".\n"),
                std::string::npos)
          << log;
      bool paused = std::string(mac) == "02:00:00:00:00:0b";
      // A paused device still has its grant line in the log, but no command line, since no rule is
      // placed for it.
      EXPECT_EQ(
          log.find(std::string("Executing command iptables -t mangle -A QEL -m mac --mac-source ") +
                   mac + full + "\n") != std::string::npos,
          !paused)
          << log;
    }
    EXPECT_EQ(log.find("gave status 2 for 2 mark rules: one at a time") != std::string::npos,
              c.restore_status != 0)
        << log;
    // The row of three has one paused device, so the comparison takes one off: 3 - 1 = 2 marks.
    // With both families the count doubles, 2 * 2 = 4.
    EXPECT_EQ(placed_marks().size(),
              (c.trusted.size() - (c.trusted.size() == 3)) * (c.ipv6 ? 2 : 1));
  }
  // These are not part of the fixture, so later tests would otherwise inherit them.
  set_ipv6_controlled(false, "not in this test");
  pauses.clear();
}

TEST_F(LoadPolicy, AdmittingPolicyGrantsNothing) {
  // A value that begins with "allow" admits, and so does a document with no policy at all. The
  // profile lacks "tb" in both, so under a refusing policy it would have been granted access.
  const char* const documents[] = {
      R"({"policy": "allow-all", "profiles": [{"id": "00:1a:2b:3c:4d:01"}]})",
      R"({"profiles": [{"id": "00:1a:2b:3c:4d:01"}]})",
  };
  for (const char* document : documents) {
    use_profile(document);
    // Set to the opposite of the expected result, so the 1 below has to come from the load.
    policy_allow = 0;
    RecordingIptables iptables;
    testing::internal::CaptureStderr();
    load_policy_and_rules();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(policy_allow, 1) << document;
    EXPECT_EQ(iptables.runs(), as_build_restore(v4_build(false))) << document;
    EXPECT_EQ(log.find("Grant"), std::string::npos) << log;
  }
}

// A rebuild (SIGUSR2, the periodic reset) while the file is broken keeps the refusing policy and
// its grants: an unreadable file once read as the admitting policy.
TEST_F(LoadPolicy, RebuildWithABrokenFileKeepsTheDocumentInForce) {
  use_profile(R"({"policy": "deny", "profiles": [{"id": "00:1a:2b:3c:4d:01"}]})");
  RecordingIptables first;
  load_policy_and_rules();
  // One file is empty and the other is cut off in the middle of a string, so neither yields a
  // document.
  for (const char* broken : {"", "{\"policy\": \"de"}) {
    SCOPED_TRACE(broken);
    use_profile(broken);
    RecordingIptables again;
    testing::internal::CaptureStderr();
    load_policy_and_rules();
    std::string log = testing::internal::GetCapturedStderr();
    // read_policy() answers 1 for a missing document, so a 0 here shows that the earlier document
    // was used instead.
    EXPECT_EQ(policy_allow, 0);
    EXPECT_EQ(again.runs(), first.runs());
    EXPECT_NE(log.find("Refusing profile file " + *settings.profile_path), std::string::npos)
        << log;
  }
}

TEST_F(LoadPolicy, UnusableProfileFileAtStartIsFatalAndBuildsNothing) {
  RecordingIptables iptables;
  settings.profile_path = dir.path() + "/missing.json";
  // EXPECT_EXIT runs the load in a child process, so the exit leaves this test alive to try the
  // second file.
  EXPECT_EXIT(load_policy_and_rules(), testing::ExitedWithCode(1),
              "^Unable to open access file .*/missing.json: No such file or directory\n$");
  // This file parses, but its root is an array, so it is refused with a different message from a
  // file that cannot be opened.
  use_profile("[]");
  EXPECT_EXIT(load_policy_and_rules(), testing::ExitedWithCode(1),
              "^Refusing profile file .*: the document is not an object\n$");
  EXPECT_EQ(iptables.runs(), Runs{});
}

}  // namespace
