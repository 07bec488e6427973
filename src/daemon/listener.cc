// SPDX-License-Identifier: GPL-2.0-or-later
#include "daemon/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/settings.h"
#include "daemon/control_socket.h"
#include "daemon/firewall_watch.h"
#include "daemon/room.h"
#include "daemon/signals.h"
#include "daemon/ticker.h"
#include "firewall/marks.h"
#include "firewall/runner.h"
#include "netinfo/netinfo.h"
#include "portal/connection.h"
#include "portal/session.h"

namespace {

// A LAN's burst of new connections (a phone opens six at once) waits in the kernel's queue
// instead of in SYN retries.
constexpr int listen_backlog = SOMAXCONN;
// Open portal connections in all: room for a whole LAN's browsers with 256 connections held by
// misbehaving devices besides, and with the deadline and the linger bound still well below the
// default of 1,024 descriptors, whatever the LAN does. When all are taken, a new one takes the
// place of the oldest of the device that holds the most, so that holding never shuts others out.
constexpr size_t max_connections = 512;
// Open connections of one device (its MAC, or its address while the neighbour table has none):
// a browser opens about six; one device never takes the whole portal from the others, however
// many addresses it gives itself.
constexpr size_t max_per_peer = 32;
// How long the listener rests when the process is out of descriptors: a connection that ends
// gives one back, and the kernel's queue keeps the new ones meanwhile.
constexpr std::chrono::milliseconds accept_rest{100};
// A device over its cap, or one that gave way at the cap in all, is named once in this time,
// however often it happens.
constexpr std::chrono::seconds cap_warning_interval{60};
// Events taken per wait, and new connections taken per listener event, before the timers run.
constexpr int events_per_wait = 64;
constexpr int accepts_per_event = 64;
// epoll identities below this are the loop's own descriptors; sessions count up from it.
constexpr uint64_t first_session_id = 16;
constexpr uint64_t listener_id = 0;
constexpr uint64_t wakeup_id = 1;
constexpr uint64_t control_id = 2;
constexpr uint64_t firewall_watch_id = 3;
constexpr uint64_t queued_rules_id = 4;  // the end of a queued firewall command, either family
// Control connections open at once: an administrator's tool sends one request at a time.
constexpr size_t max_control_connections = 8;

void fatal_system_error() {
  fatal_error(strerror(errno));
}

// Errors of a non-blocking accept that mean "nothing to take now", not a broken listener.
// The network errors that accept(2) passes on from the new connection count the same way.
bool accept_should_retry(int err) {
  switch (err) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINTR:
    case ECONNABORTED:
    case ENETDOWN:
    case EPROTO:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH: return true;
    default: return false;
  }
}

// Out of descriptors or memory for now: the queue waits until a connection has closed.
bool accept_is_short_of_resources(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

}  // namespace

namespace {

// Room for every connection the caps allow and the daemon's own descriptors besides: a soft
// limit below that is raised as far as the hard one lets it.
void make_room_for_connections() {
  constexpr rlim_t own_descriptors = 64;
  rlim_t needed = max_connections + max_control_connections + own_descriptors;
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= needed) return;
  limit.rlim_cur = std::min(needed, limit.rlim_max);
  setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int open_listener() {
  make_room_for_connections();
  std::optional<std::string> address = interface_address(settings.internal_if->c_str());
  if (!address) fatal_error("Unable to obtain ip address for internal interface");

  int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) fatal_system_error();

  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(settings.portal_port));
  addr.sin_addr.s_addr = inet_addr(address->c_str());

  int one = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Only what arrives on the LAN side: a WAN host that reaches the internal address directly
  // must never be answered.
  const std::string& lan = *settings.internal_if;
  if (setsockopt(sock, SOL_SOCKET, SO_BINDTODEVICE, lan.c_str(),
                 static_cast<socklen_t>(lan.size())) < 0)
    fatal_system_error();

  // Every accepted connection inherits the cork: an answer's pieces wait in the socket and leave
  // with the FIN of the shutdown that follows them, one segment instead of one per piece, which
  // halves what the kernel does per answer. Without it they still arrive, only in more segments.
  setsockopt(sock, IPPROTO_TCP, TCP_CORK, &one, sizeof one);

  if (bind(sock, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) < 0) fatal_system_error();
  if (listen(sock, listen_backlog) < 0) fatal_system_error();
  // The loop waits in poll, so an accept must never block on a connection that went away meanwhile.
  fcntl(sock, F_SETFL, fcntl(sock, F_GETFL) | O_NONBLOCK);

  log_message(6, "Listening on %s port %d\n", address->c_str(), settings.portal_port);
  return sock;
}

