// The per-request access decision: admit, redirect, or refuse one device.
#pragma once

#include "policy/decision.h"
#include "portal/connection.h"

constexpr const char* text_no_profiles = "Unable to open access profiles";

/// Serves one accepted connection and closes its socket; never releases the record.
void handle_client(ClientRecord* client);
