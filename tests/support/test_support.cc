// SPDX-License-Identifier: GPL-2.0-or-later
#include "support/test_support.h"

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

// Gives tests a scratch directory, file helpers, shell commands and a private network namespace.
// Commands run as child processes and so inherit the namespace the process has entered;
// enter_private_network itself relies on that to bring lo up through shell.
TempDir::TempDir() {
  char templ[] = "/tmp/qeld-test-XXXXXX";
  if (!mkdtemp(templ)) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  // The error_code overload reports failure without throwing, which matters in a destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write(const std::string& name, const std::string& content) const {
  std::string full = path_ + "/" + name;
  std::ofstream out(full, std::ios::binary);
  out << content;
  return full;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool enter_private_network(std::string* why) {
  if (geteuid() != 0) {
    *why = "not root";
    return false;
  }
  // Must come before the ip command, which would otherwise act on the host's lo; a new namespace
  // starts with lo down.
  if (unshare(CLONE_NEWNET) != 0) {
    *why = std::string("unshare: ") + strerror(errno);
    return false;
  }
  if (shell("ip link set lo up") != 0) {
    *why = "cannot bring lo up";
    return false;
  }
  return true;
}

int shell(const std::string& command) {
  int status = system(command.c_str());
  // An exit with 3 gives 3; death by a signal gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string output_of(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  pclose(pipe);
  return out;
}