namespace {

// Which devices were named lately, so that a flood names each once per cap_warning_interval.
class WarningGate {
 public:
  bool due(const std::string& key, Clock::time_point now) {
    auto last = named_.find(key);
    if (last != named_.end() && now - last->second < cap_warning_interval) return false;
    if (named_.size() >= max_connections) forget_old(now);
    named_[key] = now;
    return true;
  }

 private:
  void forget_old(Clock::time_point now) {
    for (auto it = named_.begin(); it != named_.end();)
      it = now - it->second >= cap_warning_interval ? named_.erase(it) : std::next(it);
  }

  std::map<std::string, Clock::time_point> named_;
};

// A device as the log names it: its MAC and the address it used, or the address alone.
std::string peer_label(const std::string& key, const char* peer_ip) {
  return key == peer_ip ? key : key + " at " + peer_ip;
}

// The portal's connections on the one thread: epoll, so that a wake-up costs the same with 256
// idle connections as with none, and no descriptor array is rebuilt per event.
class EventLoop {
 public:
  EventLoop(int listener, int control)
      : listener_(listener), control_(control), epoll_(epoll_create1(EPOLL_CLOEXEC)) {
    if (epoll_ < 0) fatal_system_error();
    watch(listener_, listener_id);
    if (control_ >= 0) watch(control_, control_id);
    if (signal_wakeup_fd() >= 0) watch(signal_wakeup_fd(), wakeup_id);
    if (firewall_watch_fd() >= 0) watch(firewall_watch_fd(), firewall_watch_id);
  }

  [[noreturn]] void run() {
    epoll_event events[events_per_wait];
    for (;;) {
      // Signal operations and periodic jobs run here, between events, never inside an admission.
      run_pending_signals();
      run_due_jobs(Clock::now());
      run_timed_ends();
      // One slice of a large sweep per turn, the events that came meanwhile served in between.
      run_later_mark_changes();
      run_firewall_watch(Clock::now());
      deliver_rules(Clock::now());
      int ready = epoll_wait(epoll_, events, events_per_wait, timeout(Clock::now()));
      if (ready < 0 && errno != EINTR) fatal_system_error();
      Clock::time_point now = Clock::now();
      for (int i = 0; i < ready; ++i) dispatch(events[i].data.u64, now);
      deliver_rules(Clock::now());
      expire(sessions_, Clock::now());
      expire(controls_, Clock::now());
      wake_listener(Clock::now());
      // Closed only now, unless the cap in all needed their descriptors sooner (make_room).
      finished_.clear();
      finished_controls_.clear();
    }
  }

