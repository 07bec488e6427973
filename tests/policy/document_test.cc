// SPDX-License-Identifier: GPL-2.0-or-later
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
#include <vector>

#include "base/settings.h"
#include "policy/profile.h"
#include "support/test_support.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// Runs the loader of the profile file against real files in a temporary directory and judges it by
// the device in the document that a lease gives out and by the lines on stderr. Taking a lease is
// what looks at the file, so a test puts something at the path, calls in_force and compares. The
// document in force outlives both the lease and a bad file, so the refusal test first brings a
// known good one into force. The ProfileText tests at the end use no file: they parse text in
// memory and check the places it reports.
constexpr const char* device = "02:00:00:00:00:0a";

// A document whose one profile is that of `mac`.
std::string profile_of(const char* mac) {
  // MAC addresses of equal length give documents of equal size, which the edit test relies on.
  return std::string(R"({"policy": "deny", "profiles": [{"id": ")") + mac + R"(", "tb": []}]})";
}

// The search resumes one character after each hit, so overlapping matches count too. An empty
// `part` would match at every position.
int count(const std::string& text, const std::string& part) {
  int n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The device of the document in force, as profile_of made it.
std::string in_force() {
  // The lease must live until the return: the JSON objects read below are borrowed from its
  // document, and member_text takes the id out before the lease ends.
  DocumentLease document;
  if (document.get() == nullptr) return "no document";
  json_object* profiles = json_object_object_get(document.get(), "profiles");
  return member_text(json_object_array_get_idx(profiles, 0), "id").value_or("?");
}

class DocumentTest : public testing::Test {
 protected:
  void SetUp() override {
    // Settings are global, so each test starts from the defaults. Logging goes to stderr because
    // that is what the tests capture.
    settings = Settings{};
    settings.debug_to_stderr = 1;
    path_ = dir_.path() + "/profiles.json";
    settings.profile_path = path_;
  }

  // Puts `text` in place of whatever the path names now.
  void replace(const std::string& text) {
    // The old entry has to go first. Writing straight to the path would follow a symlink to its
    // target, wait for a reader on a FIFO or fail on a directory.
    clear();
    dir_.write("profiles.json", text);
  }
  void clear() {
    // With the error code given, a failed removal doesn't throw, and a path that is already gone
    // is no error. A symlink is removed itself, not its target.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  // Lets the clock tick past the file's last change, after which looks trust its identity.
  static void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

  TempDir dir_;
  std::string path_;
};

// Blanks after the document keep it valid JSON, so the size alone decides whether it loads. `size`
// must not be below the length of the document, or the unsigned subtraction wraps. Here the
// document has 71 bytes, so a file at the limit of 1048576 gets 1048505 blanks.
std::string padded_to(std::size_t size) {
  std::string text = profile_of(device);
  return text + std::string(size - text.size(), ' ');
}

TEST_F(DocumentTest, RefusedFileKeepsTheDocumentInForceAndIsLoggedOncePerVersion) {
  using Make = std::function<void()>;
  // The inner lambda keeps its own copy of the text, as it runs long after the argument `t` is
  // gone.
  auto text = [this](const std::string& t) -> Make { return [this, t] { replace(t); }; };
  auto refused = [](const std::string& why) {
    return "Refusing profile file PATH: " + why + ".\n";
  };
  // The places in the messages count from 1. In the half-written case the third line holds two
  // blanks and `"prof`, 7 characters, so the data ends at column 8.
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
         // A failed ASSERT leaves only this lambda; the case goes on and then fails on its log
         // line.
         ASSERT_EQ(symlink("/dev/zero", path_.c_str()), 0);
       },
       refused("not a regular file but a character device")},
      {"a FIFO",
       [this] {
         clear();
         // The FIFO has no writer, so a plain blocking open for reading would wait forever.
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
    // Clears away what the last case left and loads a good document before the capture starts, so
    // that its own log lines don't count.
    replace(profile_of(device));
    ASSERT_EQ(in_force(), device);
    c.make();
    CaptureStderr();
    EXPECT_EQ(in_force(), device) << "the document in force stays";
    EXPECT_EQ(in_force(), device);
    // The looks before this come while the file's change is still recent, the one after it once
    // the time stamps have aged. Neither kind may log the refusal again.
    settle();
    EXPECT_EQ(in_force(), device);
    std::string log = GetCapturedStderr();
    std::string line = c.logged;
    line.replace(line.find("PATH"), 4, path_);
    // Compares the whole log, so any additional line fails the case as well.
    EXPECT_EQ(log, line) << "one line, however often the file is looked at";
  }
  // Cancels the pending alarm, which would otherwise kill the process during a later test.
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
  // The half-written file leaves `other` in force, so the next check can only see `device` if the
  // new file was really read.
  EXPECT_EQ(in_force(), other);
  replace(profile_of(device));
  EXPECT_EQ(in_force(), device);
}

TEST_F(DocumentTest, AnUnchangedFileIsNotReadAgain) {
  replace(profile_of(device));
  // Without this wait the file would count as recently changed, and the looks below could read it
  // again.
  settle();
  CaptureStderr();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(in_force(), device);
  std::string log = GetCapturedStderr();
  EXPECT_EQ(count(log, "Loaded profile file " + path_ + ".\n"), 1) << log;
}

TEST_F(DocumentTest, OneLeaseAtATime) {
  replace(profile_of(device));
  std::atomic<bool> second{false};
  // Declared outside the block because the join must come after `held` is released; joining inside
  // would wait forever on a thread that waits for the lease.
  std::thread other;
  {
    DocumentLease held;
    other = std::thread([&] {
      DocumentLease mine;
      second = true;
    });
    // Gives the thread time to reach its lease. If it starts late, the check below still passes
    // and merely proves less.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // EXPECT rather than ASSERT: an early return would destroy a thread that is still joinable,
    // which terminates the process.
    EXPECT_FALSE(second) << "a second lease while the first is held";
  }
  other.join();
  EXPECT_TRUE(second);
}

// At the start there is no earlier document to fall back on, so the same faults end the process
// with status 1. Each case runs in a child process, whose stderr must match the pattern. The
// messages differ from the later ones: no closing full stop, and the system's reason for a missing
// file.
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
    // Runs before the child is started, so the child finds the file in place.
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

TEST_F(DocumentTest, FaultsOfATakenFileAreLoggedOncePerVersion) {
  const std::string text =
      "{\"policy\": \"deny\", \"policy\": \"deny\",\n"
      " \"profiles\": [{\"id\": \"02:00:00:00:00:0a\\u0007\", \"tb\": [[[1.5, 2]]]}]}";
  // Both messages form one string, so finding it also proves their order and that nothing stands
  // between them.
  const std::string lines =
      "Profile file " + path_ +
      ": the member \"policy\" appears twice in the root object, at line 1, column 2 and at "
      "line 1, column 20; the last one counts.\n"
      "Profile file " +
      path_ +
      ": profile \"02:00:00:00:00:0a?\" has the time-block value 1.5 in profiles[0].tb[0][0], "
      "which is not a whole number of half hours from 0 to 336: that block and those before it "
      "on Sunday never apply.\n";
  replace(text);
  CaptureStderr();
  EXPECT_EQ(in_force(), "02:00:00:00:00:0a\a") << "the file is taken";
  EXPECT_EQ(in_force(), "02:00:00:00:00:0a\a");
  settle();
  EXPECT_EQ(in_force(), "02:00:00:00:00:0a\a");
  std::string log = GetCapturedStderr();
  EXPECT_EQ(count(log, lines), 1) << log;
  // Exactly two lines with this prefix in all, so no third fault is reported.
  EXPECT_EQ(count(log, "Profile file "), 2) << log;

  // A new version with the same faults says them again; a fixed one says nothing.
  replace(text + "\n");
  CaptureStderr();
  // Only the look matters here, as it is what logs; the device is not needed.
  in_force();
  replace(profile_of(device));
  in_force();
  log = GetCapturedStderr();
  EXPECT_EQ(count(log, lines), 1) << log;
  EXPECT_EQ(count(log, "Profile file "), 2) << log;
}

TEST_F(DocumentTest, AFileFullOfFaultsIsLoggedInTenLinesAndASummary) {
  // Seven days with one bad block each, in two profiles, make 14 faults: ten are logged one by one
  // and the summary counts the other 4.
  std::string days;
  for (int d = 0; d < 7; ++d) days += std::string(d ? ", " : "") + "[[-1, 2]]";
  std::string profiles;
  for (int i = 0; i < 2; ++i)
    profiles += std::string(i ? ", " : "") + "{\"id\": \"" + device + "\", \"tb\": [" + days + "]}";
  replace("{\"profiles\": [" + profiles + "]}");
  CaptureStderr();
  in_force();
  std::string log = GetCapturedStderr();
  EXPECT_EQ(count(log, "has the time-block value -1 in profiles["), 10) << log;
  EXPECT_EQ(count(log, "Profile file " + path_ + ": 4 more such problems; qel-check " + path_ +
                           " lists them all.\n"),
            1)
      << log;
}

// Where the parser takes a name twice in one object, with both places; it keeps the last.
TEST(ProfileText, DuplicateKeys) {
  const struct {
    const char* name;
    std::string text;
    // The root object has an empty name, hence the two blanks in "in  at". Each repeat is paired
    // with the first place, not with the one before: three times "a" gives 1:2 with 1:10, then 1:2
    // with 1:18.
    std::vector<std::string> found;  // "key in object at line:column and line:column"
  } cases[] = {
      {"one name in several objects", R"({"a": 1, "b": {"a": 2}, "c": [{"a": 3}, {"a": 4}]})", {}},
      {"at the root",
       "{\"policy\": \"deny\",\n \"policy\": \"allow\"}",
       {"policy in  at 1:2 and 2:2"}},
      {"in a profile",
       R"({"profiles": [{"id": "x"}, {"id": "y", "tb": [], "id": "z"}]})",
       {"id in profiles[1] at 1:29 and 1:50"}},
      {"deep inside arrays",
       R"({"profiles": [{"tb": [[], {"a": 1, "a": 2}]}]})",
       {"a in profiles[0].tb[1] at 1:28 and 1:36"}},
      {"three times",
       R"({"a": 1, "a": 2, "a": 3})",
       {"a in  at 1:2 and 1:10", "a in  at 1:2 and 1:18"}},
      {"an escape of the same letter", R"({"a": 1, "\u0061": 2})", {"a in  at 1:2 and 1:10"}},
      {"escaped quotes and backslashes",
       R"({"a\"b\\": 1, "a\"b\\": 2})",
       {"a\"b\\ in  at 1:2 and 1:15"}},
      {"a surrogate pair and its character",
       "{\"\\ud83d\\ude00\": 1, \"\xf0\x9f\x98\x80\": 2}",
       {"\xf0\x9f\x98\x80 in  at 1:2 and 1:21"}},
      {"a name cut at a zero", R"({"a\u0000b": 1, "a": 2})", {"a in  at 1:2 and 1:17"}},
      {"a single-quoted name", R"({'a"b': 1, "a\"b": 2})", {"a\"b in  at 1:2 and 1:12"}},
      {"letter case and escapes that differ", R"({"A": 1, "a": 2, "ab": 3, "a\b": 4})", {}},
      {"values are not names", R"({"x": "y", "y": "x", "z": ["x", "x"]})", {}},
      {"braces and quotes inside strings",
       R"({"x": "{\"x\": 1, ", "y": "'}", "x": 2})",
       {"x in  at 1:2 and 1:33"}},
      {"comments",
       "{/* \"a\": 0, } */ \"a\": 1, // \"a\": 2 ]\n \"b\": 2, /* \" */ \"a\": 3}",
       {"a in  at 1:18 and 2:18"}},
      {"trailing commas", R"([{"a": 1,}, {"a": 2,},])", {}},
      {"text after the document is not read", R"({"a": 1} {"a": 2, "a": 3})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ParsedProfile parsed = parse_profile_text(c.text);
    // A null document has two causes, bad syntax or a root that is not an object, and syntax_error
    // tells them apart.
    if (parsed.document == nullptr) {
      // Only a root that is not an object is refused here; the scan needs no object to run.
      ASSERT_FALSE(parsed.syntax_error) << parsed.problem;
    }
    std::vector<std::string> found;
    // For an array as root the scan is called directly. It gets the parser's end position so that
    // it stops where the parser did and ignores names in later text.
    for (const DuplicateKey& d :
         parsed.document ? parsed.duplicates : duplicate_keys(c.text, parsed.end))
      found.push_back(d.key + " in " + d.object + " at " + std::to_string(d.first.line) + ":" +
                      std::to_string(d.first.column) + " and " + std::to_string(d.again.line) +
                      ":" + std::to_string(d.again.column));
    EXPECT_EQ(found, c.found);
  }
}

TEST(ProfileText, WhereTheParserStopped) {
  ParsedProfile trailing = parse_profile_text("{\"policy\": \"deny\"}\n\n  }");
  ASSERT_NE(trailing.document, nullptr) << "text after the document is ignored";
  // `end` is an offset from 0: 18 bytes of document, two newlines and two blanks put the brace at
  // 22.
  EXPECT_EQ(trailing.end, 22u) << "past the blanks, at the stray brace";
  ParsedProfile broken = parse_profile_text("{\n\t\"policy\": deny}");
  EXPECT_EQ(broken.document, nullptr);
  EXPECT_TRUE(broken.syntax_error);
  EXPECT_EQ(broken.line, 2);
  // Line and column count from 1, and a tab is one column: the tab, `"policy":` and a blank fill
  // 11, so the bare word starts at 12.
  EXPECT_EQ(broken.column, 12);
}

}  // namespace
