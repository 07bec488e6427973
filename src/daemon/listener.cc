#include "daemon/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "base/log.h"
#include "base/settings.h"
#include "daemon/signals.h"
#include "daemon/ticker.h"
#include "netinfo/netinfo.h"
#include "portal/connection.h"
#include "portal/handler.h"

namespace {

constexpr int listen_backlog = 5;

void fatal_system_error() {
  fatal_error(strerror(errno));
}

// Errors of a non-blocking accept that mean "nothing to take now", not a broken listener.
bool accept_should_retry(int err) {
  return err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED;
}

}  // namespace

int open_listener() {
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

  if (bind(sock, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) < 0) fatal_system_error();
  if (listen(sock, listen_backlog) < 0) fatal_system_error();
  // The loop waits in poll, so an accept must never block on a connection that went away meanwhile.
  fcntl(sock, F_SETFL, fcntl(sock, F_GETFL) | O_NONBLOCK);

  log_message(6, "Listening on %s port %d\n", address->c_str(), settings.portal_port);
  return sock;
}

void accept_loop(int listener) {
  for (;;) {
    run_pending_signals();
    run_due_jobs(Clock::now());

    struct pollfd fds[2] = {{listener, POLLIN, 0}, {signal_wakeup_fd(), POLLIN, 0}};
    int ready = poll(fds, fds[1].fd >= 0 ? 2 : 1, next_job_timeout(Clock::now()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      fatal_system_error();
    }
    if (!(fds[0].revents & POLLIN)) continue;

    auto client = std::make_unique<ClientRecord>();
    struct sockaddr_in peer;
    socklen_t peer_len = sizeof peer;
    client->client_socket =
        accept4(listener, reinterpret_cast<struct sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC);
    if (client->client_socket < 0) {
      if (accept_should_retry(errno)) continue;
      fatal_system_error();
    }
    client->deadline = Clock::now() + connection_deadline;
    inet_ntop(AF_INET, &peer.sin_addr, client->peer_ip, sizeof client->peer_ip);
    handle_client(client.get());
  }
}
