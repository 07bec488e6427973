#include "portal/handler.h"

#include <unistd.h>

#include <ctime>

#include "base/log.h"
#include "firewall/chains.h"
#include "netinfo/netinfo.h"
#include "policy/access.h"
#include "policy/decision.h"
#include "policy/document.h"
#include "policy/policy.h"
#include "policy/profile.h"
#include "portal/http.h"

namespace {

// The connection is closed on every path, whatever returns early.
struct Connection {
  int fd;
  ~Connection() { close(fd); }
};

void redirect(int sock, const std::optional<std::string>& url) {
  // Without memory for the URL the admission stands; the browser simply gets no answer.
  if (url) send_redirect(sock, url->c_str());
}

}  // namespace

void handle_client(ClientRecord* client) {
  Connection conn{client->client_socket};
  const char* peer_ip = client->peer_ip;
  log_message(7, "Got request from %s\n", peer_ip);

  HttpRequest request;
  if (!read_request(conn.fd, request, client->deadline)) {
    send_bad_request(conn.fd);
    return;
  }

  std::optional<std::string> mac = arp_lookup_mac(peer_ip);
  if (!mac) return;

  int seconds_left;
  {
    // Let go of the document before any rule runs.
    DocumentLease document;
    if (document.get() == nullptr) {
      send_unavailable(conn.fd, text_no_profiles);
      return;
    }
    seconds_left = lookup_time_left(document.get(), mac->c_str());
  }

  switch (decide_request(seconds_left, policy_allow == 1)) {
    case Outcome::admit_timed: {
      {
        // Entry and mark rule come together: a sweep never sees one without the other.
        ListGuard guard;
        int added = access_list_add(*mac, time(nullptr) + seconds_left);
        log_message(7, "Add MAC: %s, IP: %s, TIME: %d\n", mac->c_str(), peer_ip, seconds_left);
        if (added) set_device_mark("-A", mac->c_str(), 0);
      }
      redirect(conn.fd, make_location_url(request.host, request.port, request.path));
      return;
    }
    case Outcome::refuse_not_now:
      log_message(7, "Peer %s, IP: %s access expired\n", mac->c_str(), peer_ip);
      send_unavailable(conn.fd, text_not_now);
      return;
    case Outcome::admit_no_profile: {
      log_message(7, "No profile found for %s (%s)\n", peer_ip, mac->c_str());
      std::optional<std::string> url = make_location_url(request.host, request.port, request.path);
      set_device_mark("-A", mac->c_str(), 1);
      redirect(conn.fd, url);
      return;
    }
    case Outcome::refuse_no_access:
      log_message(7, "No profile found for %s (%s)\n", peer_ip, mac->c_str());
      send_unavailable(conn.fd, text_no_access);
      return;
  }
}
