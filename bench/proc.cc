// SPDX-License-Identifier: GPL-2.0-or-later
// What the kernel tells about another process: its processor times, memory, descriptors and
// whether it waits for events, and the processes it starts (the proc connector).
#include <dirent.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "bench.h"

namespace {

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string proc_path(long pid, const char* name) {
  return "/proc/" + std::to_string(pid) + "/" + name;
}

}  // namespace

ProcTimes proc_times(long pid) {
  ProcTimes t;
  if (pid <= 0) return t;
  const std::string text = read_text(proc_path(pid, "stat"));
  // The command name may hold blanks and parentheses; the fields start after the last ')'.
  size_t close_paren = text.rfind(')');
  if (close_paren == std::string::npos) return t;
  std::istringstream fields(text.substr(close_paren + 2));
  std::string field;
  double ticks[4] = {0, 0, 0, 0};
  for (int i = 3; i <= 17 && fields >> field; ++i) {
    if (i >= 14) ticks[i - 14] = std::stod(field);  // utime, stime, cutime, cstime
  }
  const double us_per_tick = 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
  t.user = ticks[0] * us_per_tick;
  t.system = ticks[1] * us_per_tick;
  t.children_user = ticks[2] * us_per_tick;
  t.children_system = ticks[3] * us_per_tick;
  t.ok = true;
  return t;
}

double cpu_micros(long pid) {
  ProcTimes t = proc_times(pid);
  return t.user + t.system;
}

double run_time_micros(long pid) {
  // The first field: nanoseconds on a processor, kept by the scheduler, not rounded to ticks.
  const std::string text = read_text(proc_path(pid, "schedstat"));
  return text.empty() ? -1 : std::stod(text) / 1e3;
}

long status_kib(long pid, const std::string& key) {
  std::istringstream lines(read_text(proc_path(pid, "status")));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.compare(0, key.size() + 1, key + ":") == 0) return atol(line.c_str() + key.size() + 1);
  }
  return -1;
}

int open_descriptors(long pid) {
  DIR* dir = opendir(proc_path(pid, "fd").c_str());
  if (!dir) return -1;
  int count = 0;
  while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
  closedir(dir);
  return count;
}

bool has_children(long pid) {
  const std::string text =
      read_text("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  return text.find_first_not_of(" \n") != std::string::npos;
}

bool waits_for_events(long pid) {
  // "running", or the number of the system call the process is blocked in, then its arguments.
  const std::string text = read_text(proc_path(pid, "syscall"));
  if (text.empty() || !isdigit(static_cast<unsigned char>(text[0]))) return false;
  long call = atol(text.c_str());
  bool in_epoll = call == SYS_epoll_wait || call == SYS_epoll_pwait;
#ifdef SYS_epoll_pwait2
  in_epoll = in_epoll || call == SYS_epoll_pwait2;
#endif
  return in_epoll && !has_children(pid);
}

bool wait_until_waiting(long pid, double limit_ms) {
  BenchClock::time_point start = BenchClock::now();
  while (micros_since(start) < limit_ms * 1000) {
    if (waits_for_events(pid)) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return false;
}

// ------------------------------------------------------------------ process events

ProcessEvents::~ProcessEvents() {
  if (fd_ >= 0) close(fd_);
}

bool ProcessEvents::start() {
  // Only in the machine's first network namespace: open it before entering another one.
  fd_ = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_CONNECTOR);
  if (fd_ < 0) return false;
  // Events of the whole machine arrive here; room for a busy second between two drains.
  int room = 8 << 20;
  setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = CN_IDX_PROC;
  alignas(nlmsghdr) char message[NLMSG_SPACE(sizeof(cn_msg) + sizeof(int))] = {};
  nlmsghdr* header = reinterpret_cast<nlmsghdr*>(message);
  header->nlmsg_len = NLMSG_LENGTH(sizeof(cn_msg) + sizeof(int));
  header->nlmsg_type = NLMSG_DONE;
  cn_msg* body = static_cast<cn_msg*>(NLMSG_DATA(header));
  body->id.idx = CN_IDX_PROC;
  body->id.val = CN_VAL_PROC;
  body->len = sizeof(int);
  int listen_op = PROC_CN_MCAST_LISTEN;
  memcpy(body->data, &listen_op, sizeof listen_op);
  if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0 ||
      send(fd_, message, header->nlmsg_len, 0) < 0) {
    close(fd_);
    fd_ = -1;
    return false;
  }
  return true;
}

void ProcessEvents::drain(int wait_ms) {
  if (fd_ < 0) return;
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, wait_ms) <= 0) return;
  alignas(nlmsghdr) char buffer[64 * 1024];
  // Bounded, so that a machine busy starting processes never keeps the caller here.
  for (int reads = 0; reads < 4096; ++reads) {
    ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0 && errno == ENOBUFS) {
      lost_ = true;  // the machine made events faster than they were read
      continue;
    }
    if (n <= 0) return;
    BenchClock::time_point now = BenchClock::now();
    for (nlmsghdr* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, n); h = NLMSG_NEXT(h, n)) {
      const cn_msg* body = static_cast<const cn_msg*>(NLMSG_DATA(h));
      const proc_event* event = reinterpret_cast<const proc_event*>(body->data);
      if (event->what != proc_event::PROC_EVENT_FORK) continue;
      const auto& fork = event->event_data.fork;
      // A new process (not a thread) of the parent that is watched.
      if (fork.parent_tgid == parent_ && fork.child_pid == fork.child_tgid) starts_.push_back(now);
    }
  }
}
