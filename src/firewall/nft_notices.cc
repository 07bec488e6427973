// SPDX-License-Identifier: GPL-2.0-or-later
#include "firewall/nft_notices.h"

#include <arpa/inet.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "firewall/runner.h"

namespace {

// Room for the notices of a rebuild that the loop did not read while it ran (each rule
// notice carries the rule, some hundred bytes): the kernel's default of 208 KiB fills
// with some thousand of them. Beyond it the notices are lost and one check follows.
constexpr int receive_buffer_bytes = 4 << 20;
// A datagram holds one notice or several coalesced up to a page or so; a bigger one is cut
// and counted as lost notices.
constexpr size_t datagram_bytes = 64 << 10;
// Datagrams taken per readable event, so that another program's flood cannot hold the loop;
// what is left keeps the socket readable.
constexpr int datagrams_per_read = 256;

uint32_t read_u32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

uint16_t read_u16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The process named by a generation notice's attributes, 0 when none names it.
bool committer_of(const uint8_t* p, size_t size, pid_t* pid) {
  *pid = 0;
  while (size >= NLA_HDRLEN) {
    uint16_t length = read_u16(p);
    uint16_t type = read_u16(p + 2) & NLA_TYPE_MASK;
    if (length < NLA_HDRLEN || length > size) return false;
    if (type == NFTA_GEN_PROC_PID) {
      if (length < NLA_HDRLEN + sizeof(uint32_t)) return false;
      *pid = static_cast<pid_t>(ntohl(read_u32(p + NLA_HDRLEN)));
    }
    size_t step = NLA_ALIGN(length);
    if (step >= size) break;
    p += step;
    size -= step;
  }
  return true;
}

}  // namespace

RulesetNotices parse_ruleset_notices(const uint8_t* data, size_t size) {
  RulesetNotices out;
  while (size > 0) {
    if (size < NLMSG_HDRLEN) {
      out.malformed = true;
      break;
    }
    nlmsghdr header;
    std::memcpy(&header, data, sizeof header);
    if (header.nlmsg_len < NLMSG_HDRLEN || header.nlmsg_len > size) {
      out.malformed = true;
      break;
    }
    if (NFNL_SUBSYS_ID(header.nlmsg_type) == NFNL_SUBSYS_NFTABLES &&
        NFNL_MSG_TYPE(header.nlmsg_type) == NFT_MSG_NEWGEN) {
      size_t head = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(nfgenmsg));
      pid_t pid = 0;
      if (header.nlmsg_len < head || !committer_of(data + head, header.nlmsg_len - head, &pid))
        out.malformed = true;
      out.commits.push_back(pid);
    }
    size_t step = NLMSG_ALIGN(header.nlmsg_len);
    if (step >= size) break;
    data += step;
    size -= step;
  }
  return out;
}

RulesetListener::RulesetListener() {
  fd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_NETFILTER);
  if (fd_ < 0) {
    error_ = errno;
    return;
  }
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  int group = NFNLGRP_NFTABLES;
  if (bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      setsockopt(fd_, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof group) != 0) {
    error_ = errno;
    close(fd_);
    fd_ = -1;
    return;
  }
  // Forcing needs CAP_NET_ADMIN, which the daemon has; without it the plain limit applies.
  int bytes = receive_buffer_bytes;
  if (setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

RulesetListener::~RulesetListener() {
  if (fd_ >= 0) close(fd_);
}

PendingChanges RulesetListener::read_pending() {
  PendingChanges changes;
  if (fd_ < 0) return changes;
  buffer_.resize(datagram_bytes);
  for (int n = 0; n < datagrams_per_read; ++n) {
    ssize_t got = recv(fd_, buffer_.data(), buffer_.size(), MSG_TRUNC);
    if (got < 0) {
      if (errno == EINTR) continue;
      // The kernel had to drop notices: what they said is unknown, so a check must follow.
      if (errno == ENOBUFS) {
        changes.lost = true;
        continue;
      }
      break;  // EAGAIN: all read
    }
    if (static_cast<size_t>(got) > buffer_.size()) {
      changes.lost = true;
      continue;
    }
    RulesetNotices notices = parse_ruleset_notices(buffer_.data(), static_cast<size_t>(got));
    if (notices.malformed) ++changes.foreign;
    for (pid_t pid : notices.commits) {
      // The daemon's own transactions (-b nft) name its own process.
      if (pid != 0 && (pid == getpid() || started_recently(pid)))
        ++changes.own;
      else
        ++changes.foreign;
    }
  }
  return changes;
}
