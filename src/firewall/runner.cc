// Placeholder until the rule runner is written.
#include "firewall/runner.h"

std::vector<std::string> split_words(const char*) { return {}; }
int run_rule(int, const char*, ...) { return 0; }
int spawn_and_wait(const char*, int) { return 0; }