 private:
  void watch(int fd, uint64_t id) {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP;
    event.data.u64 = id;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) < 0) fatal_system_error();
  }

  template <typename Sessions>
  static int earliest(const Sessions& sessions, Clock::time_point now, int wait) {
    for (const auto& [id, session] : sessions)
      wait = shorter_wait(wait, milliseconds_until(session->wake_at(), now));
    return wait;
  }

  int timeout(Clock::time_point now) const {
    int wait = earliest(sessions_, now, next_job_timeout(now));
    wait = shorter_wait(wait, timed_end_timeout());
    wait = shorter_wait(wait, queued_commands_timeout(now));
    if (mark_changes_wait()) wait = 0;
    wait = shorter_wait(wait, firewall_watch_timeout(now));
    wait = earliest(controls_, now, wait);
    if (listener_resting_until_ != Clock::time_point{})
      wait = shorter_wait(wait, milliseconds_until(listener_resting_until_, now));
    return wait;
  }

  void dispatch(uint64_t id, Clock::time_point now) {
    if (id == listener_id) return accept_new(now);
    if (id == control_id) return accept_control(now);
    if (id == wakeup_id) return;  // the loop head runs what the signals asked for
    if (id == firewall_watch_id) return on_firewall_watch_readable(now);
    if (id == queued_rules_id) return;  // deliver_rules, after the batch
    if (auto it = sessions_.find(id); it != sessions_.end()) {
      after_step(it, it->second->on_readable(now));
    } else if (auto c = controls_.find(id); c != controls_.end()) {
      if (c->second->on_readable(now) == ControlSession::State::done) finish(c);
    }
  }

  static bool done(const PortalSession& s) { return s.state() == PortalSession::State::done; }
  static bool done(const ControlSession& s) { return s.state() == ControlSession::State::done; }

  template <typename Sessions>
  void expire(Sessions& sessions, Clock::time_point now) {
    for (auto it = sessions.begin(); it != sessions.end();) {
      auto next = std::next(it);
      if (it->second->wake_at() <= now) after_step(it, it->second->on_timer(now));
      it = next;
    }
  }

  using PortalSessions = std::map<uint64_t, std::unique_ptr<PortalSession>>;
  using ControlSessions = std::map<uint64_t, std::unique_ptr<ControlSession>>;

  // A portal session that waits for its rule leaves the wait set until the rule has run: its
  // socket may stay readable (a pipelined byte, the peer's close) with nothing to do about it.
  void after_step(PortalSessions::iterator it, PortalSession::State state) {
    bool unwatched = unwatched_.count(it->first) != 0;
    if (state == PortalSession::State::done) return finish(it);
    if (state == PortalSession::State::waiting && !unwatched) {
      waiting_[it->second->rule()] = it->first;
      unwatched_.insert(it->first);
      epoll_ctl(epoll_, EPOLL_CTL_DEL, it->second->fd(), nullptr);
    } else if (state != PortalSession::State::waiting && unwatched) {
      unwatched_.erase(it->first);  // answered at its deadline: it lingers as any other
      watch(it->second->fd(), it->first);
    }
  }

  void after_step(ControlSessions::iterator it, ControlSession::State state) {
    if (state == ControlSession::State::done) finish(it);
  }

  // Queued firewall commands that have ended answer the sessions that waited for them, and the
  // next ones are watched.
  void deliver_rules(Clock::time_point now) {
    for (JobId job : run_queued_commands(now)) {
      auto waiter = waiting_.find(job);
      if (waiter == waiting_.end()) continue;
      auto it = sessions_.find(waiter->second);
      waiting_.erase(waiter);
      // Closed meanwhile, or answered at its deadline: the admission stands either way.
      if (it == sessions_.end()) continue;
      after_step(it, it->second->on_rule_done(now));
    }
    for (auto it = controls_.begin(); it != controls_.end();) {
      auto next = std::next(it);
      if (it->second->state() == ControlSession::State::waiting)
        after_step(it, it->second->on_commands_progress());
      it = next;
    }
    for (Family family : {Family::ipv4, Family::ipv6}) {
      int fd = queued_command_fd(family);
      if (fd < 0) continue;
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.u64 = queued_rules_id;
      // Each command has a descriptor of its own, closed when it is reaped: a number seen
      // before may be a new one, and one already in the set says so.
      if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) < 0 && errno != EEXIST) fatal_system_error();
    }
  }

  void finish(std::map<uint64_t, std::unique_ptr<ControlSession>>::iterator it) {
    epoll_ctl(epoll_, EPOLL_CTL_DEL, it->second->fd(), nullptr);
    finished_controls_.push_back(std::move(it->second));
    controls_.erase(it);
  }

  void accept_control(Clock::time_point now) {
    for (int n = 0; n < accepts_per_event; ++n) {
      int fd = accept4(control_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (accept_should_retry(errno)) return;
        fatal_system_error();
      }
      // Each refused peer learns why, in one error answer.
      if (controls_.size() >= max_control_connections) {
        log_message(4, "Too many control connections (%zu open): closing a new one\n",
                    controls_.size());
        refuse_control_connection(fd, ControlRefusal::busy, controls_.size());
        continue;
      }
      if (!control_peer_allowed(fd)) {
        refuse_control_connection(fd, ControlRefusal::not_root, controls_.size());
        continue;
      }
      uint64_t id = next_id_++;
      controls_.emplace(id, std::make_unique<ControlSession>(fd, now + connection_deadline));
      watch(fd, id);
    }
  }

  void finish(std::map<uint64_t, std::unique_ptr<PortalSession>>::iterator it) {
    // No EPOLL_CTL_DEL: the close at the end of the batch (or in make_room) takes the socket
    // out of the set, and an event still reported for it meanwhile names an id that no session
    // has any more.
    unwatched_.erase(it->first);
    forget_holding(it->first);
    finished_.push_back(std::move(it->second));
    sessions_.erase(it);
  }

  void forget_holding(uint64_t id) {
    auto held = held_.find(id);
    if (held == held_.end()) return;
    auto peer = per_peer_.find(held->second.key);
    if (peer != per_peer_.end() && --peer->second == 0) per_peer_.erase(peer);
    held_.erase(held);
  }

  void accept_new(Clock::time_point now) {
    for (int n = 0; n < accepts_per_event; ++n) {
      struct sockaddr_in peer;
      socklen_t peer_len = sizeof peer;
      int fd = accept4(listener_, reinterpret_cast<struct sockaddr*>(&peer), &peer_len,
                       SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (accept_should_retry(errno)) return;
        if (accept_is_short_of_resources(errno)) return rest_listener(now, errno);
        fatal_system_error();
      }
      ClientRecord client;
      client.client_socket = fd;
      client.deadline = now + connection_deadline;
      inet_ntop(AF_INET, &peer.sin_addr, client.peer_ip, sizeof client.peer_ip);
      // The handshake has just resolved the peer, so the neighbour table holds its entry.
      std::string key =
          peer_key(client.peer_ip, arp_lookup_mac(client.peer_ip, settings.internal_if->c_str()));
      if (over_peer_cap(key, client.peer_ip, now)) {
        close(fd);  // at once, without reading: the connection costs nothing more
        continue;
      }
      if (sessions_.size() + finished_.size() >= max_connections)
        make_room(key, client.peer_ip, now);
      ++per_peer_[key];
      uint64_t id = next_id_++;
      held_.emplace(id, Holding{std::move(key), now});
      sessions_.emplace(id, std::make_unique<PortalSession>(client));
      watch(fd, id);
    }
  }

  // Gives back one descriptor at once, since the newcomer's is already open: a session that
  // ended in this batch if there is one, else the held connection that connection_to_close picks.
  // Held and ended sessions together so never pass the cap, and neither do the descriptors.
  void make_room(const std::string& newcomer, const char* newcomer_ip, Clock::time_point now) {
    if (!finished_.empty()) {
      finished_.pop_back();
      return;
    }
    std::vector<HeldConnection> held;
    std::vector<uint64_t> ids;
    held.reserve(held_.size());
    ids.reserve(held_.size());
    for (const auto& [id, holding] : held_) {
      held.push_back({holding.key, holding.accepted});
      ids.push_back(id);
    }
    std::optional<size_t> victim = connection_to_close(held);
    if (!victim) return;
    auto session = sessions_.find(ids[*victim]);
    if (session == sessions_.end()) return;
    const std::string& key = held_.at(ids[*victim]).key;
    if (made_room_.due(key, now))
      log_message(4, "Too many connections (%zu open, %zu from %s): closing its oldest for %s\n",
                  sessions_.size(), per_peer_.at(key),
                  peer_label(key, session->second->peer_ip()).c_str(),
                  peer_label(newcomer, newcomer_ip).c_str());
    epoll_ctl(epoll_, EPOLL_CTL_DEL, session->second->fd(), nullptr);
    std::unique_ptr<PortalSession> closing = std::move(session->second);
    unwatched_.erase(session->first);
    forget_holding(session->first);
    sessions_.erase(session);
  }  // the session's socket closes here

  // Takes the listener out of the wait for a moment, so that a queue it cannot take from does
  // not turn the loop into a spin; one error line a minute says why.
  void rest_listener(Clock::time_point now, int err) {
    if (now - last_rest_warning_ >= cap_warning_interval ||
        last_rest_warning_ == Clock::time_point{}) {
      log_message(3, "Cannot accept portal connections for now (%s, %zu open)\n", strerror(err),
                  sessions_.size());
      last_rest_warning_ = now;
    }
    epoll_ctl(epoll_, EPOLL_CTL_DEL, listener_, nullptr);
    listener_resting_until_ = now + accept_rest;
  }

  void wake_listener(Clock::time_point now) {
    if (listener_resting_until_ == Clock::time_point{} || now < listener_resting_until_) return;
    listener_resting_until_ = Clock::time_point{};
    watch(listener_, listener_id);
  }

  bool over_peer_cap(const std::string& key, const char* peer_ip, Clock::time_point now) {
    auto count = per_peer_.find(key);
    if (count == per_peer_.end() || count->second < max_per_peer) return false;
    if (refused_.due(key, now))
      log_message(4, "Too many connections (%zu open, %zu from %s): closing new ones from it\n",
                  sessions_.size(), count->second, peer_label(key, peer_ip).c_str());
    return true;
  }

  int listener_;
  Clock::time_point listener_resting_until_{};
  Clock::time_point last_rest_warning_{};
  int control_;
  int epoll_;
  uint64_t next_id_ = first_session_id;
  std::map<uint64_t, std::unique_ptr<PortalSession>> sessions_;
  std::vector<std::unique_ptr<PortalSession>> finished_;
  std::map<uint64_t, std::unique_ptr<ControlSession>> controls_;
  std::vector<std::unique_ptr<ControlSession>> finished_controls_;
  // What each session counts against, and since when.
  struct Holding {
    std::string key;
    Clock::time_point accepted;
  };
  std::map<uint64_t, Holding> held_;
  std::map<JobId, uint64_t> waiting_;  // queued rule → the portal session that waits for it
  std::set<uint64_t> unwatched_;       // sessions out of the wait set while they wait
  std::map<std::string, size_t> per_peer_;
  WarningGate refused_;
  WarningGate made_room_;
};

}  // namespace

void accept_loop(int listener, int control) {
  EventLoop loop(listener, control);
  loop.run();
}
