// SPDX-License-Identifier: GPL-2.0-or-later
// The portal's original request reader, one receive (with a poll for the deadline) per byte.
// Kept here as the baseline that the reader benchmark compares the daemon's reader with.
#pragma once

#include "portal/connection.h"
#include "portal/http.h"

int bytewise_read_line(int sock, char* buf, int size, Clock::time_point deadline);
bool bytewise_read_request(int sock, HttpRequest& req, Clock::time_point deadline);
