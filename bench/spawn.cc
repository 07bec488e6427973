// SPDX-License-Identifier: GPL-2.0-or-later
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "bench.h"
#include "firewall/runner.h"

// Launches programs and reaps them, moves the calling thread into named network namespaces, and
// reads a device table. Both launchers search PATH, hand the child this process's environment and
// block until it ends; one returns the exit code, the other also times the run. A child starts in
// the namespace its launching thread is in, so a switch has to come before the launch.
extern char** environ;

int open_netns(const std::string& name) {
  return open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
}

// Takes a failed open's -1 as it is and returns false without a system call.
bool switch_netns(int fd) {
  return fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
}

bool enter_netns(const std::string& name) {
  int fd = open_netns(name);
  bool ok = switch_netns(fd);
  // The thread stays in the namespace after the descriptor is closed.
  if (fd >= 0) close(fd);
  if (!ok) fprintf(stderr, "cannot enter network namespace %s\n", name.c_str());
  return ok;
}

int run_program(const std::vector<std::string>& args, bool quiet) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  // The pointers borrow the strings in args, which must stay unchanged until the spawn returns.
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) posix_spawn_file_actions_addclose(&actions, STDERR_FILENO);
  pid_t pid;
  int error = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error) return -1;
  int status = 0;
  // A signal can interrupt the wait; retrying keeps the child from being left as a zombie.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // An exit code of 3 returns 3; death by a signal returns -1, as a failed launch does.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

RunCost run_measured(const std::string& words) {
  RunCost cost;
  std::vector<std::string> args = split_words(words.c_str());
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // A listing's text is not wanted, only what making it costs.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&actions, STDERR_FILENO);
  // Started before the spawn, so the wall time includes creating the process.
  BenchClock::time_point start = BenchClock::now();
  pid_t pid;
  int error = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error) return cost;
  int status = 0;
  rusage usage{};
  // wait4 reports the usage of this child and the descendants it waited for, not a total over
  // earlier runs.
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) return cost;
  }
  cost.wall = micros_since(start);
  cost.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
             static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
  cost.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return cost;
}

int run_command(const std::string& words, bool quiet) {
  return run_program(split_words(words.c_str()), quiet);
}

std::vector<Device> read_devices(const std::string& path) {
  std::vector<Device> devices;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    Device d;
    // A line with fewer than three fields is skipped, and words after the third are ignored.
    if (fields >> d.dev >> d.ip >> d.mac) devices.push_back(d);
  }
  return devices;
}
