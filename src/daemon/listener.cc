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
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/settings.h"
#include "daemon/control_socket.h"
#include "daemon/firewall_watch.h"
#include "daemon/signals.h"
#include "daemon/ticker.h"
#include "netinfo/netinfo.h"
#include "portal/connection.h"
#include "portal/session.h"

namespace {

// A LAN's burst of new connections (a phone opens six at once) waits in the kernel's queue
// instead of in SYN retries.
constexpr int listen_backlog = SOMAXCONN;
// Open portal connections in all: room for a whole LAN's browsers with 256 connections held by
// misbehaving devices besides, and with the deadline and the linger bound still well below the
// default of 1,024 descriptors, whatever the LAN does.
constexpr size_t max_connections = 512;
// Open connections of one peer address: a browser opens about six; one device never takes
// the whole portal from the others.
constexpr size_t max_per_peer = 32;
// How long the listener rests when the process is out of descriptors: a connection that ends
// gives one back, and the kernel's queue keeps the new ones meanwhile.
constexpr std::chrono::milliseconds accept_rest{100};
// A peer over a cap is named once in this time, however often it tries.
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
      run_firewall_watch(Clock::now());
      int ready = epoll_wait(epoll_, events, events_per_wait, timeout(Clock::now()));
      if (ready < 0 && errno != EINTR) fatal_system_error();
      Clock::time_point now = Clock::now();
      for (int i = 0; i < ready; ++i) dispatch(events[i].data.u64, now);
      expire(sessions_, Clock::now());
      expire(controls_, Clock::now());
      wake_listener(Clock::now());
      finished_.clear();  // closed only now: no descriptor number is reused within a batch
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
    if (auto it = sessions_.find(id); it != sessions_.end()) {
      if (it->second->on_readable(now) == PortalSession::State::done) finish(it);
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
      if (it->second->wake_at() <= now) {
        it->second->on_timer(now);
        if (done(*it->second)) finish(it);
      }
      it = next;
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
      // A peer that is not root learns nothing, not even an error.
      if (controls_.size() >= max_control_connections) {
        log_message(4, "Too many control connections (%zu open): closing a new one\n",
                    controls_.size());
        close(fd);
        continue;
      }
      if (!control_peer_allowed(fd)) {
        close(fd);
        continue;
      }
      uint64_t id = next_id_++;
      controls_.emplace(id, std::make_unique<ControlSession>(fd, now + connection_deadline));
      watch(fd, id);
    }
  }

  void finish(std::map<uint64_t, std::unique_ptr<PortalSession>>::iterator it) {
    // No EPOLL_CTL_DEL: the close at the end of the batch takes the socket out of the set, and
    // an event still reported for it meanwhile names an id that no session has any more.
    PortalSession* session = it->second.get();
    auto peer = per_peer_.find(session->peer_ip());
    if (peer != per_peer_.end() && --peer->second == 0) per_peer_.erase(peer);
    finished_.push_back(std::move(it->second));
    sessions_.erase(it);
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
      if (over_cap(client.peer_ip, now)) {
        close(fd);  // at once, without reading: the connection costs nothing more
        continue;
      }
      ++per_peer_[client.peer_ip];
      uint64_t id = next_id_++;
      sessions_.emplace(id, std::make_unique<PortalSession>(client));
      watch(fd, id);
    }
  }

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

  bool over_cap(const std::string& peer, Clock::time_point now) {
    auto count = per_peer_.find(peer);
    bool over = sessions_.size() >= max_connections ||
                (count != per_peer_.end() && count->second >= max_per_peer);
    if (!over) return false;
    auto last = warned_.find(peer);
    if (last == warned_.end() || now - last->second >= cap_warning_interval) {
      log_message(4, "Too many connections (%zu open, %zu from %s): closing new ones from it\n",
                  sessions_.size(), count == per_peer_.end() ? size_t{0} : count->second,
                  peer.c_str());
      if (warned_.size() >= max_connections) forget_old_warnings(now);
      warned_[peer] = now;
    }
    return true;
  }

  void forget_old_warnings(Clock::time_point now) {
    for (auto it = warned_.begin(); it != warned_.end();)
      it = now - it->second >= cap_warning_interval ? warned_.erase(it) : std::next(it);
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
  std::map<std::string, size_t> per_peer_;
  std::map<std::string, Clock::time_point> warned_;
};

}  // namespace

void accept_loop(int listener, int control) {
  EventLoop loop(listener, control);
  loop.run();
}
