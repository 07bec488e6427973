// Placeholder until the profile document is written.
#include "policy/profile.h"

std::optional<std::string> read_whole_file(FILE*) { return std::nullopt; }
ProfileDocument load_profile_document(FILE*) { return nullptr; }
std::optional<std::string> member_text(json_object*, const char*) { return std::nullopt; }
int read_policy(json_object*) { return 1; }
std::vector<TrustedEntry> collect_trusted(json_object*) { return {}; }
int lookup_time_left(json_object*, const char*) { return -1; }
int lookup_time_left_at(json_object*, const char*, int, int) { return -1; }
int seconds_of_day(const struct tm& t) { return t.tm_hour * 3600 + t.tm_min * 60 + t.tm_sec; }
