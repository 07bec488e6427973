#include "daemon/daemon.h"
#include <cstdlib>
void detach_daemon() {}
void write_pid_file(const char*) {}
void on_terminate(int) { exit(0); }
void run_daemon(int, char**) { exit(0); }
