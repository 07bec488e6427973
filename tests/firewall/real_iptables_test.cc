// SPDX-License-Identifier: GPL-2.0-or-later
// The chain layout against the real iptables, both backends, each case inside a network
// namespace of its own that a forked child creates: the host's firewall is never touched,
// and whatever the case builds dies with the child, also when it fails.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>

#include "base/settings.h"
#include "firewall/chains.h"
#include "firewall/marks.h"
#include "firewall/runner.h"
#include "support/test_support.h"

namespace {

constexpr int cannot_set_up = 77;
constexpr unsigned child_time_limit_seconds = 60;

using Tables = std::map<std::string, std::string>;

struct Backend {
  const char* name;
  const char* iptables;
  const char* save;
  const char* restore;
};

void PrintTo(const Backend& backend, std::ostream* os) {
  *os << backend.name;
}

const Backend backends[] = {
    {"nft", "/usr/sbin/iptables-nft", "/usr/sbin/iptables-nft-save", "/usr/sbin/iptables-nft-restore"},
    {"legacy", "/usr/sbin/iptables-legacy", "/usr/sbin/iptables-legacy-save",
     "/usr/sbin/iptables-legacy-restore"},
};

/// What a case can do inside its namespace; every file lands in the case's directory.
class Namespace {
 public:
  explicit Namespace(const std::string& dir) : dir_(dir) {}
  /// Sends the standard error of everything that follows (iptables included) to `name`.err.
  void phase(const std::string& name) const {
    int fd =
        open((dir_ + "/" + name + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(fd, STDERR_FILENO);
    close(fd);
  }
  /// Writes `text` to `name`, for the parent to read.
  void note(const std::string& name, const std::string& text) const {
    std::ofstream(dir_ + "/" + name) << text;
  }
  void save(const std::string& name) const {
    shell_run("iptables-save > '" + dir_ + "/" + name + ".save'");
  }
  static int shell_run(const std::string& command) {
    int status = system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  std::string dir_;
};

class RealIptables : public testing::TestWithParam<Backend> {
 protected:
  TempDir dir;

  // Forks a child that enters a fresh network namespace with lan0 = 10.99.1.1/24 and the
  // backend's iptables first on PATH, runs `body` there and exits; returns false to skip.
  void run_in_namespace(const std::function<void(const Namespace&)>& body) {
    ran_ = false;
    if (geteuid() != 0) return refuse("needs root");
    const Backend& backend = GetParam();
    if (!std::filesystem::is_symlink(dir.path() + "/iptables")) {  // a second run in the case
      std::filesystem::create_symlink(backend.iptables, dir.path() + "/iptables");
      std::filesystem::create_symlink(backend.save, dir.path() + "/iptables-save");
      std::filesystem::create_symlink(backend.restore, dir.path() + "/iptables-restore");
    }
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(child(body));
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
    if (WEXITSTATUS(status) == cannot_set_up) return refuse(read_file(dir.path() + "/setup.err"));
    ASSERT_EQ(WEXITSTATUS(status), 0) << read_file(dir.path() + "/setup.err");
    ran_ = true;
  }

  bool ran() const { return ran_; }

  Tables saved(const std::string& name) const {
    return tables_of(read_file(dir.path() + "/" + name + ".save"));
  }
  std::string errors(const std::string& name) const {
    return read_file(dir.path() + "/" + name + ".err");
  }

 private:
  bool ran_ = false;

  void refuse(const std::string& why) {
    if (getenv("CI")) FAIL() << "real iptables cases cannot run: " << why;
    GTEST_SKIP() << "real iptables cases cannot run: " << why;
  }

  int child(const std::function<void(const Namespace&)>& body) {
    // A hung iptables ends the child and everything it started, not the test run.
    setpgid(0, 0);
    signal(SIGALRM, [](int) { kill(0, SIGKILL); });
    alarm(child_time_limit_seconds);
    Namespace ns(dir.path());
    ns.phase("setup");
    if (unshare(CLONE_NEWNET) != 0) {
      perror("unshare");
      return cannot_set_up;
    }
    if (Namespace::shell_run("ip link set lo up && ip link add lan0 type veth peer name lan1 && "
                             "ip addr add 10.99.1.1/24 dev lan0 && ip link set lan0 up") != 0)
      return cannot_set_up;
    setenv("PATH", (dir.path() + ":" + getenv("PATH")).c_str(), 1);
    // The legacy backend locks a file that every namespace shares; keep this case to its own.
    setenv("XTABLES_LOCKFILE", (dir.path() + "/xtables.lock").c_str(), 1);
    settings = Settings{};
    settings.internal_if = "lan0";
    settings.external_if = "wan0";
    body(ns);
    return 0;
  }

  // iptables-save output by table, without comments and counters, which change from run to
  // run; the backends list the tables in different orders.
  static Tables tables_of(const std::string& text) {
    static const std::regex counters(" \\[[0-9]+:[0-9]+\\]$");
    std::istringstream in(text);
    Tables tables;
    std::string* table = nullptr;
    for (std::string line; std::getline(in, line);) {
      if (line.empty() || line[0] == '#' || line == "COMMIT") continue;
      if (line[0] == '*') {
        table = &tables[line.substr(1)];
        continue;
      }
      if (table) *table += std::regex_replace(line, counters, "") + "\n";
    }
    return tables;
  }
};

// What iptables-save shows of each table (chains, then rules), whichever backend.
const char* const mangle_chains =
    ":PREROUTING ACCEPT\n:INPUT ACCEPT\n:FORWARD ACCEPT\n:OUTPUT ACCEPT\n:POSTROUTING ACCEPT\n";
const char* const nat_chains =
    ":PREROUTING ACCEPT\n:INPUT ACCEPT\n:OUTPUT ACCEPT\n:POSTROUTING ACCEPT\n";
const char* const filter_chains = ":INPUT ACCEPT\n:FORWARD ACCEPT\n:OUTPUT ACCEPT\n";

const char* const inspect_rule =
    "-A QEL ! -d 10.99.1.0/24 -i lan0 -j MARK --set-xmark 0x10000000/0x30000000\n";

Tables built_layout() {
  return {
      {"mangle", std::string(mangle_chains) + ":QEL -\n-A PREROUTING -j QEL\n" + inspect_rule},
      {"nat", std::string(nat_chains) +
                  ":QEL_Inspect -\n:QEL_NAT -\n"
                  "-A PREROUTING -j QEL_Inspect\n"
                  "-A POSTROUTING -j QEL_NAT\n"
                  "-A QEL_Inspect ! -d 10.99.1.0/24 -i lan0 -p tcp -m mark ! --mark "
                  "0x20000000/0x20000000 -m tcp --dport 80 -j REDIRECT --to-ports 2480\n"
                  "-A QEL_NAT -s 10.99.1.0/24 -o wan0 -m mark --mark 0x20000000/0x30000000 -j "
                  "MASQUERADE\n"},
      {"filter", std::string(filter_chains) +
                     ":QEL -\n:QEL_Inbound -\n:QEL_Refuse -\n"
                     "-A FORWARD -j QEL_Refuse\n"
                     "-A FORWARD -j QEL\n"
                     "-A QEL -j QEL_Inbound\n"
                     "-A QEL -s 10.99.1.0/24 -i lan0 -m mark --mark 0x20000000/0x30000000 -j "
                     "ACCEPT\n"
                     "-A QEL ! -d 10.99.1.0/24 -i lan0 -j DROP\n"
                     "-A QEL -d 10.99.1.0/24 -i wan0 -j DROP\n"
                     "-A QEL_Inbound -d 10.99.1.0/24 -m conntrack --ctstate RELATED,ESTABLISHED,DNAT -j "
                     "ACCEPT\n"
                     "-A QEL_Refuse ! -i lan0 -j RETURN\n"
                     "-A QEL_Refuse -d 10.99.1.0/24 -j RETURN\n"
                     "-A QEL_Refuse -m mark --mark 0x20000000/0x20000000 -j RETURN\n"
                     "-A QEL_Refuse -p tcp -m tcp ! --dport 80 -j REJECT --reject-with "
                     "icmp-port-unreachable\n"
                     "-A QEL_Refuse -j DROP\n"},
  };
}

// A filter port adds the filtered rules: its redirect and masquerade after the admitted ones,
// its accept before the drops.
Tables filtered_layout() {
  Tables layout = built_layout();
  std::string& nat = layout["nat"];
  nat.insert(nat.find("-A QEL_NAT "),
             "-A QEL_Inspect ! -d 10.99.1.0/24 -i lan0 -p tcp -m mark --mark 0x30000000/0x30000000 "
             "-m tcp --dport 80 -j REDIRECT --to-ports 3128\n");
  nat += "-A QEL_NAT -s 10.99.1.0/24 -o wan0 -m mark --mark 0x30000000/0x30000000 -j MASQUERADE\n";
  std::string& filter = layout["filter"];
  filter.insert(filter.find("-A QEL ! -d 10.99.1.0/24 -i lan0 -j DROP\n"),
                "-A QEL -s 10.99.1.0/24 -i lan0 -m mark --mark 0x30000000/0x30000000 -j ACCEPT\n");
  return layout;
}

TEST_P(RealIptables, BuildGivesTheExactLayout) {
  struct Case {
    const char* name;
    std::optional<std::string> filter_port;
    Tables (*layout)();
  };
  const Case cases[] = {
      {"plain", std::nullopt, built_layout},
      {"filter-port", "3128", filtered_layout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run_in_namespace([&](const Namespace& ns) {
      settings.filter_port = c.filter_port;
      ns.phase(c.name);
      build_chains();
      ns.save(c.name);
    });
    if (!ran()) return;
    EXPECT_EQ(errors(c.name), "");  // first start: the quiet commands fail without a trace
    EXPECT_EQ(saved(c.name), c.layout());
  }
}

TEST_P(RealIptables, DeviceRulesComeAndGoAndRebuildAndTeardownAreClean) {
  const char* a = "00:1a:2b:3c:4d:01";
  const char* b = "00:1A:2B:3C:4D:02 tablet";
  run_in_namespace([&](const Namespace& ns) {
    settings.filter_port = "3128";
    unsigned long fallbacks_before = failed_batches();
    ns.phase("build");
    build_chains();
    ns.phase("marks");
    set_device_mark("-A", a, 0);
    set_device_mark("-A", b, 1);
    ns.save("marked");
    set_device_mark("-D", a, 0);
    ns.save("unmarked");
    // An unclean stop leaves a device rule behind; someone else appends to FORWARD meanwhile.
    ns.phase("rebuild");
    run_rule(0, "-t filter -A FORWARD -i lo -j ACCEPT");
    build_chains();
    ns.save("rebuilt");
    ns.phase("reset");  // torn down and built again in one go: the same layout
    set_device_mark("-A", a, 0);
    rebuild_chains();
    ns.save("reset");
    ns.phase("teardown");
    teardown_chains();
    ns.save("down");
    ns.phase("teardown2");
    teardown_chains();
    ns.save("down2");
    // Only the second teardown, of a layout already gone, falls back to its rules one by one.
    ns.note("fallbacks", std::to_string(failed_batches() - fallbacks_before));
  });
  if (!ran()) return;
  EXPECT_EQ(errors("build") + errors("marks") + errors("rebuild") + errors("reset") +
                errors("teardown") + errors("teardown2"),
            "");
  EXPECT_EQ(saved("reset"), saved("rebuilt"));
  EXPECT_EQ(read_file(dir.path() + "/fallbacks"), "1");

  const std::string rule_a =
      "-A QEL -m mac --mac-source 00:1a:2b:3c:4d:01 -j MARK --set-xmark 0x30000000/0x30000000\n";
  const std::string rule_b =
      "-A QEL -m mac --mac-source 00:1a:2b:3c:4d:02 -j MARK --set-xmark 0x20000000/0x30000000\n";
  Tables expected = filtered_layout();
  expected["mangle"] += rule_a + rule_b;
  EXPECT_EQ(saved("marked"), expected);
  expected = filtered_layout();
  expected["mangle"] += rule_b;
  EXPECT_EQ(saved("unmarked"), expected);

  // Emptied chains, and each jump once: the refusing one first in FORWARD, above the rule that
  // another program appended, the others at the end of their built-in chains.
  expected = filtered_layout();
  std::string& filter = expected["filter"];
  filter.insert(filter.find("-A FORWARD -j QEL\n"), "-A FORWARD -i lo -j ACCEPT\n");
  EXPECT_EQ(saved("rebuilt"), expected);

  const Tables empty = {
      {"mangle", mangle_chains},
      {"nat", nat_chains},
      {"filter", std::string(filter_chains) + "-A FORWARD -i lo -j ACCEPT\n"},
  };
  EXPECT_EQ(saved("down"), empty);
  EXPECT_EQ(saved("down2"), empty);
}

// A heal puts back, in one restore, whatever of the layout another program took away or moved:
// a jump deleted or doubled, the device rules flushed, a rule of its own above the refusing
// jump, which stays where the refusing jump now stands above it.
TEST_P(RealIptables, HealInPlaceRestoresTheExactLayoutAndKeepsForeignRules) {
  const char* a = "00:1a:2b:3c:4d:01";
  run_in_namespace([&](const Namespace& ns) {
    ns.phase("build");
    forget_marks();  // only this case's device
    build_chains();
    set_device_mark("-A", a, 0);
    ns.phase("damage");
    for (const char* damage : {"-t filter -I FORWARD -i lo -j ACCEPT", "-t mangle -F QEL",
                               "-t nat -D PREROUTING -j QEL_Inspect",
                               "-t mangle -A PREROUTING -j QEL"})
      run_rule(0, "%s", damage);
    ns.phase("heal");
    bool failed = false;
    if (queue_rebuild_in_place([&] { failed = true; })) {
      settle_queued_commands();
      if (!failed) ns.save("healed");
    }
  });
  if (!ran()) return;
  EXPECT_EQ(errors("build") + errors("damage") + errors("heal"), "");
  Tables expected = built_layout();
  expected["mangle"] +=
      "-A QEL -m mac --mac-source 00:1a:2b:3c:4d:01 -j MARK --set-xmark 0x20000000/0x30000000\n";
  std::string& filter = expected["filter"];
  filter.insert(filter.find("-A FORWARD -j QEL\n"), "-A FORWARD -i lo -j ACCEPT\n");
  EXPECT_EQ(saved("healed"), expected);
}

INSTANTIATE_TEST_SUITE_P(Backends, RealIptables, testing::ValuesIn(backends),
                         [](const testing::TestParamInfo<Backend>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
