#include "support/test_support.h"

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

TempDir::TempDir() {
  char templ[] = "/tmp/qeld-test-XXXXXX";
  if (!mkdtemp(templ)) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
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

RecordingIptables::RecordingIptables(int exit_status, int restore_status) {
  record_ = dir_.path() + "/record";
  // Asking the kernel, not the shell: a redirection of 2 would open it for the test itself.
  // A quiet run has its standard error on the null device; the test's own never is.
  // ip6tables runs are recorded in the same order, marked "v6"; listings (-S) and the saves
  // print nothing and are not recorded, so that no test ever reads the host's firewall.
  for (const char* family : {"", "6"}) {
    std::string marker = *family ? " v6" : "";
    std::string script =
        "#!/bin/sh\n"
        "for last in \"$@\"; do :; done\n"
        "[ \"$last\" = -S ] && exit 0\n"
        "if [ /proc/$$/fd/2 -ef /dev/null ]; then q=quiet; else q=loud; fi\n"
        // One write per record: queued rules of the two families run side by side.
        "run=$(printf '%s' \"$q" +
        marker +
        "\"; for a in \"$@\"; do printf ' %s' \"$a\"; done)\n"
        "printf '%s\\n' \"$run\" >> '" +
        record_ +
        "'\n"
        "exit " +
        std::to_string(exit_status) + "\n";
    std::string name = std::string("ip") + family + "tables";
    std::filesystem::permissions(dir_.write(name, script), std::filesystem::perms::owner_all);
    std::filesystem::permissions(dir_.write(name + "-save", "#!/bin/sh\nexit 0\n"),
                                 std::filesystem::perms::owner_all);
    // Never the real one: a restore on the host would change the host's firewall.
    // The two families' restores may run side by side: each record goes in with one write.
    std::string restore = "#!/bin/sh\nrun=$(printf 'restore" + marker +
                          "'; for a in \"$@\"; do printf ' %s' \"$a\"; done; printf '\\n'; "
                          "sed 's/^/| /')\nprintf '%s\\n' \"$run\" >> '" +
                          record_ + "'\nexit " + std::to_string(restore_status) + "\n";
    std::filesystem::permissions(dir_.write(name + "-restore", restore),
                                 std::filesystem::perms::owner_all);
  }
  const char* old = getenv("PATH");
  old_path_ = old ? old : "";
  setenv("PATH", (dir_.path() + ":" + old_path_).c_str(), 1);
}

RecordingIptables::~RecordingIptables() {
  setenv("PATH", old_path_.c_str(), 1);
}

std::vector<std::string> RecordingIptables::runs() const {
  std::vector<std::string> lines;
  std::ifstream in(record_);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool enter_private_network(std::string* why) {
  if (geteuid() != 0) {
    *why = "not root";
    return false;
  }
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
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
