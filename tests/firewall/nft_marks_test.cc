// SPDX-License-Identifier: GPL-2.0-or-later
// Device marks with -b nft: the record's holders of each device turned into elements of the
// table's sets, against the real kernel in a network namespace of the process's own, read back
// with the real nft program.
#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "base/settings.h"
#include "firewall/chains.h"
#include "firewall/marks.h"
#include "firewall/nft_table.h"
#include "firewall/runner.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

// What the access list would say of each device's admission.
std::map<std::string, time_t> ends;

std::optional<time_t> end_of(const std::string& mac) {
  auto it = ends.find(mac);
  if (it == ends.end()) return std::nullopt;
  return it->second;
}

constexpr long untimed = 0;

/// The elements of a set as nft lists them: MAC → its timeout in seconds, `untimed` for none.
std::map<std::string, long> set_of(int mark) {
  std::string json = output_of(std::string("nft -j list set inet qeld ") + nft_set_of(mark));
  std::map<std::string, long> out;
  static const std::regex mac("\"([0-9a-f]{2}(:[0-9a-f]{2}){5})\"");
  static const std::regex timed("\"val\": \"([0-9a-f:]{17})\", \"timeout\": ([0-9]+)");
  for (std::sregex_iterator it(json.begin(), json.end(), mac), end; it != end; ++it)
    out[(*it)[1]] = untimed;
  for (std::sregex_iterator it(json.begin(), json.end(), timed), end; it != end; ++it)
    out[(*it)[1]] = std::stol((*it)[2]);
  return out;
}

// nft lists a timeout in whole seconds, and the daemon counts it from its own clock, which has
// moved on since the case took its `now`: some seconds under a sanitizer on a busy machine. The
// timeouts compared lie minutes apart.
constexpr long timeout_slack_seconds = 30;

std::string text_of(const std::map<std::string, long>& set) {
  std::string text = "{";
  for (const auto& [mac, timeout] : set) text += " " + mac + " timeout " + std::to_string(timeout);
  return text + " }";
}

/// Whether the set holds `mac` and nothing else, with a timeout of about `seconds` (untimed:
/// without one).
testing::AssertionResult holds_only(const std::map<std::string, long>& set, const std::string& mac,
                                    long seconds) {
  auto it = set.find(mac);
  bool near = it != set.end() &&
              (seconds == untimed ? it->second == untimed
                                  : it->second != untimed &&
                                        std::labs(it->second - seconds) <= timeout_slack_seconds);
  if (set.size() == 1 && near) return testing::AssertionSuccess();
  return testing::AssertionFailure()
         << "the set holds " << text_of(set) << ", not just " << mac << " timeout " << seconds;
}

std::optional<std::string> damage() {
  std::optional<NftTableState> state = nft_read_table();
  if (!state || !state->present) return std::string("no table");
  return element_difference(state->elements);
}

class NftMarks : public testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PRIVATE_NETWORK();
    settings = Settings{};
    settings.internal_if = "lo";  // its subnet is there in every namespace
    settings.external_if = "wan0";
    settings.backend = FirewallBackend::nft;
    settings.debug_to_stderr = 1;
    ends.clear();
    use_admission_expiry(end_of);
  }
  // After the settings that the case changes.
  void build() {
    build_chains();
    ASSERT_EQ(damage(), std::nullopt);
  }
  const std::string mac = "3c:22:fb:12:34:56";
  const time_t now = time(nullptr);
};

