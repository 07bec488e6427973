// SPDX-License-Identifier: GPL-2.0-or-later
#include "daemon/daemon.h"

// Passes the command line to run_daemon and holds no logic itself.
int main(int argc, char** argv) {
  run_daemon(argc, argv);
}
