#include "daemon/listener.h"
int open_listener() { return -1; }
void accept_loop(int) { for (;;) {} }