// A trusted device that also holds a time-limited admission (one that the policy's reload made
// trusted, or trusted before its admission) keeps its element without a timeout when the sweep
// ends the admission; with -f the admission's element is in the other set and goes alone.
TEST_F(NftMarks, SweepOfATrustedDevicesAdmissionLeavesItsElementWithoutTimeout) {
  const struct {
    const char* what;
    bool trusted_first;
    const char* filter_port;
  } cases[] = {
      {"admitted, then trusted", false, nullptr},
      {"trusted, then admitted", true, nullptr},
      {"admitted, then trusted, -f", false, "3128"},
      {"trusted, then admitted, -f", true, "3128"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.filter_port) settings.filter_port = c.filter_port;
    ASSERT_NO_FATAL_FAILURE(build());
    ends[mac] = now + 600;
    auto trust = [&] { change_device_marks({{"-A", mac, 1}}); };
    auto admit = [&] { EXPECT_EQ(queue_family_mark(Family::ipv4, "-A", mac.c_str(), 0), 0u); };
    if (c.trusted_first) {
      trust();
      admit();
    } else {
      admit();
      trust();
    }
    EXPECT_TRUE(holds_only(set_of(MARK_FULL), mac, untimed));
    if (c.filter_port) {
      EXPECT_TRUE(holds_only(set_of(MARK_FILTERED), mac, 600));
    }
    EXPECT_EQ(damage(), std::nullopt);

    queue_device_marks("-D", {mac}, 0);  // the sweep
    EXPECT_TRUE(holds_only(set_of(MARK_FULL), mac, untimed));
    EXPECT_TRUE(set_of(MARK_FILTERED).empty());
    EXPECT_EQ(damage(), std::nullopt);

    teardown_chains();
    settings.filter_port.reset();
  }
}

// A listed device admitted again, or a manual admission of one, moves its element's end.
TEST_F(NftMarks, RefreshDeviceExpiryGivesTheElementItsNewTimeout) {
  const struct {
    const char* what;
    long first, then;  // seconds from now
    const char* given;
    long expected;
  } cases[] = {
      {"later", 600, 1800, "3c:22:fb:12:34:56", 1800},
      {"sooner", 1800, 120, "3c:22:fb:12:34:56", 120},
      {"the MAC in capitals", 600, 900, "3C:22:FB:12:34:56", 900},
      // The sweep ends it; the kernel's timeout is only the net under it.
      {"already over: the shortest timeout", 600, -5, "3c:22:fb:12:34:56", 1},
  };
  ASSERT_NO_FATAL_FAILURE(build());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ends[mac] = now + c.first;
    queue_family_mark(Family::ipv4, "-A", mac.c_str(), 0);
    EXPECT_TRUE(holds_only(set_of(MARK_FULL), mac, c.first));
    ends[mac] = now + c.then;
    refresh_device_expiry(c.given);
    EXPECT_TRUE(holds_only(set_of(MARK_FULL), mac, c.expected));
    EXPECT_EQ(damage(), std::nullopt);
    queue_device_marks("-D", {mac}, 0);
    EXPECT_TRUE(set_of(MARK_FULL).empty());
  }

  // A trusted device's element has no end to move.
  change_device_marks({{"-A", mac, 1}});
  refresh_device_expiry(mac);
  EXPECT_TRUE(holds_only(set_of(MARK_FULL), mac, untimed));
}

