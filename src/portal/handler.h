// The per-request access decision: admit, redirect, or refuse one device.
#pragma once

#include <optional>
#include <string>

#include "policy/decision.h"
#include "portal/connection.h"
#include "portal/http.h"

constexpr const char* text_no_profiles = "Unable to open access profiles";

/// An IPv4 rule just added for a device: its IPv6 rule follows once the answer has left.
struct Admitted {
  std::string mac;
  int unlimited;
};

/// Decides and answers one request that has been read (not `understood`: 400). An admission's
/// IPv4 rule is in place before its 302 is sent.
std::optional<Admitted> answer_request(int sock, const char* peer_ip, bool understood,
                                       const HttpRequest& request);

/// After the answer has left: the rest of an admission (its IPv6 rule).
void complete_admission(const Admitted& admitted);

/// Serves one accepted connection, blocking, and closes its socket; never releases the record.
void handle_client(ClientRecord* client);
