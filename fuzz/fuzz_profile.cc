// SPDX-License-Identifier: GPL-2.0-or-later
// Feeds arbitrary bytes to the profile document operations as the daemon meets a profile file:
// read from an open stream, parsed, then asked for the policy, the trusted devices and the time
// left of a few devices at a handful of moments of the week.
//
// Besides the sanitizers, each input is checked for what must hold whatever the document says:
// the text read is the file's bytes (cut at zero bytes), the policy is 0 or 1, the trusted list
// holds exactly the ids of the profiles without time blocks, a lookup ignores letter case and
// never gives more than two weeks, and the scan for repeated member names finds none in the
// parser's own rendering of the document and places each repeat after its first.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/settings.h"
#include "policy/document.h"
#include "policy/profile.h"

namespace {

constexpr size_t max_input = 64 * 1024;
constexpr size_t mac_length = 17;
// The longest a block can admit: a start and a duration of a week each, in seconds.
constexpr int longest_admission = 2 * max_block_units * 1800;

[[noreturn]] void fail(const char* what, const std::string& detail = "") {
  std::fprintf(stderr, "fuzz_profile: %s %s\n", what, detail.c_str());
  std::abort();
}

#define EXPECT(cond, detail)          \
  do {                                \
    if (!(cond)) fail(#cond, detail); \
  } while (0)

struct FileCloser {
  FILE* f;
  ~FileCloser() {
    if (f != nullptr) std::fclose(f);
  }
};

// The text that fgets-sized chunks give: each chunk ends after a newline or at 2047 bytes and
// counts up to its first zero byte.
std::string expected_text(const uint8_t* data, size_t size) {
  std::string text;
  size_t pos = 0;
  while (pos < size) {
    size_t start = pos;
    while (pos < size && pos - start < 2047) {
      if (data[pos++] == '\n') break;
    }
    const char* chunk = reinterpret_cast<const char*>(data + start);
    text.append(chunk, strnlen(chunk, pos - start));
  }
  return text;
}

std::string fold(const std::string& s, bool upper) {
  std::string out = s;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The ids of the profiles that carry no time blocks, read straight from the document.
std::vector<std::string> profiles_without_blocks(json_object* doc) {
  std::vector<std::string> ids;
  if (!json_object_is_type(doc, json_type_object)) return ids;
  json_object* profiles = json_object_object_get(doc, "profiles");
  if (!json_object_is_type(profiles, json_type_array)) return ids;
  for (size_t i = 0; i < json_object_array_length(profiles); ++i) {
    json_object* p = json_object_array_get_idx(profiles, i);
    if (!json_object_is_type(p, json_type_object)) continue;
    if (json_object_object_get(p, "tb") != nullptr) continue;
    json_object* id = json_object_object_get(p, "id");
    if (id != nullptr) ids.emplace_back(json_object_get_string(id));
  }
  return ids;
}

// MAC texts worth asking about: two fixed ones, and the first 17 characters of the first ids
// of the document, so that mutated profiles are actually found.
std::vector<std::string> macs_for(json_object* doc) {
  std::vector<std::string> macs = {"00:1a:2b:3c:4d:5e", "00:1a:2b:3c:4d:99"};
  if (!json_object_is_type(doc, json_type_object)) return macs;
  json_object* profiles = json_object_object_get(doc, "profiles");
  if (!json_object_is_type(profiles, json_type_array)) return macs;
  for (size_t i = 0; i < json_object_array_length(profiles) && macs.size() < 5; ++i) {
    json_object* p = json_object_array_get_idx(profiles, i);
    if (!json_object_is_type(p, json_type_object)) continue;
    json_object* id = json_object_object_get(p, "id");
    if (!json_object_is_type(id, json_type_string)) continue;
    std::string text = json_object_get_string(id);
    if (text.size() >= mac_length) macs.push_back(text.substr(0, mac_length));
  }
  return macs;
}

struct Moment {
  int time_of_day;
  int weekday;
};

uint64_t fnv1a(const uint8_t* data, size_t size) {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 1099511628211ull;
  return h;
}

std::vector<Moment> moments_for(const uint8_t* data, size_t size) {
  std::vector<Moment> m = {
      {0, 0},     {1, 0},     {25201, 2}, {32399, 2}, {36000, 2}, {36900, 2},
      {43200, 3}, {84600, 6}, {86399, 6}, {0, -1},    {0, 7},
  };
  uint64_t h = fnv1a(data, size);
  m.push_back({static_cast<int>(h % 86400), static_cast<int>((h >> 20) % 7)});
  // Next to a half-hour boundary, where the strict comparisons decide.
  int boundary = static_cast<int>((h >> 8) % 49) * 1800 + static_cast<int>((h >> 40) % 3) - 1;
  m.push_back({boundary < 0 ? 0 : boundary, static_cast<int>((h >> 50) % 7)});
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  settings.debug_to_stderr = 0;
  settings.verbosity = 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > max_input) return -1;
  std::vector<uint8_t> bytes(data, data + size);
  // fmemopen refuses a buffer of size 0; an empty file is a stream already at its end.
  FileCloser file{size > 0 ? fmemopen(bytes.data(), size, "r") : std::tmpfile()};
  if (file.f == nullptr) return 0;

  std::optional<std::string> text = read_whole_file(file.f);
  EXPECT(text.has_value() == (size > 0), std::to_string(size));
  if (text) EXPECT(*text == expected_text(data, size), *text);

  std::rewind(file.f);
  ProfileDocument doc = load_profile_document(file.f);
  if (size == 0) EXPECT(doc == nullptr, "");

  int policy = read_policy(doc.get());
  EXPECT(policy == 0 || policy == 1, std::to_string(policy));
  if (!json_object_is_type(doc.get(), json_type_object)) EXPECT(policy == 1, "");

  std::vector<TrustedEntry> trusted = collect_trusted(doc.get());
  std::vector<std::string> expected = profiles_without_blocks(doc.get());
  EXPECT(trusted.size() == expected.size(), std::to_string(trusted.size()));
  for (size_t i = 0; i < trusted.size(); ++i) EXPECT(trusted[i].id == expected[i], trusted[i].id);

  // The daemon's own reading of the text, with the repeated names it finds.
  ParsedProfile parsed = parse_profile_text(text.value_or(""));
  for (const DuplicateKey& d : parsed.duplicates)
    EXPECT(d.first.line < d.again.line ||
               (d.first.line == d.again.line && d.first.column < d.again.column),
           d.key);
  if (parsed.document) {
    const char* rendered = json_object_to_json_string_ext(parsed.document.get(), 0);
    if (rendered != nullptr) {
      std::string again = rendered;
      EXPECT(duplicate_keys(again, again.size()).empty(), again);
    }
  }
  for (const InvalidBlock& b : invalid_blocks(doc.get()))
    EXPECT(b.weekday >= 0 && b.weekday < 7 && !b.value.empty(), b.place);

  ProfileIndex index = index_profiles(doc.get());
  for (const std::string& mac : macs_for(doc.get())) {
    std::string lower = fold(mac, false), upper = fold(mac, true);
    for (Moment m : moments_for(data, size)) {
      std::string matched, matched_indexed;
      int left = lookup_time_left_at(doc.get(), lower.c_str(), m.time_of_day, m.weekday, &matched);
      EXPECT(left >= -1 && left <= longest_admission, std::to_string(left));
      // The index must never answer otherwise than the scan of the whole list.
      int indexed = lookup_time_left_at(doc.get(), index, upper.c_str(), m.time_of_day, m.weekday,
                                        &matched_indexed);
      EXPECT(indexed == left && matched_indexed == matched,
             mac + " " + std::to_string(left) + " " + std::to_string(indexed));
      int left_upper = lookup_time_left_at(doc.get(), upper.c_str(), m.time_of_day, m.weekday);
      EXPECT(left == left_upper,
             mac + " " + std::to_string(left) + " " + std::to_string(left_upper));
      if (m.weekday < 0 || m.weekday > 6) EXPECT(left <= 0, std::to_string(left));
    }
  }
  EXPECT(lookup_time_left(doc.get(), "00:1a:2b:3c:4d:5e") >= -1, "");
  return 0;
}