// The layout check's view of the sets: every element the daemon placed, with a timeout where it
// gave one, and nothing else.
TEST_F(NftMarks, ElementDifferenceFindsWhatAnotherProgramChanged) {
  const std::string timed = "3c:22:fb:12:34:57";
  const struct {
    const char* what;
    std::string command;
    const char* found;  // null: no difference
  } cases[] = {
      {"nothing", "true", nullptr},
      {"an element deleted", "nft delete element inet qeld admitted '{ " + mac + " }'",
       "element 3c:22:fb:12:34:56 missing from set admitted"},
      {"an element added", "nft add element inet qeld admitted '{ 02:00:00:00:00:01 }'",
       "element 02:00:00:00:00:01 in set admitted that the daemon did not place"},
      {"an element in the other set", "nft add element inet qeld filtered '{ " + mac + " }'",
       "element 3c:22:fb:12:34:56 in set filtered that the daemon did not place"},
      {"a timeout taken away",
       "nft delete element inet qeld admitted '{ " + timed +
           " }' && "
           "nft add element inet qeld admitted '{ " +
           timed + " }'",
       "element 3c:22:fb:12:34:57 of set admitted without its timeout"},
      {"a timeout given",
       "nft delete element inet qeld admitted '{ " + mac +
           " }' && "
           "nft add element inet qeld admitted '{ " +
           mac + " timeout 1h }'",
       "element 3c:22:fb:12:34:56 of set admitted with a timeout"},
  };
  ASSERT_NO_FATAL_FAILURE(build());
  ends[timed] = now + 600;
  change_device_marks({{"-A", mac, 1}, {"-A", timed, 0}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(rebuild_table_with_elements());
    ASSERT_EQ(shell(c.command), 0);
    std::optional<std::string> found = damage();
    if (c.found) {
      EXPECT_EQ(found, std::string(c.found));
    } else {
      EXPECT_EQ(found, std::nullopt);
    }
  }
}

// An element that is already gone when the sweep deletes it, because its timeout ran out or
// another program deleted it, is no damage and no refusal: the deletion goes through without
// it, and the rest of the sets stay as they are, with no rebuild.
TEST_F(NftMarks, SweepOfAnElementAlreadyGoneIsNeitherRefusedNorARebuild) {
  const std::string other = "3c:22:fb:12:34:58";
  const struct {
    const char* what;
    long end;  // seconds from now
    bool deleted_by_another_program;
  } cases[] = {
      {"its timeout ran out", -5, false},
      {"another program deleted it", 600, true},
  };
  ASSERT_NO_FATAL_FAILURE(build());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ends[mac] = now + c.end;
    ends[other] = now + 600;
    change_device_marks({{"-A", mac, 0}, {"-A", other, 0}});
    if (c.deleted_by_another_program) {
      ASSERT_EQ(shell("nft delete element inet qeld admitted '{ " + mac + " }'"), 0);
    }
    auto start = std::chrono::steady_clock::now();
    while (set_of(MARK_FULL).count(mac) && std::chrono::steady_clock::now() - start < 3s)
      std::this_thread::sleep_for(50ms);
    ASSERT_EQ(set_of(MARK_FULL).count(mac), 0u);
    if (!c.deleted_by_another_program) {
      EXPECT_EQ(damage(), std::nullopt);
    }

    testing::internal::CaptureStderr();
    queue_device_marks("-D", {mac, other}, 0);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("refused"), std::string::npos) << log;
    EXPECT_EQ(log.find("built with"), std::string::npos) << log;
    EXPECT_TRUE(set_of(MARK_FULL).empty());
    EXPECT_EQ(damage(), std::nullopt);
  }
}

// The portal's admission: with nft nothing is queued (no job to wait for), and the element is
// in its set when the call returns, so the 302 that follows is already true.
TEST_F(NftMarks, QueueFamilyMarkPlacesTheElementAtOnce) {
  const struct {
    const char* what;
    int unlimited;
    const char* filter_port;
    int mark;
    long timeout;
  } cases[] = {
      {"time-limited", 0, nullptr, MARK_FULL, 600},
      {"policy-allowed", 1, nullptr, MARK_FULL, untimed},
      {"time-limited, -f", 0, "3128", MARK_FILTERED, 600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.filter_port) settings.filter_port = c.filter_port;
    ASSERT_NO_FATAL_FAILURE(build());
    ends[mac] = now + 600;
    {
      QueueCommands queued;
      EXPECT_EQ(queue_family_mark(Family::ipv4, "-A", mac.c_str(), c.unlimited), 0u);
      std::map<std::string, long> set = set_of(c.mark);
      EXPECT_TRUE(holds_only(set, mac, c.timeout));
      // The inet table's element serves IPv6 too: nothing more to place.
      EXPECT_EQ(queue_family_mark(Family::ipv6, "-A", mac.c_str(), c.unlimited), 0u);
      EXPECT_EQ(set_of(c.mark), set);
    }
    EXPECT_EQ(placed_marks().size(), 1u);
    teardown_chains();
    settings.filter_port.reset();
  }
}

}  // namespace
