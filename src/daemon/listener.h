// SPDX-License-Identifier: GPL-2.0-or-later
// The portal's listening socket and the loop that serves one connection at a time.
#pragma once

/// Binds `portal_port` on the internal interface's address only; fatal on every failure.
int open_listener();

/// Accepts and serves portal connections, and control connections on `control` (-1: none),
/// for ever. Between two connections it runs the
/// operations that signals have asked for (see daemon/signals.h) and the periodic jobs that are
/// due.
[[noreturn]] void accept_loop(int listener, int control = -1);
