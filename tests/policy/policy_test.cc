#include "policy/policy.h"

#include <gtest/gtest.h>

#include <string>

#include "base/settings.h"
#include "support/expected_layout.h"
#include "support/test_support.h"

namespace {

class LoadPolicy : public testing::Test {
 protected:
  TempDir dir;
  void SetUp() override {
    use_layout_settings();
    policy_allow = 1;
  }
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
  EXPECT_EQ(iptables.runs(), joined({v4_build(true),
                                     {grant + "00:1A:2B:3C:4D:01 -j MARK --set-mark 0x20000000/0x30000000",
                                      grant + "00:1a:2b:3c:4d:03 -j MARK --set-mark 0x20000000/0x30000000",
                                      grant + "00:1a:2b:3c:4d:04 -j MARK --set-mark 0x20000000/0x30000000"}}));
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

TEST_F(LoadPolicy, AdmittingPolicyGrantsNothing) {
  const char* const documents[] = {
      R"({"policy": "allow-all", "profiles": [{"id": "00:1a:2b:3c:4d:01"}]})",
      R"({"profiles": [{"id": "00:1a:2b:3c:4d:01"}]})",
  };
  for (const char* document : documents) {
    use_profile(document);
    policy_allow = 0;
    RecordingIptables iptables;
    testing::internal::CaptureStderr();
    load_policy_and_rules();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(policy_allow, 1) << document;
    EXPECT_EQ(iptables.runs(), v4_build(false)) << document;
    EXPECT_EQ(log.find("Grant"), std::string::npos) << log;
  }
}

// A rebuild (SIGUSR2, the periodic reset) while the file is broken keeps the refusing policy and
// its grants: an unreadable file once read as the admitting policy.
TEST_F(LoadPolicy, RebuildWithABrokenFileKeepsTheDocumentInForce) {
  use_profile(R"({"policy": "deny", "profiles": [{"id": "00:1a:2b:3c:4d:01"}]})");
  RecordingIptables first;
  load_policy_and_rules();
  for (const char* broken : {"", "{\"policy\": \"de"}) {
    SCOPED_TRACE(broken);
    use_profile(broken);
    RecordingIptables again;
    testing::internal::CaptureStderr();
    load_policy_and_rules();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(policy_allow, 0);
    EXPECT_EQ(again.runs(), first.runs());
    EXPECT_NE(log.find("Refusing profile file " + *settings.profile_path), std::string::npos)
        << log;
  }
}

TEST_F(LoadPolicy, UnusableProfileFileAtStartIsFatalAndBuildsNothing) {
  RecordingIptables iptables;
  settings.profile_path = dir.path() + "/missing.json";
  EXPECT_EXIT(load_policy_and_rules(), testing::ExitedWithCode(1), "^No such file or directory\n$");
  use_profile("[]");
  EXPECT_EXIT(load_policy_and_rules(), testing::ExitedWithCode(1),
              "^Refusing profile file .*: the document is not an object\n$");
  EXPECT_EQ(iptables.runs(), Runs{});
}

}  // namespace
