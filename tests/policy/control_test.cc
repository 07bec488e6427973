#include "policy/control.h"

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <string>
#include <vector>

#include "base/settings.h"
#include "firewall/marks.h"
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
      access_list[0].ip = "10.0.0.10";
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
  std::string ask(ControlCommand command, const char* mac = "", int minutes = 0) {
    return serve_control_request(ControlRequest{command, mac, minutes}, now);
  }
};

TEST_F(Control, AllowAddsTimeFromTheLaterOfNowAndTheCurrentExpiry) {
  RecordingIptables iptables;
  EXPECT_EQ(ask(ControlCommand::allow, other, 30),
            R"({"ok":true,"mac":"02:00:00:00:00:0e","expires":1800001800})");
  EXPECT_EQ(ask(ControlCommand::allow, timed, 30),  // 10 minutes left, 30 more
            R"({"ok":true,"mac":"02:00:00:00:00:0a","expires":1800002400})");
  // A new device gets its rule; one that is admitted already keeps the one it has.
  EXPECT_EQ(iptables.runs(), std::vector<std::string>{mark("-A", other, 0)});
  ASSERT_EQ(access_list.size(), 2u);
  EXPECT_EQ(access_list[0].how, Admission::manual);
  EXPECT_EQ(access_list[1].how, Admission::manual);
}

TEST_F(Control, BlockTakesEveryRuleAwayUntilThePauseEnds) {
  RecordingIptables iptables;
  EXPECT_EQ(ask(ControlCommand::block, timed, 10),
            R"({"ok":true,"mac":"02:00:00:00:00:0a","until":1800000600})");
  EXPECT_EQ(ask(ControlCommand::block, trusted, 10),
            R"({"ok":true,"mac":"02:00:00:00:00:0d","until":1800000600})");
  EXPECT_EQ(iptables.runs(),
            (std::vector<std::string>{mark("-D", timed, 0), mark("-D", trusted, 0)}));
  EXPECT_TRUE(access_list.empty());
  EXPECT_TRUE(paused_at(timed, now + 599));
  EXPECT_FALSE(paused_at(timed, now + 600));
  // The sweep after the pause gives the trusted device its rule back, and nothing to the other.
  pauses[timed] = pauses[trusted] = 1;  // over
  sweep_expired();
  EXPECT_EQ(iptables.runs().back(), mark("-A", trusted, 0));
  EXPECT_TRUE(pauses.empty());
}

TEST_F(Control, ReloadChangesOnlyTheTrustedRules) {
  ask(ControlCommand::allow, other, 30);
  write("02:00:00:00:00:0f");  // the trusted device is another one now
  RecordingIptables iptables;
  EXPECT_EQ(
      ask(ControlCommand::reload),
      R"({"ok":true,"policy":"refuse","granted":["02:00:00:00:00:0f"],"removed":["02:00:00:00:00:0d"]})");
  EXPECT_EQ(iptables.runs(),
            (std::vector<std::string>{mark("-D", trusted, 0), mark("-A", "02:00:00:00:00:0f", 0)}));
  EXPECT_EQ(access_list.size(), 2u) << "time-limited and manual admissions stay";

  // A broken file changes nothing, and the answer says why.
  settings.profile_path = dir.write("profiles.json", R"({"policy": "allow", "profiles": [)");
  std::string answer = ask(ControlCommand::reload);
  EXPECT_EQ(
      answer.rfind(R"({"ok":false,"error":"the profile file is refused, nothing changed: )", 0), 0u)
      << answer;
  EXPECT_EQ(iptables.runs().size(), 2u);
  EXPECT_EQ(policy_allow, 0);
}

TEST_F(Control, StatusListsEveryAdmissionWithHowAndUntilWhen) {
  ask(ControlCommand::block, other, 5);
  json_object* root = json_tokener_parse(ask(ControlCommand::status).c_str());
  ASSERT_NE(root, nullptr);
  json_object* status = field(root, "status");
  EXPECT_STREQ(json_object_get_string(field(status, "policy")), "refuse");
  json_object* admitted = field(status, "admitted");
  ASSERT_EQ(json_object_array_length(admitted), 2u);
  json_object* first = json_object_array_get_idx(admitted, 0);
  EXPECT_STREQ(json_object_get_string(field(first, "mac")), timed);
  EXPECT_STREQ(json_object_get_string(field(first, "ip")), "10.0.0.10");
  EXPECT_STREQ(json_object_get_string(field(first, "how")), "time block");
  EXPECT_EQ(json_object_get_int64(field(first, "expires")), now + 600);
  EXPECT_EQ(json_object_get_int64(field(first, "seconds_left")), 600);
  json_object* second = json_object_array_get_idx(admitted, 1);
  EXPECT_STREQ(json_object_get_string(field(second, "how")), "trusted");
  EXPECT_STREQ(json_object_get_string(field(second, "profile")), "02:00:00:00:00:0d tv");
  EXPECT_EQ(field(second, "expires"), nullptr);
  EXPECT_STREQ(json_object_to_json_string(field(status, "trusted")), "[ \"02:00:00:00:00:0d\" ]");
  EXPECT_STREQ(json_object_to_json_string(field(status, "paused")),
               "[ { \"mac\": \"02:00:00:00:00:0e\", \"until\": 1800000300 } ]");
  EXPECT_STREQ(json_object_get_string(field(field(status, "profile_file"), "state")), "loaded");
  json_object_put(root);
}

}  // namespace
