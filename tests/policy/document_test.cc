#include "policy/document.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "base/settings.h"
#include "policy/profile.h"
#include "support/test_support.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

constexpr const char* device = "02:00:00:00:00:0a";

// A document whose one profile is that of `mac`.
std::string profile_of(const char* mac) {
  return std::string(R"({"policy": "deny", "profiles": [{"id": ")") + mac + R"(", "tb": []}]})";
}

int count(const std::string& text, const std::string& part) {
  int n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The device of the document in force, as profile_of made it.
std::string in_force() {
  DocumentLease document;
  if (document.get() == nullptr) return "no document";
  json_object* profiles = json_object_object_get(document.get(), "profiles");
  return member_text(json_object_array_get_idx(profiles, 0), "id").value_or("?");
}

class DocumentTest : public testing::Test {
 protected:
  void SetUp() override {
    settings = Settings{};
    settings.debug_to_stderr = 1;
    path_ = dir_.path() + "/profiles.json";
    settings.profile_path = path_;
  }

  // Puts `text` in place of whatever the path names now.
  void replace(const std::string& text) {
    clear();
    dir_.write("profiles.json", text);
  }
  void clear() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  // Lets the clock tick past the file's last change, after which looks trust its identity.
  static void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

  TempDir dir_;
  std::string path_;
};

std::string padded_to(std::size_t size) {
  std::string text = profile_of(device);
  return text + std::string(size - text.size(), ' ');
}

TEST_F(DocumentTest, RefusedFileKeepsTheDocumentInForceAndIsLoggedOncePerVersion) {
  using Make = std::function<void()>;
  auto text = [this](const std::string& t) -> Make { return [this, t] { replace(t); }; };
  auto refused = [](const std::string& why) {
    return "Refusing profile file PATH: " + why + ".\n";
  };
  const struct {
    const char* name;
    Make make;
    std::string logged;  // "PATH" stands for the path
  } cases[] = {
      {"empty", text(""), refused("the file holds no document")},
      {"blank", text(" \n\t\n"), refused("the file holds no document")},
      {"half-written", text("{\n  \"policy\": \"deny\",\n  \"prof"),
       refused("syntax error at line 3, column 8: unexpected end of data")},
      {"not JSON", text("policy = deny\n"),
       refused("syntax error at line 1, column 1: unexpected character")},
      {"a JSON array", text("[{\"policy\": \"deny\"}]"), refused("the document is not an object")},
      {"the literal null", text("null"), refused("the document is not an object")},
      {"one byte over the limit", text(padded_to(profile_file_limit + 1)),
       refused("larger than the limit of 1048576 bytes")},
      {"a symlink to /dev/zero",
       [this] {
         clear();
         ASSERT_EQ(symlink("/dev/zero", path_.c_str()), 0);
       },
       refused("not a regular file but a character device")},
      {"a FIFO",
       [this] {
         clear();
         ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0);
       },
       refused("not a regular file but a FIFO")},
      {"a directory",
       [this] {
         clear();
         ASSERT_EQ(mkdir(path_.c_str(), 0700), 0);
       },
       refused("not a regular file but a directory")},
      {"missing", [this] { clear(); }, "Unable to open access file PATH.\n"},
  };
  // Should an open block, the process ends here instead of waiting for the test's time limit.
  alarm(10);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    replace(profile_of(device));
    ASSERT_EQ(in_force(), device);
    c.make();
    CaptureStderr();
    EXPECT_EQ(in_force(), device) << "the document in force stays";
    EXPECT_EQ(in_force(), device);
    settle();
    EXPECT_EQ(in_force(), device);
    std::string log = GetCapturedStderr();
    std::string line = c.logged;
    line.replace(line.find("PATH"), 4, path_);
    EXPECT_EQ(log, line) << "one line, however often the file is looked at";
  }
  alarm(0);
}

TEST_F(DocumentTest, AFileAtTheLimitLoads) {
  replace(padded_to(profile_file_limit));
  EXPECT_EQ(in_force(), device);
}

TEST_F(DocumentTest, AnEditAppliesAtTheNextLookup) {
  const char* other = "02:00:00:00:00:0b";
  replace(profile_of(device));
  ASSERT_EQ(in_force(), device);
  // Rewritten in place at once, to the same size: only the time stamps can tell.
  dir_.write("profiles.json", profile_of(other));
  EXPECT_EQ(in_force(), other);
  // A fixed file applies as soon as it is fixed.
  replace("{\"policy\": ");
  EXPECT_EQ(in_force(), other);
  replace(profile_of(device));
  EXPECT_EQ(in_force(), device);
}

TEST_F(DocumentTest, AnUnchangedFileIsNotReadAgain) {
  replace(profile_of(device));
  settle();
  CaptureStderr();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(in_force(), device);
  std::string log = GetCapturedStderr();
  EXPECT_EQ(count(log, "Loaded profile file " + path_ + ".\n"), 1) << log;
}

TEST_F(DocumentTest, OneLeaseAtATime) {
  replace(profile_of(device));
  std::atomic<bool> second{false};
  std::thread other;
  {
    DocumentLease held;
    other = std::thread([&] {
      DocumentLease mine;
      second = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(second) << "a second lease while the first is held";
  }
  other.join();
  EXPECT_TRUE(second);
}

TEST_F(DocumentTest, FirstLoadOfAnUnusableFileEndsTheProcessWithItsReason) {
  const struct {
    const char* name;
    std::function<void()> make;
    std::string message;  // an anchored pattern; "PATH" stands for the path
  } cases[] = {
      {"missing", [this] { clear(); },
       "^Unable to open access file PATH: No such file or directory\n$"},
      {"empty", [this] { replace(""); },
       "^Refusing profile file PATH: the file holds no document\n$"},
      {"not JSON", [this] { replace("{\"policy\" \"deny\"}"); },
       "^Refusing profile file PATH: syntax error at line 1, column 11: object property name "
       "separator ':' expected\n$"},
      {"a FIFO",
       [this] {
         clear();
         ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0);
       },
       "^Refusing profile file PATH: not a regular file but a FIFO\n$"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    std::string message = c.message;
    if (message.find("PATH") != std::string::npos) message.replace(message.find("PATH"), 4, path_);
    // A FIFO must not block the start either: the alarm ends a child that waits.
    EXPECT_EXIT(
        {
          alarm(10);
          load_first_document();
        },
        testing::ExitedWithCode(1), message);
  }
}

TEST(ProfileText, WhereTheParserStopped) {
  ParsedProfile trailing = parse_profile_text("{\"policy\": \"deny\"}\n\n  }");
  ASSERT_NE(trailing.document, nullptr) << "text after the document is ignored";
  EXPECT_EQ(trailing.end, 22u) << "past the blanks, at the stray brace";
  ParsedProfile broken = parse_profile_text("{\n\t\"policy\": deny}");
  EXPECT_EQ(broken.document, nullptr);
  EXPECT_TRUE(broken.syntax_error);
  EXPECT_EQ(broken.line, 2);
  EXPECT_EQ(broken.column, 12);
}

}  // namespace
