#include "portal/handler.h"

#include <unistd.h>

#include "daemon/log.h"

void handle_client(ClientRecord* client) {
  log_message(7, "Got request from %s\n", client->peer_ip);
  close(client->client_socket);
}
