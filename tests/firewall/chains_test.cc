#include "firewall/chains.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/settings.h"
#include "support/test_support.h"

namespace {

using Runs = std::vector<std::string>;

// The loopback interface exists on every host, so build_chains finds a real subnet.
const char* const lo_subnet = "127.0.0.0/255.0.0.0";

const Runs pairs = {
    "quiet -t filter -N QEL",
    "loud -t filter -F QEL",
    "quiet -t filter -D FORWARD -j QEL",
    "loud -t filter -A FORWARD -j QEL",
    "quiet -t filter -N QEL_Inbound",
    "loud -t filter -F QEL_Inbound",
    "quiet -t filter -D QEL -j QEL_Inbound",
    "loud -t filter -A QEL -j QEL_Inbound",
    "quiet -t nat -N QEL_Inspect",
    "loud -t nat -F QEL_Inspect",
    "quiet -t nat -D PREROUTING -j QEL_Inspect",
    "loud -t nat -A PREROUTING -j QEL_Inspect",
    "quiet -t nat -N QEL_NAT",
    "loud -t nat -F QEL_NAT",
    "quiet -t nat -D POSTROUTING -j QEL_NAT",
    "loud -t nat -A POSTROUTING -j QEL_NAT",
    "quiet -t mangle -N QEL",
    "loud -t mangle -F QEL",
    "quiet -t mangle -D PREROUTING -j QEL",
    "loud -t mangle -A PREROUTING -j QEL",
};

const Runs base_rules = {
    "loud -t filter -A QEL_Inbound -d 127.0.0.0/255.0.0.0 -j ACCEPT",
    "loud -t filter -A QEL -i lo -s 127.0.0.0/255.0.0.0 -m mark --mark 0 -j ACCEPT",
    "loud -t nat -A QEL_NAT -o wan0 -s 127.0.0.0/255.0.0.0 -m mark --mark 0 -j MASQUERADE",
    "loud -t mangle -A QEL -i lo ! -d 127.0.0.0/255.0.0.0 -j MARK --set-mark 2",
    "loud -t filter -A QEL ! -d 127.0.0.0/255.0.0.0 -p tcp -m mark --mark 2 -m tcp ! --dport 80 -j "
    "REJECT",
    "loud -t nat -A QEL_Inspect -m mark --mark 2 ! -d 127.0.0.0/255.0.0.0 -p tcp --dport 80 -j "
    "REDIRECT --to-port 2481",
};

const Runs filter_port_rules = {
    "loud -t filter -A QEL -i lo -s 127.0.0.0/255.0.0.0 -m mark --mark 1 -j ACCEPT",
    "loud -t nat -A QEL_NAT -o wan0 -s 127.0.0.0/255.0.0.0 -m mark --mark 1 -j MASQUERADE",
    "loud -t nat -A QEL_Inspect -m mark --mark 1 ! -d 127.0.0.0/255.0.0.0 -p tcp --dport 80 -j "
    "REDIRECT --to-port "
    "3128",
};

const char* const drop_rule = "loud -t filter -A QEL -j DROP";

Runs joined(std::initializer_list<Runs> parts) {
  Runs all;
  for (const Runs& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

Runs recorded(const std::vector<RuleCommand>& commands) {
  Runs out;
  for (const RuleCommand& c : commands) out.push_back((c.quiet ? "quiet " : "loud ") + c.text);
  return out;
}

class Chains : public testing::Test {
 protected:
  void SetUp() override {
    settings = Settings{};
    settings.internal_if = "lo";
    settings.external_if = "wan0";
    settings.portal_port = 2481;
    settings.debug_to_stderr = 1;
    policy_allow = 1;
  }
};

TEST_F(Chains, BuildIssuesPairsBaseRulesAndDropInOrder) {
  const Runs expected = joined({pairs, base_rules, {drop_rule}});
  ASSERT_EQ(expected.size(), 27u);
  RecordingIptables iptables;
  build_chains();
  EXPECT_EQ(iptables.runs(), expected);
  EXPECT_EQ(recorded(chain_build_commands(std::string(lo_subnet))), expected);
}

TEST_F(Chains, FilterPortAddsTheMarkOneRulesBeforeTheDrop) {
  settings.filter_port = "3128";
  const Runs expected = joined({pairs, base_rules, filter_port_rules, {drop_rule}});
  ASSERT_EQ(expected.size(), 30u);
  RecordingIptables iptables;
  build_chains();
  EXPECT_EQ(iptables.runs(), expected);
}

TEST_F(Chains, WithoutSubnetOnlyTheClosedLayoutIsBuilt) {
  settings.internal_if = "qeldnone0";
  settings.filter_port = "3128";
  const Runs expected = joined({pairs, {drop_rule}});
  RecordingIptables iptables;
  testing::internal::CaptureStderr();
  build_chains();
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(iptables.runs(), expected);
  EXPECT_EQ(recorded(chain_build_commands(std::nullopt)), expected);
  EXPECT_NE(log.find("No subnet for internal interface qeldnone0: rules that need it skipped"),
            std::string::npos)
      << log;
}

TEST_F(Chains, TeardownIssuesFifteenQuietCommands) {
  const Runs expected = {
      "quiet -t filter -F QEL",
      "quiet -t filter -D FORWARD -j QEL",
      "quiet -t filter -X QEL",
      "quiet -t filter -F QEL_Inbound",
      "quiet -t filter -D QEL -j QEL_Inbound",
      "quiet -t filter -X QEL_Inbound",
      "quiet -t nat -F QEL_Inspect",
      "quiet -t nat -D PREROUTING -j QEL_Inspect",
      "quiet -t nat -X QEL_Inspect",
      "quiet -t nat -F QEL_NAT",
      "quiet -t nat -D POSTROUTING -j QEL_NAT",
      "quiet -t nat -X QEL_NAT",
      "quiet -t mangle -F QEL",
      "quiet -t mangle -D PREROUTING -j QEL",
      "quiet -t mangle -X QEL",
  };
  RecordingIptables iptables;
  teardown_chains();
  EXPECT_EQ(iptables.runs(), expected);
  EXPECT_EQ(recorded(chain_teardown_commands()), expected);
}

TEST(LeadingMac, TakesSixHexPairsAtTheStartOnly) {
  struct Case {
    const char* id;
    std::optional<std::string> mac;
  };
  const Case cases[] = {
      {"00:1a:2b:3c:4d:99", "00:1a:2b:3c:4d:99"},
      {"00:1A:2B:3C:4D:5E kitchen", "00:1A:2B:3C:4D:5E"},
      {"00:1a:2b:3c:4d:99 -j ACCEPT", "00:1a:2b:3c:4d:99"},
      {"aa:bb:cc:dd:ee:ff:11", "aa:bb:cc:dd:ee:ff"},
      {"00:1a:2b:3c:4d", std::nullopt},
      {"00:1a:2b:3c:4d:9", std::nullopt},
      {"00:1a:2b:3c:4d:9g", std::nullopt},
      {"00-1a-2b-3c-4d-99", std::nullopt},
      {"0:1a:2b:3c:4d:99:", std::nullopt},
      {" 00:1a:2b:3c:4d:99", std::nullopt},
      {"printer", std::nullopt},
      {"", std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(leading_mac(c.id), c.mac) << (c.id ? c.id : "(null)");
}

TEST_F(Chains, DeviceMarkFollowsTheFilterPortAndPassesOnlyTheMac) {
  struct Case {
    const char* op;
    const char* id;
    int unlimited;
    bool filter_port;
    std::string run;  // empty: refused, nothing run
  };
  const std::string rule = " QEL -m mac --mac-source 00:1a:2b:3c:4d:99 -j MARK --set-mark ";
  const Case cases[] = {
      {"-A", "00:1a:2b:3c:4d:99", 0, false, "loud -t mangle -A" + rule + "0x0"},
      {"-A", "00:1a:2b:3c:4d:99", 0, true, "loud -t mangle -A" + rule + "0x1"},
      {"-A", "00:1a:2b:3c:4d:99", 1, false, "loud -t mangle -A" + rule + "0x0"},
      {"-A", "00:1a:2b:3c:4d:99", 1, true, "loud -t mangle -A" + rule + "0x0"},
      {"-D", "00:1a:2b:3c:4d:99", 0, true, "loud -t mangle -D" + rule + "0x1"},
      {"-A", "00:1a:2b:3c:4d:99 tablet", 1, false, "loud -t mangle -A" + rule + "0x0"},
      {"-A", "00:1a:2b:3c:4d:99;-j ACCEPT", 0, false, "loud -t mangle -A" + rule + "0x0"},
      {"-A", "tablet 00:1a:2b:3c:4d:99", 1, false, ""},
      {"-A", "00:1a:2b:3c:4d", 0, false, ""},
  };
  for (const Case& c : cases) {
    settings.filter_port = c.filter_port ? std::optional<std::string>("3128") : std::nullopt;
    RecordingIptables iptables;
    testing::internal::CaptureStderr();
    int result = set_device_mark(c.op, c.id, c.unlimited);
    std::string log = testing::internal::GetCapturedStderr();
    if (c.run.empty()) {
      EXPECT_EQ(iptables.runs(), Runs{}) << c.id;
      EXPECT_EQ(result, -1) << c.id;
      EXPECT_NE(log.find(std::string("Device id ") + c.id + " does not begin with a MAC address"),
                std::string::npos)
          << log;
    } else {
      EXPECT_EQ(iptables.runs(), Runs{c.run}) << c.id;
      EXPECT_EQ(result, 0) << c.id;
    }
  }
}

class LoadPolicy : public Chains {
 protected:
  TempDir dir;
  void use_profile(const std::string& json) {
    settings.profile_path = dir.write("profiles.json", json);
  }
};

TEST_F(LoadPolicy, RefusingPolicyGrantsTrustedIdsAfterTheDropInProfileOrder) {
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
  EXPECT_EQ(iptables.runs(), joined({pairs,
                                     base_rules,
                                     filter_port_rules,
                                     {drop_rule},
                                     {grant + "00:1A:2B:3C:4D:01 -j MARK --set-mark 0x0",
                                      grant + "00:1a:2b:3c:4d:03 -j MARK --set-mark 0x0",
                                      grant + "00:1a:2b:3c:4d:04 -j MARK --set-mark 0x0"}}));
  // The log names each id as the profile gives it; "printer" cannot become a rule.
  size_t kitchen = log.find("Grant unlimited access to 00:1A:2B:3C:4D:01 kitchen.\n");
  size_t third = log.find("Grant unlimited access to 00:1a:2b:3c:4d:03.\n");
  size_t printer = log.find("Grant unlimited access to printer.\n");
  size_t fourth = log.find("Grant unlimited access to 00:1a:2b:3c:4d:04.\n");
  ASSERT_NE(kitchen, std::string::npos) << log;
  EXPECT_LT(kitchen, third);
  EXPECT_LT(third, printer);
  EXPECT_LT(printer, fourth);
  EXPECT_NE(fourth, std::string::npos) << log;
  EXPECT_NE(log.find("Device id printer does not begin with a MAC address"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("00:1a:2b:3c:4d:02."), std::string::npos) << log;
}

TEST_F(LoadPolicy, AdmittingOrUnreadablePolicyGrantsNothing) {
  const char* const documents[] = {
      R"({"policy": "allow-all", "profiles": [{"id": "00:1a:2b:3c:4d:01"}]})",
      R"({"profiles": [{"id": "00:1a:2b:3c:4d:01"}]})",
      "",
      "{not json",
  };
  for (const char* document : documents) {
    use_profile(document);
    policy_allow = 0;
    RecordingIptables iptables;
    testing::internal::CaptureStderr();
    load_policy_and_rules();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(policy_allow, 1) << document;
    EXPECT_EQ(iptables.runs(), joined({pairs, base_rules, {drop_rule}})) << document;
    EXPECT_EQ(log.find("Grant"), std::string::npos) << log;
  }
}

TEST_F(LoadPolicy, UnopenableProfileFileIsFatal) {
  settings.profile_path = dir.path() + "/missing.json";
  RecordingIptables iptables;
  EXPECT_EXIT(load_policy_and_rules(), testing::ExitedWithCode(1), "^No such file or directory\n$");
  EXPECT_EQ(iptables.runs(), Runs{});
}

}  // namespace
