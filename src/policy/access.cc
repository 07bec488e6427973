#include "policy/access.h"
AccessList access_list;
int tick_count = 0;
std::mutex list_lock;
ListGuard::ListGuard() : locked_(false) {}
ListGuard::~ListGuard() {}
int access_list_add(const std::string&, time_t) { return 0; }
void access_list_clear() {}
void access_list_dump(int) {}
void reset_firewall() {}
void sweep_expired() {}
int seconds_to_next_half_hour_at(const struct tm&) { return 1800; }
int seconds_to_next_half_hour() { return 1800; }
void* timer_thread_main(void*) { return nullptr; }
void arm_alarm() {}
void on_alarm(int) {}
