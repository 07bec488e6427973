// SPDX-License-Identifier: GPL-2.0-or-later
#include "policy/control.h"

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/settings.h"
#include "firewall/chains.h"
#include "firewall/marks.h"
#include "firewall/runner.h"
#include "policy/access.h"
#include "policy/policy.h"
#include "support/expected_layout.h"
#include "support/test_support.h"

namespace {

constexpr time_t now = 1800000000;
constexpr const char* timed = "02:00:00:00:00:0a";
constexpr const char* trusted = "02:00:00:00:00:0d";
constexpr const char* other = "02:00:00:00:00:0e";

std::string mark(const char* op, const char* mac, int value) {
  return std::string("loud -t mangle ") + op + " QEL -m mac --mac-source " + mac +
         set_mark_text(value);
}

// A daemon that has built its firewall from a refusing file with one trusted device and has
// admitted one device for its time block.
class Control : public testing::Test {
 protected:
  TempDir dir;
  void SetUp() override {
    use_layout_settings();
    testing::internal::CaptureStderr();
    write(trusted);
    {
      RecordingIptables quiet;
      load_policy_and_rules();
      access_list_add(timed, now + 600);
      access_list.edit(timed, [](AccessEntry& e) { e.ip = "10.0.0.10"; });
      set_device_mark("-A", timed, 0);
    }
  }
  void TearDown() override { testing::internal::GetCapturedStderr(); }
  void write(const char* trusted_mac) {
    settings.profile_path = dir.write(
        "profiles.json", std::string(R"({"policy": "deny", "profiles": [{"id": ")") + timed +
                             R"( laptop", "tb": [[], [], [[20, 6]], [], [], [], []]}, {"id": ")" +
                             trusted_mac + R"( tv"}]})");
  }
  static json_object* field(json_object* o, const char* name) {
    json_object* v = nullptr;
    json_object_object_get_ex(o, name, &v);
    return v;
  }
  // As the control session answers: once the commands the request queued have ended.
  std::string ask(ControlCommand command, const char* mac = "", int minutes = 0) {
    std::string answer = serve_control_request(ControlRequest{command, mac, minutes}, now);
    finish_queued_commands();
    return answer;
  }
};

TEST_F(Control, AllowAddsTimeFromTheLaterOfNowAndTheCurrentExpiry) {
  RecordingIptables iptables;
  EXPECT_EQ(
      ask(ControlCommand::allow, other, 30),
      R"({"ok":true,"mac":"02:00:00:00:00:0e","now":1800000000,"minutes":30,"expires":1800001800,"seconds_left":1800,"pause_ended":false})");
  EXPECT_EQ(
      ask(ControlCommand::allow, timed, 30),  // 10 minutes left, 30 more
      R"({"ok":true,"mac":"02:00:00:00:00:0a","now":1800000000,"minutes":30,"expires":1800002400,"seconds_left":2400,"pause_ended":false})");
  // A new device gets its rule; one that is admitted already keeps the one it has.
  EXPECT_EQ(iptables.runs(), std::vector<std::string>{mark("-A", other, 0)});
  ASSERT_EQ(access_list.size(), 2u);
  EXPECT_EQ(access_list[0].how, Admission::manual);
  EXPECT_EQ(access_list[1].how, Admission::manual);
}

TEST_F(Control, BlockTakesEveryRuleAwayUntilThePauseEnds) {
  RecordingIptables iptables;
  EXPECT_EQ(
      ask(ControlCommand::block, timed, 10),
      R"({"ok":true,"mac":"02:00:00:00:00:0a","now":1800000000,"minutes":10,"until":1800000600,"ended":["time_block"]})");
  EXPECT_EQ(
      ask(ControlCommand::block, trusted, 10),
      R"({"ok":true,"mac":"02:00:00:00:00:0d","now":1800000000,"minutes":10,"until":1800000600,"ended":["trusted"]})");
  EXPECT_EQ(iptables.runs(),
            (std::vector<std::string>{mark("-D", timed, 0), mark("-D", trusted, 0)}));
  EXPECT_TRUE(access_list.empty());
  EXPECT_TRUE(paused_at(timed, now + 599));
  EXPECT_FALSE(paused_at(timed, now + 600));
  // The sweep after the pause gives the trusted device its rule back, and nothing to the other.
  pauses[timed] = pauses[trusted] = 1;  // over
  sweep_expired(time(nullptr));
  finish_queued_commands();  // the sweep's rules are queued
  EXPECT_EQ(iptables.runs().back(), mark("-A", trusted, 0));
  EXPECT_TRUE(pauses.empty());
}

