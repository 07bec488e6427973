// SPDX-License-Identifier: GPL-2.0-or-later
#include "daemon/daemon.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "base/settings.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

// A pid file path may be planted by someone else: only a regular file there is ever written.
TEST(PidFile, WritesOnlyARegularFileAndNamesThePathOtherwise) {
  settings = Settings{};
  // The refusals are read back from captured stderr, so the log has to go there.
  settings.debug_to_stderr = 1;
  const std::string pid = std::to_string(getpid());
  struct Case {
    const char* name;
    // Sets the scene before write_pid_file runs; `dir` lets a case put further files beside the
    // pid path.
    std::function<void(const std::string& dir, const std::string& path)> plant;
    const char* refusal;  // nullptr: written
  };
  const Case cases[] = {
      {"none yet", [](const std::string&, const std::string&) {}, nullptr},
      {"an old one, longer",
       [](const std::string& dir, const std::string&) {
         // Twelve digits are more than a pid has, so a write that did not truncate would leave old
         // digits after the new ones.
         std::FILE* f = std::fopen((dir + "/qel.pid").c_str(), "w");
         std::fputs("123456789012", f);
         std::fclose(f);
       },
       nullptr},
      {"a symbolic link to another file",
       [](const std::string& dir, const std::string& path) {
         // The link's target has content of its own, so a write through the link would show in the
         // check after the refusal.
         std::FILE* f = std::fopen((dir + "/other").c_str(), "w");
         std::fputs("keep me", f);
         std::fclose(f);
         fs::create_symlink(dir + "/other", path);
       },
       "it is a symbolic link"},
      {"a symbolic link to nothing",
       [](const std::string& dir, const std::string& path) {
         // An open that creates files and follows links would make `absent` here, which is why its
         // absence is checked below.
         fs::create_symlink(dir + "/absent", path);
       },
       "it is a symbolic link"},
      {"a directory",
       [](const std::string&, const std::string& path) { fs::create_directory(path); },
       "it is a directory"},
      {"a FIFO without a reader",
       [](const std::string&, const std::string& path) {
         // Opening a FIFO for writing blocks until a reader comes, or fails at once with
         // O_NONBLOCK; a plain open would hang the test here.
         ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
       },
       "it is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.path() + "/qel.pid";
    c.plant(dir.path(), path);
    // A file created with mode 0666 comes out as 0644 under this mask, whatever mask the test run
    // was started with.
    mode_t old_mask = umask(022);
    testing::internal::CaptureStderr();
    write_pid_file(path.c_str());
    std::string log = testing::internal::GetCapturedStderr();
    umask(old_mask);
    if (!c.refusal) {
      EXPECT_EQ(log, "");
      EXPECT_EQ(read_file(path), pid);  // no line end, nothing of the old content
      EXPECT_EQ(fs::status(path).permissions(), fs::perms(0644));
      continue;
    }
    EXPECT_EQ(log, "Not writing pid file " + path + ": " + c.refusal + "; going on without one\n");
    // Only the case that links to a file with content makes `other`; the remaining refusals have
    // nothing to compare.
    if (fs::exists(dir.path() + "/other")) {
      EXPECT_EQ(read_file(dir.path() + "/other"), "keep me");
    }
    EXPECT_FALSE(fs::exists(dir.path() + "/absent"));
  }
}

// With a reader the open goes through; what is there is still no regular file.
TEST(PidFile, AFifoWithAReaderGetsNothing) {
  settings = Settings{};
  settings.debug_to_stderr = 1;
  TempDir dir;
  const std::string path = dir.path() + "/qel.pid";
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  // O_NONBLOCK lets the reading end open before there is a writer; without it this open would wait
  // for one and never reach write_pid_file.
  int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  testing::internal::CaptureStderr();
  write_pid_file(path.c_str());
  std::string log = testing::internal::GetCapturedStderr();
  char byte;
  // Zero means end of file: the writing end is closed and the pipe is empty. Were a writer still
  // open, the read would give -1 instead.
  EXPECT_EQ(read(reader, &byte, 1), 0);  // no writer left, nothing written
  close(reader);
  EXPECT_EQ(log,
            "Not writing pid file " + path + ": it is not a regular file; going on without one\n");
}

}  // namespace
