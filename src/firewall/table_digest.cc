// SPDX-License-Identifier: GPL-2.0-or-later
#include "firewall/table_digest.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// After the C library's headers, so that the kernel's leave out what those define.
// clang-format off
#include <linux/netfilter_ipv4/ip_tables.h>
#include <linux/netfilter_ipv6/ip6_tables.h>
// clang-format on

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace {

constexpr uint64_t hash_start = 14695981039346656037ull;
constexpr uint64_t hash_multiplier = 0xff51afd7ed558ccdull;
// A table that changed between its size and its entries being read is read again, so often.
constexpr int reads_per_table = 3;
// What a table the kernel does not hold yet adds to the digest.
constexpr uint64_t absent_table = 0x9e3779b97f4a7c15ull;

// One step: a bijection of the hash for a given word, and of the word for a given hash, so that
// any one changed word changes the result; the shift carries the high bits back down, where the
// multiplication alone never takes them.
uint64_t step(uint64_t hash, uint64_t word) {
  hash = (hash ^ word) * hash_multiplier;
  return hash ^ (hash >> 33);
}

// Eight bytes a step: a table of ten thousand rules is some two megabytes, read every few seconds.
uint64_t mix(uint64_t hash, const uint8_t* p, size_t n) {
  size_t i = 0;
  for (; i + sizeof(uint64_t) <= n; i += sizeof(uint64_t)) {
    uint64_t word;
    std::memcpy(&word, p + i, sizeof word);
    hash = step(hash, word);
  }
  for (; i < n; ++i) hash = step(hash, p[i]);
  return hash;
}

template <typename T>
uint64_t mix_value(uint64_t hash, const T& value) {
  return mix(hash, reinterpret_cast<const uint8_t*>(&value), sizeof value);
}

// Where the two kinds of entry keep their length and their counters.
struct EntryShape {
  size_t header, next_offset_at, counters_at;
};

EntryShape shape_of(Family family) {
  if (family == Family::ipv6)
    return {sizeof(ip6t_entry), offsetof(ip6t_entry, next_offset), offsetof(ip6t_entry, counters)};
  return {sizeof(ipt_entry), offsetof(ipt_entry, next_offset), offsetof(ipt_entry, counters)};
}

// The socket options of both families, which share their argument layouts but not their numbers.
struct Options {
  int level, get_info, get_entries;
};

Options options_of(Family family) {
  if (family == Family::ipv6) return {IPPROTO_IPV6, IP6T_SO_GET_INFO, IP6T_SO_GET_ENTRIES};
  return {IPPROTO_IP, IPT_SO_GET_INFO, IPT_SO_GET_ENTRIES};
}

static_assert(sizeof(ipt_getinfo) == sizeof(ip6t_getinfo), "one layout for both families");
static_assert(sizeof(ipt_get_entries) == sizeof(ip6t_get_entries), "one layout for both");

}  // namespace

std::optional<uint64_t> digest_entries(Family family, const uint8_t* entries, size_t size,
                                       uint64_t seed) {
  const EntryShape shape = shape_of(family);
  const size_t counters = sizeof(xt_counters);
  uint64_t hash = seed;
  size_t at = 0;
  while (at < size) {
    if (size - at < shape.header) return std::nullopt;
    uint16_t next;
    std::memcpy(&next, entries + at + shape.next_offset_at, sizeof next);
    if (next < shape.header || next > size - at) return std::nullopt;
    const uint8_t* e = entries + at;
    hash = mix(hash, e, shape.counters_at);
    hash = mix(hash, e + shape.counters_at + counters, next - shape.counters_at - counters);
    at += next;
  }
  return hash;
}

TableDigests::TableDigests() {
  sockets_[0] = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
  if (sockets_[0] < 0) error_ = errno;
  sockets_[1] = socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
  // A kernel without IPv6 has no IPv6 tables either: only the IPv4 socket must open.
}

TableDigests::~TableDigests() {
  for (int fd : sockets_)
    if (fd >= 0) close(fd);
}

std::optional<uint64_t> TableDigests::digest(Family family,
                                             const std::vector<const char*>& tables) {
  uint64_t hash = hash_start;
  for (const char* table : tables) {
    std::optional<uint64_t> next = digest_table(family, table, hash, true);
    if (!next) return std::nullopt;
    hash = *next;
  }
  return hash;
}

std::optional<uint64_t> TableDigests::outline(Family family,
                                              const std::vector<const char*>& tables) {
  uint64_t hash = hash_start;
  for (const char* table : tables) {
    std::optional<uint64_t> next = digest_table(family, table, hash, false);
    if (!next) return std::nullopt;
    hash = *next;
  }
  return hash;
}

std::optional<uint64_t> TableDigests::digest_table(Family family, const char* table, uint64_t seed,
                                                   bool entries) {
  int fd = sockets_[family == Family::ipv6 ? 1 : 0];
  if (fd < 0) return std::nullopt;
  const Options opt = options_of(family);
  uint64_t hash = mix(seed, reinterpret_cast<const uint8_t*>(table), strlen(table) + 1);
  for (int attempt = 0; attempt < reads_per_table; ++attempt) {
    ipt_getinfo info{};
    std::strncpy(info.name, table, sizeof info.name - 1);
    socklen_t length = sizeof info;
    if (getsockopt(fd, opt.level, opt.get_info, &info, &length) != 0) {
      if (errno == ENOENT) return mix_value(hash, absent_table);
      return std::nullopt;
    }
    if (!entries) {
      hash = mix_value(hash, info.valid_hooks);
      hash = mix_value(hash, info.hook_entry);
      hash = mix_value(hash, info.underflow);
      hash = mix_value(hash, info.num_entries);
      return mix_value(hash, info.size);
    }
    buffer_.assign(sizeof(ipt_get_entries) + info.size, 0);
    ipt_get_entries* get = reinterpret_cast<ipt_get_entries*>(buffer_.data());
    std::strncpy(get->name, table, sizeof get->name - 1);
    get->size = info.size;
    length = static_cast<socklen_t>(buffer_.size());
    if (getsockopt(fd, opt.level, opt.get_entries, get, &length) != 0) {
      if (errno == EAGAIN) continue;  // the table changed between the two reads
      return std::nullopt;
    }
    hash = mix_value(hash, info.valid_hooks);
    hash = mix_value(hash, info.hook_entry);
    hash = mix_value(hash, info.underflow);
    hash = mix_value(hash, info.num_entries);
    return digest_entries(family, buffer_.data() + sizeof(ipt_get_entries), info.size, hash);
  }
  return std::nullopt;
}