// Trusted devices whose pauses end at one sweep get their rules back in one batch.
TEST_F(Control, PausesThatEndAtOneSweepGiveTheRulesBackAtOnce) {
  settings.profile_path =
      dir.write("profiles.json", std::string(R"({"policy": "deny", "profiles": [{"id": ")") +
                                     trusted + R"("}, {"id": ")" + other + R"("}]})");
  ask(ControlCommand::reload);
  ask(ControlCommand::block, trusted, 10);
  ask(ControlCommand::block, other, 10);
  ask(ControlCommand::block, timed, 10);
  pauses[trusted] = pauses[other] = pauses[timed] = 1;  // over
  RecordingIptables iptables;
  sweep_expired(time(nullptr));
  finish_queued_commands();  // the sweep's rules are queued
  EXPECT_EQ(iptables.runs(), as_mark_restore({mark("-A", trusted, 0), mark("-A", other, 0)}));
  EXPECT_TRUE(pauses.empty());
}

TEST_F(Control, ReloadChangesOnlyTheTrustedRules) {
  ask(ControlCommand::allow, other, 30);
  write("02:00:00:00:00:0f");  // the trusted device is another one now
  RecordingIptables iptables;
  EXPECT_EQ(
      ask(ControlCommand::reload),
      R"({"ok":true,"policy":"deny","policy_effect":"deny","granted":["02:00:00:00:00:0f"],"removed":["02:00:00:00:00:0d"]})");
  EXPECT_EQ(iptables.runs(),
            as_mark_restore({mark("-D", trusted, 0), mark("-A", "02:00:00:00:00:0f", 0)}));
  EXPECT_EQ(access_list.size(), 2u) << "time-limited and manual admissions stay";

  // A broken file changes nothing, and the answer says why.
  settings.profile_path = dir.write("profiles.json", R"({"policy": "allow", "profiles": [)");
  std::string answer = ask(ControlCommand::reload);
  EXPECT_EQ(
      answer.rfind(R"({"ok":false,"error":"the profile file is refused, nothing changed: )", 0), 0u)
      << answer;
  EXPECT_EQ(iptables.runs().size(), 5u);
  EXPECT_EQ(policy_allow, 0);
}

// A new file's trusted devices come and go in one batch per family, in the order of the rules
// one by one (those that go first), each logged as its command; paused devices have no rule to
// change; devices that the admitting policy let out lose theirs when the file refuses. Where the
// restore fails, rule by rule.
TEST_F(Control, ReloadChangesTheTrustedRulesInOneBatch) {
  const char* a = "02:00:00:00:00:01";
  const char* b = "02:00:00:00:00:02";
  const char* c = "02:00:00:00:00:03";
  const char* paused = "02:00:00:00:00:04";
  auto trusting = [&](std::vector<const char*> macs) {
    std::string profiles;
    for (const char* mac : macs) profiles += std::string(R"(,{"id": ")") + mac + R"("})";
    settings.profile_path = dir.write(
        "profiles.json", std::string(R"({"policy": "deny", "profiles": [{"id": ")") + timed +
                             R"(", "tb": [[], [], [[20, 6]], [], [], [], []]})" + profiles + "]}");
  };
  struct Case {
    const char* name;
    std::vector<const char*> file;  // the trusted ids of the new file
    bool ipv6;
    int restore_status;
    std::string granted, removed;
    Runs v4;  // the rule changes of one family, in order
  };
  const Case cases[] = {
      {"several come",
       {trusted, a, b, paused},
       false,
       0,
       R"(["02:00:00:00:00:01","02:00:00:00:00:02","02:00:00:00:00:04"])",
       "[]",
       {mark("-A", a, 0), mark("-A", b, 0)}},
      {"several go, one comes",
       {c},
       false,
       0,
       R"(["02:00:00:00:00:03"])",
       R"(["02:00:00:00:00:0d","02:00:00:00:00:01","02:00:00:00:00:02","02:00:00:00:00:0e"])",
       {mark("-D", trusted, 0), mark("-D", a, 0), mark("-D", b, 0), mark("-A", c, 0),
        mark("-D", other, 0)}},
      {"in both families",
       {trusted, a, b},
       true,
       0,
       R"(["02:00:00:00:00:01","02:00:00:00:00:02"])",
       "[]",
       {mark("-A", a, 0), mark("-A", b, 0)}},
      {"refused restore",
       {a, b},
       false,
       2,
       R"(["02:00:00:00:00:01","02:00:00:00:00:02"])",
       R"(["02:00:00:00:00:0d"])",
       {mark("-D", trusted, 0), mark("-A", a, 0), mark("-A", b, 0)}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    testing::internal::GetCapturedStderr();
    SetUp();  // the daemon as it started, with one trusted device (capturing its lines again)
    set_ipv6_controlled(k.ipv6, "not in this case");
    pauses[paused] = now + 600;
    if (std::string(k.name) == "several go, one comes") {
      // Trusted devices of an earlier reload, and one that the admitting policy let out.
      trusting({trusted, a, b});
      ask(ControlCommand::reload);
      policy_admitted[other] = "10.0.0.14";
      set_device_mark("-A", other, 1);
    }
    trusting(k.file);
    RecordingIptables iptables(0, k.restore_status);
    testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    EXPECT_EQ(ask(ControlCommand::reload),
              R"({"ok":true,"policy":"deny","policy_effect":"deny","granted":)" + k.granted +
                  R"(,"removed":)" + k.removed + "}");
    std::string log = testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    Runs expected = as_mark_restore(k.v4);
    if (k.restore_status != 0) expected = joined({expected, k.v4});
    EXPECT_EQ(of_family(iptables.runs(), false), expected);
    Runs v6;
    for (const std::string& run : k.v4) v6.push_back("loud v6 " + run.substr(5));
    EXPECT_EQ(of_family(iptables.runs(), true), k.ipv6 ? as_mark_restore(v6) : Runs{});
    for (const std::string& run : k.v4)
      EXPECT_NE(log.find("Executing command iptables " + run.substr(5) + "\n"), std::string::npos)
          << log;
    for (const char* mac : k.file) {
      if (std::string(mac) == trusted) continue;  // in force already: no line
      EXPECT_NE(log.find(std::string("Grant unlimited access to ") + mac + ".\n"),
                std::string::npos)
          << log;
    }
    EXPECT_EQ(log.find("gave status 2 for 3 mark rules: one at a time") != std::string::npos,
              k.restore_status != 0)
        << log;
    EXPECT_TRUE(policy_admitted.empty());
    pauses.clear();
    forget_marks();
  }
  set_ipv6_controlled(false, "not in this test");
}

