// The per-request access decision: admit, redirect, or refuse one device.
#pragma once

#include "daemon/listener.h"

constexpr const char* text_no_profiles = "Unable to open access profiles";
constexpr const char* text_not_now = "You do not have internet access at this time.";
constexpr const char* text_no_access = "You do not have internet access for this network.";

/// Serves one accepted connection and closes its socket; never releases the record.
void handle_client(ClientRecord* client);
