#include "daemon/signals.h"
void install_signal_table() {}
void install_alarm_handler() {}
void open_signal_pipe() {}
int signal_wakeup_fd() { return -1; }
void run_pending_signals() {}
void block_daemon_signals() {}