// Each device once, with every way it is admitted and when its access changes: a portal
// admission, a trusted device given time by hand, a paused device whose block comes later, a
// paused device without a profile, and a profile whose block covers the moment (Friday 08:00).
TEST_F(Control, StatusShowsEachDeviceOnceWithWhenItsAccessChanges) {
  setenv("TZ", "UTC", 1);
  tzset();
  settings.profile_path = dir.write("profiles.json", std::string(R"({"policy": "deny", "profiles": [
      {"id": "02:00:00:00:00:0a laptop", "tb": [[], [], [[20, 6]], [], [], [], []]},
      {"id": "02:00:00:00:00:0b", "tb": [[], [], [], [], [], [[18, 4]], []]},
      {"id": "02:00:00:00:00:0c  kid", "tb": [[], [], [], [], [], [[14, 4]], []]},
      {"id": "02:00:00:00:00:0d tv"}]})"));
  ask(ControlCommand::reload);
  ask(ControlCommand::allow, trusted, 30);
  ask(ControlCommand::block, "02:00:00:00:00:0b", 5);
  ask(ControlCommand::block, other, 5);
  json_object* root = json_tokener_parse(ask(ControlCommand::status).c_str());
  ASSERT_NE(root, nullptr);
  json_object* status = field(root, "status");
  EXPECT_STREQ(json_object_get_string(field(status, "policy")), "deny");
  EXPECT_STREQ(json_object_get_string(field(status, "policy_effect")), "deny");
  auto plain = [](json_object* o) {
    return std::string(json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN));
  };
  const char* none = R"("expires":null,"seconds_left":null,)";
  std::vector<std::string> expected = {
      R"({"mac":"02:00:00:00:00:0a","label":"laptop","profile":"blocks","ip":"10.0.0.10",)"
      R"("access":"admitted","admitted":["time_block"],"expires":1800000600,"seconds_left":600,)"
      R"("paused_until":null,"until":1800000600,"from":null})",
      R"({"mac":"02:00:00:00:00:0d","label":"tv","profile":"no_blocks","ip":null,)"
      R"("access":"admitted","admitted":["manual","trusted"],"expires":1800001800,)"
      R"("seconds_left":1800,"paused_until":null,"until":null,"from":null})",
      R"({"mac":"02:00:00:00:00:0b","label":null,"profile":"blocks","ip":null,"access":"paused",)"
      R"("admitted":[],)" +
          std::string(none) + R"("paused_until":1800000300,"until":null,"from":1800003600})",
      R"({"mac":"02:00:00:00:00:0e","label":null,"profile":null,"ip":null,"access":"paused",)"
      R"("admitted":[],)" +
          std::string(none) + R"("paused_until":1800000300,"until":null,"from":null})",
      R"({"mac":"02:00:00:00:00:0c","label":"kid","profile":"blocks","ip":null,"access":"portal",)"
      R"("admitted":[],)" +
          std::string(none) + R"("paused_until":null,"until":1800003600,"from":null})",
  };
  json_object* devices = field(status, "devices");
  ASSERT_EQ(json_object_array_length(devices), expected.size()) << plain(devices);
  for (size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(plain(json_object_array_get_idx(devices, i)), expected[i]);
  EXPECT_EQ(plain(field(status, "trusted")), R"(["02:00:00:00:00:0d"])");
  EXPECT_EQ(plain(field(status, "paused")), R"([{"mac":"02:00:00:00:00:0b","until":1800000300},)"
                                            R"({"mac":"02:00:00:00:00:0e","until":1800000300}])");
  json_object* firewall = field(status, "firewall");
  EXPECT_EQ(plain(field(firewall, "ipv4")), R"({"state":"in_place","reason":null})");
  EXPECT_STREQ(json_object_get_string(field(field(firewall, "ipv6"), "state")), "not_controlled");
  json_object* file = field(status, "profile_file");
  json_object* error = file;
  EXPECT_STREQ(json_object_get_string(field(file, "state")), "loaded");
  EXPECT_TRUE(json_object_object_get_ex(file, "error", &error) && error == nullptr)
      << "a missing value is null";
  json_object_put(root);
}

