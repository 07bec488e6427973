// SPDX-License-Identifier: GPL-2.0-or-later
// The in-process stand-in for iptables: a CommandRunner that records instead of starting.
#include "support/test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "firewall/command_runner.h"
#include "firewall/runner.h"

namespace {

// Whether the program would find its standard error on the null device: asked quiet, or the
// test's own is closed (the runner then hands it the null device) or is the null device.
bool error_output_is_null(int quiet) {
  if (quiet) return true;
  int flags = fcntl(STDERR_FILENO, F_GETFD);
  if (flags < 0 || (flags & FD_CLOEXEC)) return true;
  struct stat own, null;
  return fstat(STDERR_FILENO, &own) == 0 && stat("/dev/null", &null) == 0 && S_ISCHR(own.st_mode) &&
         own.st_rdev == null.st_rdev;
}

// Everything left in `fd` from where it stands, as the program would read it.
std::string read_rest(int fd) {
  std::string text;
  char chunk[4096];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return text;
    text.append(chunk, static_cast<size_t>(n));
  }
}

// Which of the programs the stand-in takes `name` is: only these names, as the search path
// would find them (a command that names a path runs what it names).
enum class Program { rules, restore, save, other };

Program program_of(const char* name, bool* v6) {
  std::string program = name;
  *v6 = program.rfind("ip6tables", 0) == 0;
  if (*v6) program.erase(2, 1);  // "ip6tables..." as "iptables..."
  if (program == "iptables") return Program::rules;
  if (program == "iptables-restore") return Program::restore;
  if (program == "iptables-save") return Program::save;
  return Program::other;
}

}  // namespace

class RecordingIptables::Fake final : public CommandRunner {
 public:
  Fake(int exit_status, int restore_status)
      : exit_status_(exit_status), restore_status_(restore_status) {}

  bool start(const CommandRequest& request, RunningCommand* running) override {
    bool v6 = false;
    Program program = program_of(request.argv[0], &v6);
    if (program == Program::other) return process_runner().start(request, running);
    std::vector<std::string> args;
    for (char* const* arg = request.argv + 1; *arg; ++arg) args.emplace_back(*arg);
    std::string marker = v6 ? " v6" : "";
    std::vector<std::string> lines;
    int status = 0;
    if (program == Program::rules && !(!args.empty() && args.back() == "-S")) {
      std::string line = (error_output_is_null(request.quiet) ? "quiet" : "loud") + marker;
      for (const std::string& arg : args) line += " " + arg;
      lines.push_back(line);
      status = exit_status_;
    } else if (program == Program::restore) {
      std::string line = "restore" + marker;
      for (const std::string& arg : args) line += " " + arg;
      lines.push_back(line);
      std::string input = request.input_fd >= 0 ? read_rest(request.input_fd) : "";
      for (size_t at = 0; at < input.size();) {
        size_t end = input.find('\n', at);
        if (end == std::string::npos) end = input.size();
        lines.push_back("| " + input.substr(at, end - at));
        at = end + 1;
      }
      status = restore_status_;
    }
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
      fprintf(stderr, "RecordingIptables: eventfd: %s\n", strerror(errno));
      return false;
    }
    std::lock_guard<std::mutex> guard(lock_);
    runs_.insert(runs_.end(), lines.begin(), lines.end());
    int64_t id = next_id_--;
    commands_[id] = {fd, status};
    size_t lane = v6 ? 1 : 0;
    if (!holding_ || released_ahead_[lane] > 0) {
      if (holding_) --released_ahead_[lane];
      let_end(fd);
    } else {
      held_[lane].push_back(id);
    }
    running->id = id;
    running->end_fd = request.watched ? fd : -1;
    return true;
  }

  int end(RunningCommand& running, const char* command) override {
    if (running.id >= 0) return process_runner().end(running, command);
    Command own;
    {
      std::lock_guard<std::mutex> guard(lock_);
      auto found = commands_.find(running.id);
      if (found == commands_.end()) return -1;
      own = found->second;
    }
    // A held run ends when the test lets it.
    pollfd ended{own.fd, POLLIN, 0};
    while (poll(&ended, 1, -1) < 0 && errno == EINTR) {
    }
    std::lock_guard<std::mutex> guard(lock_);
    commands_.erase(running.id);
    close(own.fd);
    running.end_fd = -1;
    return own.status;
  }

  std::vector<std::string> runs() const {
    std::lock_guard<std::mutex> guard(lock_);
    return runs_;
  }

  void hold() {
    std::lock_guard<std::mutex> guard(lock_);
    holding_ = true;
  }

  void release(size_t lane) {
    std::lock_guard<std::mutex> guard(lock_);
    if (held_[lane].empty()) {
      ++released_ahead_[lane];
      return;
    }
    let_end(commands_[held_[lane].front()].fd);
    held_[lane].pop_front();
  }

  // Lets every run end, held or not.
  void release_all() {
    std::lock_guard<std::mutex> guard(lock_);
    holding_ = false;
    for (std::deque<int64_t>& held : held_) {
      for (int64_t id : held) let_end(commands_[id].fd);
      held.clear();
    }
  }

 private:
  struct Command {
    int fd = -1;  // readable once the run has ended
    int status = 0;
  };

  static void let_end(int fd) {
    uint64_t one = 1;
    ssize_t ignored = write(fd, &one, sizeof one);
    (void)ignored;
  }

  const int exit_status_;
  const int restore_status_;
  mutable std::mutex lock_;
  std::vector<std::string> runs_;
  std::map<int64_t, Command> commands_;  // runs that have not ended, by id: negative, as no pid is
  int64_t next_id_ = -1;
  bool holding_ = false;
  std::deque<int64_t> held_[2];  // per family
  int released_ahead_[2] = {0, 0};
};

RecordingIptables::RecordingIptables(int exit_status, int restore_status)
    : fake_(std::make_unique<Fake>(exit_status, restore_status)),
      previous_(use_command_runner(fake_.get())) {}

RecordingIptables::~RecordingIptables() {
  // A run it started ends through it: what a case left running or queued ends here, before it
  // goes, and never reaches the real programs.
  fake_->release_all();
  finish_queued_commands();
  use_command_runner(previous_);
}

std::vector<std::string> RecordingIptables::runs() const {
  return fake_->runs();
}

void RecordingIptables::hold() {
  fake_->hold();
}

void RecordingIptables::release(Family family) {
  fake_->release(family == Family::ipv6 ? 1 : 0);
}