// unblock gives a trusted device, and one the admitting policy had let out, its rule back at
// once; revoke takes a manual or time-block admission away in both families. What has nothing to
// undo is refused, naming the device.
TEST_F(Control, UnblockAndRevokeUndoAtOnceInBothFamilies) {
  set_ipv6_controlled(true, "");
  RecordingIptables iptables;
  // The daemon as if it had controlled IPv6 from the start.
  set_family_mark(Family::ipv6, "-A", timed, 0);
  set_family_mark(Family::ipv6, "-A", trusted, 1);
  struct Step {
    ControlCommand command;
    const char* mac;
    std::string answer;
    Runs v4;  // the rule changes, the same in each family
  };
  const std::string untrusted_policy = R"({"policy": "allow", "profiles": []})";
  const Step steps[] = {
      {ControlCommand::block, trusted, "", {mark("-D", trusted, 0)}},
      {ControlCommand::unblock,
       trusted,
       R"({"ok":true,"mac":"02:00:00:00:00:0d","back":"trusted"})",
       {mark("-A", trusted, 0)}},
      {ControlCommand::unblock,
       trusted,
       R"({"ok":false,"error":"02:00:00:00:00:0d is not paused: nothing to undo"})",
       {}},
      {ControlCommand::revoke,
       timed,
       R"({"ok":true,"mac":"02:00:00:00:00:0a","now":1800000000,"ended":"time_block","expires":1800000600,"still":[]})",
       {mark("-D", timed, 0)}},
      {ControlCommand::revoke,
       timed,
       R"({"ok":false,"error":"02:00:00:00:00:0a has no manual or time-block admission: nothing to revoke"})",
       {}},
      {ControlCommand::allow, trusted, "", {mark("-A", trusted, 0)}},
      {ControlCommand::revoke,
       trusted,
       R"({"ok":true,"mac":"02:00:00:00:00:0d","now":1800000000,"ended":"manual","expires":1800001800,"still":["trusted"]})",
       {mark("-D", trusted, 0)}},
      {ControlCommand::revoke,
       trusted,
       R"j({"ok":false,"error":"02:00:00:00:00:0d has no manual or time-block admission: nothing to revoke (it is trusted; block pauses it)"})j",
       {}},
      {ControlCommand::block, timed, "", {}},
      {ControlCommand::unblock, timed, R"({"ok":true,"mac":"02:00:00:00:00:0a","back":null})", {}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(format_control_request(ControlRequest{step.command, step.mac, 30}));
    size_t before = iptables.runs().size();
    std::string answer = ask(step.command, step.mac, 30);
    if (!step.answer.empty()) {
      EXPECT_EQ(answer, step.answer);
    }
    Runs all = iptables.runs();
    Runs runs(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    Runs v6;
    for (const std::string& run : step.v4) v6.push_back("loud v6 " + run.substr(5));
    EXPECT_EQ(of_family(runs, false), step.v4);
    EXPECT_EQ(of_family(runs, true), v6);
  }
  EXPECT_TRUE(access_list.empty());
  EXPECT_TRUE(pauses.empty());

  // A device the admitting policy let out comes back with its address.
  settings.profile_path = dir.write("profiles.json", untrusted_policy);
  ask(ControlCommand::reload);
  policy_admitted[other] = "10.0.0.14";
  set_device_mark("-A", other, 1);
  ask(ControlCommand::block, other, 10);
  EXPECT_TRUE(policy_admitted.empty());
  size_t before = iptables.runs().size();
  EXPECT_EQ(ask(ControlCommand::unblock, other),
            R"({"ok":true,"mac":"02:00:00:00:00:0e","back":"policy"})");
  Runs all = iptables.runs();
  EXPECT_EQ(of_family(Runs(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), false),
            Runs{mark("-A", other, 0)});
  EXPECT_EQ(policy_admitted[other], "10.0.0.14");
  set_ipv6_controlled(false, "not in this test");
}

// A manual admission ends at its minute and a pause at its own, not at the sweep: the loop asks
// when the next one ends and ends those that are over. Time-block admissions wait for the sweep.
TEST_F(Control, ManualAdmissionsAndPausesEndAtTheirMinute) {
  ask(ControlCommand::allow, other, 1);
  ask(ControlCommand::block, trusted, 2);
  EXPECT_EQ(next_timed_end(), std::optional<time_t>(now + 60));
  RecordingIptables iptables;
  end_timed_admissions(now + 59);
  finish_queued_commands();
  EXPECT_TRUE(iptables.runs().empty());
  end_timed_admissions(now + 60);
  finish_queued_commands();
  EXPECT_EQ(iptables.runs(), Runs{mark("-D", other, 0)});
  ASSERT_EQ(access_list.size(), 1u) << "the time-block admission stays for the sweep";
  EXPECT_EQ(access_list[0].mac, timed);
  EXPECT_EQ(next_timed_end(), std::optional<time_t>(now + 120));
  end_timed_admissions(now + 120);
  finish_queued_commands();
  EXPECT_EQ(iptables.runs().back(), mark("-A", trusted, 0)) << "the trusted rule is back";
  EXPECT_EQ(next_timed_end(), std::nullopt);
  // The status agrees with the rules from that moment on.
  json_object* root = json_tokener_parse(
      serve_control_request(ControlRequest{ControlCommand::status, "", 0}, now + 120).c_str());
  json_object* devices = field(field(root, "status"), "devices");
  std::string tv;
  for (size_t i = 0; i < json_object_array_length(devices); ++i) {
    json_object* d = json_object_array_get_idx(devices, i);
    if (std::string(json_object_get_string(field(d, "mac"))) == trusted)
      tv = json_object_to_json_string_ext(field(d, "admitted"), JSON_C_TO_STRING_PLAIN);
  }
  EXPECT_EQ(tv, R"(["trusted"])");
  json_object_put(root);
}

}  // namespace
