// SPDX-License-Identifier: GPL-2.0-or-later
#include "firewall/nft_table.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <libnftnl/chain.h>
#include <libnftnl/expr.h>
#include <libnftnl/rule.h>
#include <libnftnl/set.h>
#include <libnftnl/table.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_conntrack_common.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netlink.h>
#include <net/if.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>

#include "base/log.h"
#include "base/mac.h"
#include "firewall/chains.h"

namespace {

// nft's number of the ether_addr type, so that `nft list` shows the sets' keys as MACs.
constexpr uint32_t ether_addr_type = 9;
constexpr uint32_t mac_length = 6;
// Elements per NEWSETELEM/DELSETELEM message: some 10 KiB, far below a message's limit.
constexpr size_t elements_per_message = 256;
// A batch goes in one send: room for 10,000 elements and the layout, with room to spare.
constexpr int send_buffer_bytes = 4 << 20;
// The kernel answers a batch before sendmsg returns; waiting longer means it never will.
constexpr int ack_wait_ms = 2000;
// A dump of 10,000 elements arrives in some 10 datagrams; more than this is not the table.
constexpr int dump_datagrams_limit = 100000;
// The most the kernel puts in one datagram of a dump. Each datagram of a set's dump walks the
// set again from its start, so at a page each a dump of 10,000 elements cost 20 ms, at this 5.
constexpr size_t dump_buffer_bytes = 32768;
// Hook priorities: each base chain runs just before the router's own of its hook (mangle -150,
// dstnat -100, filter 0, srcnat 100), so refusal comes first.
constexpr int before_router = 10;
constexpr int priority_mangle = -150 - before_router;
constexpr int priority_dstnat = -100 - before_router;
constexpr int priority_filter = 0 - before_router;
constexpr int priority_srcnat = 100 - before_router;

const char* const set_admitted = "admitted";
const char* const set_filtered = "filtered";
const char* const chain_mark = "classify";
const char* const chain_inspect = "inspect";
const char* const chain_forward = "forward";
const char* const chain_refuse6 = "refuse6";
const char* const chain_masquerade = "outbound";

std::atomic<unsigned long> refusals{0};

struct MnlClose {
  void operator()(mnl_socket* s) const { mnl_socket_close(s); }
};
struct TableFree {
  void operator()(nftnl_table* t) const { nftnl_table_free(t); }
};
struct ChainFree {
  void operator()(nftnl_chain* c) const { nftnl_chain_free(c); }
};
struct SetFree {
  void operator()(nftnl_set* s) const { nftnl_set_free(s); }
};
struct RuleFree {
  void operator()(nftnl_rule* r) const { nftnl_rule_free(r); }
};
using TablePtr = std::unique_ptr<nftnl_table, TableFree>;
using ChainPtr = std::unique_ptr<nftnl_chain, ChainFree>;
using SetPtr = std::unique_ptr<nftnl_set, SetFree>;
using RulePtr = std::unique_ptr<nftnl_rule, RuleFree>;

/// The messages of one transaction, between a batch begin and end, in one buffer for one send.
/// Every message asks for the kernel's acknowledgement.
class Batch {
 public:
  explicit Batch(uint32_t* seq) : seq_(seq) {
    nftnl_batch_begin(room(), (*seq_)++);
    commit();
  }
  nlmsghdr* message(uint16_t type, uint16_t flags) {
    ++acked_;
    return nftnl_nlmsg_build_hdr(room(), type, NFPROTO_INET, flags | NLM_F_ACK, (*seq_)++);
  }
  /// Ends the message that `message` started.
  void commit() {
    auto* nlh = reinterpret_cast<nlmsghdr*>(buf_.data() + used_);
    used_ += NLMSG_ALIGN(nlh->nlmsg_len);
  }
  void end() {
    nftnl_batch_end(room(), (*seq_)++);
    commit();
  }
  const char* data() const { return buf_.data(); }
  size_t size() const { return used_; }
  int acked() const { return acked_; }

 private:
  // No message of ours is larger than this: elements_per_message elements, or one rule.
  static constexpr size_t message_room = 64 << 10;
  char* room() {
    if (buf_.size() < used_ + message_room) buf_.resize(used_ + 2 * message_room);
    std::memset(buf_.data() + used_, 0, message_room);
    return buf_.data() + used_;
  }
  uint32_t* seq_;
  std::vector<char> buf_;
  size_t used_ = 0;
  int acked_ = 0;
};

/// The expressions of one rule, in the registers as nft itself uses them (all through register
/// 1), so that `nft list table inet qeld` shows each rule in its own words.
class RuleBuilder {
 public:
  explicit RuleBuilder(const char* chain) : rule_(nftnl_rule_alloc()) {
    nftnl_rule_set_str(rule_.get(), NFTNL_RULE_TABLE, nft_table_name);
    nftnl_rule_set_str(rule_.get(), NFTNL_RULE_CHAIN, chain);
    nftnl_rule_set_u32(rule_.get(), NFTNL_RULE_FAMILY, NFPROTO_INET);
  }
  RuleBuilder& meta(uint32_t key) {
    nftnl_expr* e = expr("meta");
    nftnl_expr_set_u32(e, NFTNL_EXPR_META_KEY, key);
    nftnl_expr_set_u32(e, NFTNL_EXPR_META_DREG, NFT_REG_1);
    return add(e);
  }
  RuleBuilder& cmp(uint32_t op, const void* data, uint32_t len) {
    nftnl_expr* e = expr("cmp");
    nftnl_expr_set_u32(e, NFTNL_EXPR_CMP_SREG, NFT_REG_1);
    nftnl_expr_set_u32(e, NFTNL_EXPR_CMP_OP, op);
    nftnl_expr_set(e, NFTNL_EXPR_CMP_DATA, data, len);
    return add(e);
  }
  template <typename T>
  RuleBuilder& cmp_value(uint32_t op, T value) {
    return cmp(op, &value, sizeof value);
  }
  // An interface name compares over the whole register, zeros after it, as nft does.
  RuleBuilder& ifname(uint32_t key, uint32_t op, const std::string& name) {
    meta(key);
    char padded[IFNAMSIZ] = {};
    std::strncpy(padded, name.c_str(), IFNAMSIZ - 1);
    return cmp(op, padded, IFNAMSIZ);
  }
  RuleBuilder& nfproto(uint8_t proto) {
    return meta(NFT_META_NFPROTO).cmp_value(NFT_CMP_EQ, proto);
  }
  RuleBuilder& payload(uint32_t base, uint32_t offset, uint32_t len) {
    nftnl_expr* e = expr("payload");
    nftnl_expr_set_u32(e, NFTNL_EXPR_PAYLOAD_BASE, base);
    nftnl_expr_set_u32(e, NFTNL_EXPR_PAYLOAD_OFFSET, offset);
    nftnl_expr_set_u32(e, NFTNL_EXPR_PAYLOAD_LEN, len);
    nftnl_expr_set_u32(e, NFTNL_EXPR_PAYLOAD_DREG, NFT_REG_1);
    return add(e);
  }
  RuleBuilder& bitwise(const void* mask, const void* xor_value, uint32_t len) {
    nftnl_expr* e = expr("bitwise");
    nftnl_expr_set_u32(e, NFTNL_EXPR_BITWISE_SREG, NFT_REG_1);
    nftnl_expr_set_u32(e, NFTNL_EXPR_BITWISE_DREG, NFT_REG_1);
    nftnl_expr_set_u32(e, NFTNL_EXPR_BITWISE_LEN, len);
    nftnl_expr_set(e, NFTNL_EXPR_BITWISE_MASK, mask, len);
    nftnl_expr_set(e, NFTNL_EXPR_BITWISE_XOR, xor_value, len);
    return add(e);
  }
  // ip daddr (offset 16) or saddr (12) in, or not in, the LAN's IPv4 subnet: a prefix of
  // whole bytes compares only those, as nft does; any other mask is applied first.
  RuleBuilder& ipv4_in(uint32_t offset, uint32_t op, uint32_t network, uint32_t mask) {
    nfproto(NFPROTO_IPV4);
    uint32_t address = htonl(network), wire_mask = htonl(mask);
    int bytes = 0;
    while (bytes < 4 && (mask >> (24 - 8 * bytes) & 0xff) == 0xff) ++bytes;
    bool whole_bytes = bytes > 0 && (bytes == 4 || (mask << (8 * bytes)) == 0);
    if (whole_bytes) {
      payload(NFT_PAYLOAD_NETWORK_HEADER, offset, static_cast<uint32_t>(bytes));
      return cmp(op, &address, static_cast<uint32_t>(bytes));
    }
    payload(NFT_PAYLOAD_NETWORK_HEADER, offset, 4);
    uint32_t zero = 0;
    bitwise(&wire_mask, &zero, 4);
    return cmp(op, &address, 4);
  }
  // meta mark & mask op value
  RuleBuilder& mark_is(uint32_t mask, uint32_t op, uint32_t value) {
    meta(NFT_META_MARK);
    uint32_t zero = 0;
    bitwise(&mask, &zero, 4);
    return cmp_value(op, value);
  }
  // meta mark set meta mark & ~mask | value: the other bits of the mark stay.
  RuleBuilder& set_mark(uint32_t mask, uint32_t value) {
    meta(NFT_META_MARK);
    uint32_t keep = ~mask;
    bitwise(&keep, &value, 4);
    nftnl_expr* e = expr("meta");
    nftnl_expr_set_u32(e, NFTNL_EXPR_META_KEY, NFT_META_MARK);
    nftnl_expr_set_u32(e, NFTNL_EXPR_META_SREG, NFT_REG_1);
    return add(e);
  }
  RuleBuilder& ether_saddr_in(const char* set, uint32_t set_id) {
    meta(NFT_META_IIFTYPE).cmp_value(NFT_CMP_EQ, static_cast<uint16_t>(1));  // ARPHRD_ETHER
    payload(NFT_PAYLOAD_LL_HEADER, 6, mac_length);
    nftnl_expr* e = expr("lookup");
    nftnl_expr_set_u32(e, NFTNL_EXPR_LOOKUP_SREG, NFT_REG_1);
    nftnl_expr_set_str(e, NFTNL_EXPR_LOOKUP_SET, set);
    nftnl_expr_set_u32(e, NFTNL_EXPR_LOOKUP_SET_ID, set_id);
    return add(e);
  }
  RuleBuilder& tcp() {
    return meta(NFT_META_L4PROTO).cmp_value(NFT_CMP_EQ, static_cast<uint8_t>(IPPROTO_TCP));
  }
  RuleBuilder& tcp_dport(uint32_t op, uint16_t port) {
    tcp();
    payload(NFT_PAYLOAD_TRANSPORT_HEADER, 2, 2);
    return cmp_value(op, htons(port));
  }
  RuleBuilder& ct_bits(uint32_t key, uint32_t bits) {
    nftnl_expr* e = expr("ct");
    nftnl_expr_set_u32(e, NFTNL_EXPR_CT_KEY, key);
    nftnl_expr_set_u32(e, NFTNL_EXPR_CT_DREG, NFT_REG_1);
    add(e);
    uint32_t zero = 0;
    bitwise(&bits, &zero, 4);
    return cmp_value(NFT_CMP_NEQ, zero);
  }
  RuleBuilder& verdict(int code, const char* chain = nullptr) {
    nftnl_expr* e = expr("immediate");
    nftnl_expr_set_u32(e, NFTNL_EXPR_IMM_DREG, NFT_REG_VERDICT);
    nftnl_expr_set_u32(e, NFTNL_EXPR_IMM_VERDICT, static_cast<uint32_t>(code));
    if (chain) nftnl_expr_set_str(e, NFTNL_EXPR_IMM_CHAIN, chain);
    return add(e);
  }
  RuleBuilder& redirect(uint16_t port) {
    nftnl_expr* e = expr("immediate");
    nftnl_expr_set_u32(e, NFTNL_EXPR_IMM_DREG, NFT_REG_1);
    uint16_t value = htons(port);
    nftnl_expr_set(e, NFTNL_EXPR_IMM_DATA, &value, sizeof value);
    add(e);
    e = expr("redir");
    nftnl_expr_set_u32(e, NFTNL_EXPR_REDIR_REG_PROTO_MIN, NFT_REG_1);
    return add(e);
  }
  RuleBuilder& reject(uint32_t type, uint8_t code) {
    nftnl_expr* e = expr("reject");
    nftnl_expr_set_u32(e, NFTNL_EXPR_REJECT_TYPE, type);
    nftnl_expr_set_u8(e, NFTNL_EXPR_REJECT_CODE, code);
    return add(e);
  }
  RuleBuilder& masquerade() { return add(expr("masq")); }
  nftnl_rule* get() const { return rule_.get(); }

 private:
  static nftnl_expr* expr(const char* name) { return nftnl_expr_alloc(name); }
  RuleBuilder& add(nftnl_expr* e) {
    nftnl_rule_add_expr(rule_.get(), e);  // the rule owns it from here
    return *this;
  }
  RulePtr rule_;
};

constexpr uint32_t set_id_admitted = 1;
constexpr uint32_t set_id_filtered = 2;
constexpr uint32_t ipv4_daddr = 16;
constexpr uint32_t ipv4_saddr = 12;

struct Subnet {
  uint32_t network = 0;  // host order
  uint32_t mask = 0;
};

// "10.200.0.0/255.255.255.0", as the interface gives it, or "10.200.0.0/24".
bool parse_subnet(const std::string& text, Subnet* out) {
  size_t slash = text.find('/');
  if (slash == std::string::npos) return false;
  in_addr address{}, mask{};
  if (inet_pton(AF_INET, text.substr(0, slash).c_str(), &address) != 1) return false;
  std::string tail = text.substr(slash + 1);
  uint32_t host_mask = 0;
  if (inet_pton(AF_INET, tail.c_str(), &mask) == 1) {
    host_mask = ntohl(mask.s_addr);
  } else {
    char* end = nullptr;
    long bits = std::strtol(tail.c_str(), &end, 10);
    if (tail.empty() || *end != '\0' || bits < 0 || bits > 32) return false;
    host_mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  }
  *out = Subnet{ntohl(address.s_addr) & host_mask, host_mask};
  return true;
}

std::optional<uint16_t> port_number(const std::string& text) {
  char* end = nullptr;
  long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || value < 1 || value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

// The layout's rules, in the order of the iptables layout's: see qeld(8), NFTABLES TABLE.
std::vector<RuleBuilder> layout_rules(const LayoutSpec& spec, bool ipv6) {
  const uint32_t mask = spec.mark_mask, admitted = admitted_bit(mask);
  const std::string& lan = spec.internal_if;
  const std::string& wan = spec.external_if;
  Subnet lan_net;
  const Subnet* subnet = spec.subnet && parse_subnet(*spec.subnet, &lan_net) ? &lan_net : nullptr;
  std::optional<uint16_t> filter_port =
      spec.filter_port ? port_number(*spec.filter_port) : std::nullopt;
  std::vector<RuleBuilder> rules;
  auto rule = [&](const char* chain) -> RuleBuilder& { return rules.emplace_back(chain); };

  // What leaves the LAN for elsewhere is marked refused, then the sets' devices admitted; only
  // the daemon's two bits of the mark change.
  if (subnet)
    rule(chain_mark)
        .ifname(NFT_META_IIFNAME, NFT_CMP_EQ, lan)
        .ipv4_in(ipv4_daddr, NFT_CMP_NEQ, subnet->network, subnet->mask)
        .set_mark(mask, mark_bits(MARK_INSPECT, mask));
  rule(chain_mark)
      .ifname(NFT_META_IIFNAME, NFT_CMP_EQ, lan)
      .ether_saddr_in(set_admitted, set_id_admitted)
      .set_mark(mask, mark_bits(MARK_FULL, mask));
  rule(chain_mark)
      .ifname(NFT_META_IIFNAME, NFT_CMP_EQ, lan)
      .ether_saddr_in(set_filtered, set_id_filtered)
      .set_mark(mask, mark_bits(MARK_FILTERED, mask));

  // Web requests of what is not admitted meet the portal; a filtered device's go to its filter.
  if (subnet) {
    rule(chain_inspect)
        .ifname(NFT_META_IIFNAME, NFT_CMP_EQ, lan)
        .ipv4_in(ipv4_daddr, NFT_CMP_NEQ, subnet->network, subnet->mask)
        .mark_is(admitted, NFT_CMP_EQ, 0)
        .tcp_dport(NFT_CMP_EQ, 80)
        .redirect(static_cast<uint16_t>(spec.portal_port));
    if (filter_port)
      rule(chain_inspect)
          .ifname(NFT_META_IIFNAME, NFT_CMP_EQ, lan)
          .ipv4_in(ipv4_daddr, NFT_CMP_NEQ, subnet->network, subnet->mask)
          .mark_is(mask, NFT_CMP_EQ, mark_bits(MARK_FILTERED, mask))
          .tcp_dport(NFT_CMP_EQ, 80)
          .redirect(*filter_port);
  }

  // Replies and port forwards reach the LAN from the WAN; other unsolicited traffic does not.
  if (subnet) {
    rule(chain_forward)
        .ifname(NFT_META_IIFNAME, NFT_CMP_EQ, wan)
        .ipv4_in(ipv4_daddr, NFT_CMP_EQ, subnet->network, subnet->mask)
        .ct_bits(NFT_CT_STATE,
                 NF_CT_STATE_BIT(IP_CT_ESTABLISHED) | NF_CT_STATE_BIT(IP_CT_RELATED))
        .verdict(NF_ACCEPT);
    rule(chain_forward)
        .ifname(NFT_META_IIFNAME, NFT_CMP_EQ, wan)
        .ipv4_in(ipv4_daddr, NFT_CMP_EQ, subnet->network, subnet->mask)
        .ct_bits(NFT_CT_STATUS, IPS_DST_NAT)
        .verdict(NF_ACCEPT);
    rule(chain_forward)
        .ifname(NFT_META_IIFNAME, NFT_CMP_EQ, wan)
        .ipv4_in(ipv4_daddr, NFT_CMP_EQ, subnet->network, subnet->mask)
        .verdict(NF_DROP);
  }
  // Other interfaces (a guest network, a VPN, containers) are not the daemon's.
  rule(chain_forward).ifname(NFT_META_IIFNAME, NFT_CMP_NEQ, lan).verdict(NF_ACCEPT);
  if (ipv6) rule(chain_forward).nfproto(NFPROTO_IPV6).verdict(NFT_JUMP, chain_refuse6);
  if (subnet) {
    // Traffic within the LAN is the router's to judge; admitted devices go on with their own
    // addresses only.
    rule(chain_forward)
        .ipv4_in(ipv4_daddr, NFT_CMP_EQ, subnet->network, subnet->mask)
        .verdict(NF_ACCEPT);
    rule(chain_forward)
        .mark_is(admitted, NFT_CMP_EQ, admitted)
        .ipv4_in(ipv4_saddr, NFT_CMP_EQ, subnet->network, subnet->mask)
        .verdict(NF_ACCEPT);
    rule(chain_forward).mark_is(admitted, NFT_CMP_EQ, admitted).verdict(NF_DROP);
    // Other TCP is rejected, so that a browser gives up at once; the rest is dropped.
    rule(chain_forward)
        .nfproto(NFPROTO_IPV4)
        .tcp_dport(NFT_CMP_NEQ, 80)
        .reject(NFT_REJECT_ICMP_UNREACH, ICMP_UNREACH_PORT);
  }
  // Without the subnet everything of the LAN drops: closed, not open.
  rule(chain_forward).verdict(NF_DROP);

  if (ipv6) {
    // IPv6 only takes access away: traffic within the LAN, and what carries an admitted mark,
    // goes on to the router's rules; a reset at once sends a browser to IPv4 and the portal.
    rule(chain_refuse6).ifname(NFT_META_OIFNAME, NFT_CMP_EQ, lan).verdict(NF_ACCEPT);
    rule(chain_refuse6).mark_is(admitted, NFT_CMP_EQ, admitted).verdict(NF_ACCEPT);
    rule(chain_refuse6).nfproto(NFPROTO_IPV6).tcp().reject(NFT_REJECT_TCP_RST, 0);
    rule(chain_refuse6)
        .nfproto(NFPROTO_IPV6)
        .reject(NFT_REJECT_ICMP_UNREACH, ICMP6_DST_UNREACH_ADMIN);
  }

  if (subnet)
    rule(chain_masquerade)
        .ifname(NFT_META_OIFNAME, NFT_CMP_EQ, wan)
        .ipv4_in(ipv4_saddr, NFT_CMP_EQ, subnet->network, subnet->mask)
        .mark_is(admitted, NFT_CMP_EQ, admitted)
        .masquerade();
  return rules;
}

// The one netlink socket of the process: every change goes through it, so that each is
// acknowledged on it and the nf_tables notices name the daemon's own process.
class Netlink {
 public:
  bool open(std::string* error) {
    if (nl_) return true;
    nl_.reset(mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC));
    if (!nl_ || mnl_socket_bind(nl_.get(), 0, MNL_SOCKET_AUTOPID) < 0) {
      *error = std::string("cannot open a netfilter netlink socket: ") + std::strerror(errno);
      nl_.reset();
      return false;
    }
    portid_ = mnl_socket_get_portid(nl_.get());
    seq_ = static_cast<uint32_t>(time(nullptr));
    int size = send_buffer_bytes, one = 1;
    // Root may force the buffer; a batch goes in one send, so it must take the largest.
    if (setsockopt(mnl_socket_get_fd(nl_.get()), SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size))
      setsockopt(mnl_socket_get_fd(nl_.get()), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    if (setsockopt(mnl_socket_get_fd(nl_.get()), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size))
      setsockopt(mnl_socket_get_fd(nl_.get()), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    // Acknowledgements without a copy of the request, and with the kernel's own error text.
    mnl_socket_setsockopt(nl_.get(), NETLINK_CAP_ACK, &one, sizeof one);
    mnl_socket_setsockopt(nl_.get(), NETLINK_EXT_ACK, &one, sizeof one);
    return true;
  }

  uint32_t* seq() { return &seq_; }

  // Sends the batch and reads one answer per message: its acknowledgement or its error.
  bool send(const Batch& batch, std::string* error) {
    if (!open(error)) return false;
    drain();
    if (mnl_socket_sendto(nl_.get(), batch.data(), batch.size()) < 0) {
      *error = std::string("send: ") + std::strerror(errno);
      return false;
    }
    int answers = 0, failed = 0;
    std::string first_error;
    std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    while (answers < batch.acked()) {
      int left_ms = ack_wait_ms - elapsed_ms(start);
      pollfd p = {mnl_socket_get_fd(nl_.get()), POLLIN, 0};
      // After an error the kernel has undone the batch; what it still sends comes at once.
      if (left_ms <= 0 || poll(&p, 1, failed ? 20 : left_ms) <= 0) break;
      ssize_t n = mnl_socket_recvfrom(nl_.get(), buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        if (first_error.empty()) first_error = std::string("receive: ") + std::strerror(errno);
        ++failed;
        break;
      }
      int len = static_cast<int>(n);
      for (auto* nlh = reinterpret_cast<nlmsghdr*>(buf.data()); mnl_nlmsg_ok(nlh, len);
           nlh = mnl_nlmsg_next(nlh, &len)) {
        if (nlh->nlmsg_type != NLMSG_ERROR) continue;
        ++answers;
        const auto* e = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(nlh));
        if (e->error == 0) continue;
        ++failed;
        if (first_error.empty()) first_error = describe(nlh, e);
      }
    }
    if (failed == 0 && answers == batch.acked()) return true;
    *error = first_error.empty() ? "the kernel answered " + std::to_string(answers) + " of " +
                                       std::to_string(batch.acked()) + " messages"
                                 : first_error;
    return false;
  }

  // One dump request; `each` gets every message of the answer. ENOENT (no such table or set)
  // gives `missing`.
  bool dump(nlmsghdr* request, const std::function<void(const nlmsghdr*)>& each, bool* missing,
            std::string* error) {
    *missing = false;
    if (!open(error)) return false;
    drain();
    uint32_t seq = request->nlmsg_seq;
    if (mnl_socket_sendto(nl_.get(), request, request->nlmsg_len) < 0) {
      *error = std::string("send: ") + std::strerror(errno);
      return false;
    }
    struct Context {
      const std::function<void(const nlmsghdr*)>* each;
    } context{&each};
    auto callback = [](const nlmsghdr* nlh, void* data) -> int {
      (*static_cast<Context*>(data)->each)(nlh);
      return MNL_CB_OK;
    };
    std::vector<char> buf(dump_buffer_bytes);
    for (int n = 0; n < dump_datagrams_limit; ++n) {
      pollfd p = {mnl_socket_get_fd(nl_.get()), POLLIN, 0};
      if (poll(&p, 1, ack_wait_ms) <= 0) {
        *error = "no answer to a listing";
        return false;
      }
      ssize_t got = mnl_socket_recvfrom(nl_.get(), buf.data(), buf.size());
      if (got < 0) {
        if (errno == EINTR) continue;
        *error = std::string("receive: ") + std::strerror(errno);
        return false;
      }
      int ret = mnl_cb_run(buf.data(), static_cast<size_t>(got), seq, portid_, callback, &context);
      if (ret == MNL_CB_STOP) return true;
      if (ret < 0) {
        if (errno == ENOENT) {
          *missing = true;
          return true;
        }
        *error = std::string("listing: ") + std::strerror(errno);
        return false;
      }
    }
    *error = "a listing without an end";
    return false;
  }

 private:
  static int elapsed_ms(const timespec& start) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int>((now.tv_sec - start.tv_sec) * 1000 +
                            (now.tv_nsec - start.tv_nsec) / 1000000);
  }
  // Answers left over from a batch given up on would be read as the next one's.
  void drain() {
    std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
    for (;;) {
      pollfd p = {mnl_socket_get_fd(nl_.get()), POLLIN, 0};
      if (poll(&p, 1, 0) <= 0) return;
      if (mnl_socket_recvfrom(nl_.get(), buf.data(), buf.size()) <= 0) return;
    }
  }
  // errno text and the kernel's own message, if any.
  static std::string describe(const nlmsghdr* nlh, const nlmsgerr* e) {
    std::string text = std::strerror(-e->error);
    if (!(nlh->nlmsg_flags & NLM_F_ACK_TLVS)) return text;
    // With NETLINK_CAP_ACK the request is not copied: the attributes follow the header.
    const size_t offset = sizeof(nlmsghdr) + sizeof(nlmsgerr);
    const auto* attr =
        reinterpret_cast<const nlattr*>(reinterpret_cast<const char*>(nlh) + offset);
    int len = static_cast<int>(nlh->nlmsg_len - offset);
    for (; mnl_attr_ok(attr, len); attr = mnl_attr_next(attr))
      if (mnl_attr_get_type(attr) == NLMSGERR_ATTR_MSG)
        text += std::string(": ") + mnl_attr_get_str(attr);
    return text;
  }

  std::unique_ptr<mnl_socket, MnlClose> nl_;
  uint32_t portid_ = 0;
  uint32_t seq_ = 0;
};

// Only the loop's thread changes the firewall.
Netlink netlink;

void add_table(Batch& batch) {
  TablePtr t(nftnl_table_alloc());
  nftnl_table_set_str(t.get(), NFTNL_TABLE_NAME, nft_table_name);
  nftnl_table_nlmsg_build_payload(batch.message(NFT_MSG_NEWTABLE, NLM_F_CREATE), t.get());
  batch.commit();
}

// Deleting a table that is not there fails the batch; adding it first makes it always work.
void delete_table(Batch& batch) {
  add_table(batch);
  TablePtr t(nftnl_table_alloc());
  nftnl_table_set_str(t.get(), NFTNL_TABLE_NAME, nft_table_name);
  nftnl_table_nlmsg_build_payload(batch.message(NFT_MSG_DELTABLE, 0), t.get());
  batch.commit();
}

void add_set(Batch& batch, const char* name, uint32_t id) {
  SetPtr s(nftnl_set_alloc());
  nftnl_set_set_str(s.get(), NFTNL_SET_TABLE, nft_table_name);
  nftnl_set_set_str(s.get(), NFTNL_SET_NAME, name);
  nftnl_set_set_u32(s.get(), NFTNL_SET_ID, id);
  nftnl_set_set_u32(s.get(), NFTNL_SET_KEY_TYPE, ether_addr_type);
  nftnl_set_set_u32(s.get(), NFTNL_SET_KEY_LEN, mac_length);
  nftnl_set_set_u32(s.get(), NFTNL_SET_FLAGS, NFT_SET_TIMEOUT);
  nftnl_set_nlmsg_build_payload(batch.message(NFT_MSG_NEWSET, NLM_F_CREATE), s.get());
  batch.commit();
}

void add_chain(Batch& batch, const char* name, uint32_t hook, int priority, const char* type) {
  ChainPtr c(nftnl_chain_alloc());
  nftnl_chain_set_str(c.get(), NFTNL_CHAIN_TABLE, nft_table_name);
  nftnl_chain_set_str(c.get(), NFTNL_CHAIN_NAME, name);
  if (type) {
    nftnl_chain_set_u32(c.get(), NFTNL_CHAIN_HOOKNUM, hook);
    nftnl_chain_set_s32(c.get(), NFTNL_CHAIN_PRIO, priority);
    nftnl_chain_set_str(c.get(), NFTNL_CHAIN_TYPE, type);
    nftnl_chain_set_u32(c.get(), NFTNL_CHAIN_POLICY, NF_ACCEPT);
  }
  nftnl_chain_nlmsg_build_payload(batch.message(NFT_MSG_NEWCHAIN, NLM_F_CREATE), c.get());
  batch.commit();
}

bool parse_mac(const std::string& text, uint8_t out[mac_length]) {
  unsigned v[mac_length];
  char tail = 0;
  if (std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &v[0], &v[1], &v[2], &v[3], &v[4],
                  &v[5], &tail) != 6)
    return false;
  for (uint32_t i = 0; i < mac_length; ++i) out[i] = static_cast<uint8_t>(v[i]);
  return true;
}

std::string element_text(const NftElement& e) {
  std::string text = e.mac;
  if (e.timeout_ms) text += " timeout " + std::to_string((e.timeout_ms + 999) / 1000) + "s";
  return text;
}

// The elements of one set, as messages of at most elements_per_message each.
void add_elements(Batch& batch, uint16_t type, const std::vector<NftElement>& elements, int mark) {
  std::vector<const NftElement*> of_set;
  for (const NftElement& e : elements)
    if (e.mark == mark) of_set.push_back(&e);
  for (size_t first = 0; first < of_set.size(); first += elements_per_message) {
    SetPtr s(nftnl_set_alloc());
    nftnl_set_set_str(s.get(), NFTNL_SET_TABLE, nft_table_name);
    nftnl_set_set_str(s.get(), NFTNL_SET_NAME, nft_set_of(mark));
    size_t last = std::min(of_set.size(), first + elements_per_message);
    for (size_t i = first; i < last; ++i) {
      uint8_t key[mac_length];
      if (!parse_mac(of_set[i]->mac, key)) continue;
      nftnl_set_elem* e = nftnl_set_elem_alloc();
      nftnl_set_elem_set(e, NFTNL_SET_ELEM_KEY, key, mac_length);
      if (of_set[i]->timeout_ms)
        nftnl_set_elem_set_u64(e, NFTNL_SET_ELEM_TIMEOUT, of_set[i]->timeout_ms);
      nftnl_set_elem_add(s.get(), e);  // the set owns it from here
    }
    nftnl_set_elems_nlmsg_build_payload(
        batch.message(type, type == NFT_MSG_NEWSETELEM ? NLM_F_CREATE : 0), s.get());
    batch.commit();
  }
}

void log_elements(const char* verb, const std::vector<NftElement>& elements) {
  for (const NftElement& e : elements)
    log_message(7, "Executing nft %s element inet %s %s { %s }\n", verb, nft_table_name,
                nft_set_of(e.mark), element_text(e).c_str());
}

bool refused(const char* what, const std::string& error) {
  ++refusals;
  log_message(3, "nftables refused %s: %s\n", what, error.c_str());
  return false;
}

// What a listing's chain, set or rule says, without what changes by itself (handles, counters,
// positions, the use count).
std::string chain_line(const nftnl_chain* c) {
  char line[256];
  const char* type = nftnl_chain_is_set(c, NFTNL_CHAIN_TYPE)
                         ? nftnl_chain_get_str(c, NFTNL_CHAIN_TYPE)
                         : "-";
  std::snprintf(line, sizeof line, "chain %s type %s hook %u prio %d policy %u\n",
                nftnl_chain_get_str(c, NFTNL_CHAIN_NAME), type,
                nftnl_chain_get_u32(c, NFTNL_CHAIN_HOOKNUM),
                nftnl_chain_get_s32(c, NFTNL_CHAIN_PRIO),
                nftnl_chain_get_u32(c, NFTNL_CHAIN_POLICY));
  return line;
}

std::string set_line(const nftnl_set* s) {
  char line[256];
  std::snprintf(line, sizeof line, "set %s flags %u key %u/%u timeout %llu\n",
                nftnl_set_get_str(s, NFTNL_SET_NAME), nftnl_set_get_u32(s, NFTNL_SET_FLAGS),
                nftnl_set_get_u32(s, NFTNL_SET_KEY_TYPE), nftnl_set_get_u32(s, NFTNL_SET_KEY_LEN),
                static_cast<unsigned long long>(nftnl_set_get_u64(s, NFTNL_SET_TIMEOUT)));
  return line;
}

std::string rule_line(nftnl_rule* r) {
  nftnl_rule_unset(r, NFTNL_RULE_HANDLE);
  nftnl_rule_unset(r, NFTNL_RULE_POSITION);
  std::vector<char> text(4096);
  int n = nftnl_rule_snprintf(text.data(), text.size(), r, NFTNL_OUTPUT_DEFAULT, 0);
  if (n >= static_cast<int>(text.size())) {
    text.resize(static_cast<size_t>(n) + 1);
    nftnl_rule_snprintf(text.data(), text.size(), r, NFTNL_OUTPUT_DEFAULT, 0);
  }
  return std::string("rule ") + text.data() + "\n";
}

nlmsghdr* dump_request(std::vector<char>& buf, uint16_t type) {
  buf.assign(MNL_SOCKET_BUFFER_SIZE, 0);
  return nftnl_nlmsg_build_hdr(buf.data(), type, NFPROTO_INET, NLM_F_DUMP,
                               (*netlink.seq())++);
}

}  // namespace

const char* nft_set_of(int mark) {
  return mark == MARK_FILTERED ? set_filtered : set_admitted;
}

std::optional<std::string> nft_unusable() {
  std::string error;
  if (!netlink.open(&error)) return error;
  return std::nullopt;
}

bool nft_build_table(const LayoutSpec& spec, bool ipv6, const std::vector<NftElement>& elements) {
  Batch batch(netlink.seq());
  delete_table(batch);
  add_table(batch);
  add_set(batch, set_admitted, set_id_admitted);
  add_set(batch, set_filtered, set_id_filtered);
  add_chain(batch, chain_mark, NF_INET_PRE_ROUTING, priority_mangle, "filter");
  add_chain(batch, chain_inspect, NF_INET_PRE_ROUTING, priority_dstnat, "nat");
  add_chain(batch, chain_forward, NF_INET_FORWARD, priority_filter, "filter");
  if (ipv6) add_chain(batch, chain_refuse6, 0, 0, nullptr);
  add_chain(batch, chain_masquerade, NF_INET_POST_ROUTING, priority_srcnat, "nat");
  for (RuleBuilder& rule : layout_rules(spec, ipv6)) {
    nftnl_rule_nlmsg_build_payload(batch.message(NFT_MSG_NEWRULE, NLM_F_CREATE | NLM_F_APPEND),
                                   rule.get());
    batch.commit();
  }
  for (int mark : {MARK_FULL, MARK_FILTERED}) add_elements(batch, NFT_MSG_NEWSETELEM, elements, mark);
  batch.end();
  log_message(7, "Executing nft: table inet %s built with %zu elements\n", nft_table_name,
              elements.size());
  std::string error;
  if (!netlink.send(batch, &error)) return refused("the table", error);
  return true;
}

bool nft_remove_table() {
  Batch batch(netlink.seq());
  delete_table(batch);
  batch.end();
  log_message(7, "Executing nft delete table inet %s\n", nft_table_name);
  std::string error;
  if (!netlink.send(batch, &error)) return refused("the deletion of the table", error);
  return true;
}

bool nft_change_elements(const std::vector<NftElement>& remove, const std::vector<NftElement>& add,
                         std::string* error) {
  if (remove.empty() && add.empty()) return true;
  Batch batch(netlink.seq());
  for (int mark : {MARK_FULL, MARK_FILTERED}) add_elements(batch, NFT_MSG_DELSETELEM, remove, mark);
  for (int mark : {MARK_FULL, MARK_FILTERED}) add_elements(batch, NFT_MSG_NEWSETELEM, add, mark);
  batch.end();
  log_elements("delete", remove);
  log_elements("add", add);
  if (netlink.send(batch, error)) return true;
  ++refusals;
  return false;
}

std::optional<NftTableState> nft_read_table() {
  NftTableState state;
  std::string error;
  bool missing = false;
  std::vector<char> buf;
  auto failed = [&] {
    log_message(4, "Cannot list table inet %s: %s\n", nft_table_name, error.c_str());
    return std::nullopt;
  };

  // The table itself: absent is a finding, not a failure.
  {
    nlmsghdr* request = dump_request(buf, NFT_MSG_GETTABLE);
    bool found = false;
    auto each = [&](const nlmsghdr* nlh) {
      TablePtr t(nftnl_table_alloc());
      if (nftnl_table_nlmsg_parse(nlh, t.get()) < 0) return;
      if (nftnl_table_get_u32(t.get(), NFTNL_TABLE_FAMILY) == NFPROTO_INET &&
          std::strcmp(nftnl_table_get_str(t.get(), NFTNL_TABLE_NAME), nft_table_name) == 0)
        found = true;
    };
    if (!netlink.dump(request, each, &missing, &error)) return failed();
    if (!found) return state;
  }
  state.present = true;

  std::vector<std::string> chains, sets;
  {
    nlmsghdr* request = dump_request(buf, NFT_MSG_GETCHAIN);
    auto each = [&](const nlmsghdr* nlh) {
      ChainPtr c(nftnl_chain_alloc());
      if (nftnl_chain_nlmsg_parse(nlh, c.get()) < 0) return;
      if (std::strcmp(nftnl_chain_get_str(c.get(), NFTNL_CHAIN_TABLE), nft_table_name) != 0 ||
          nftnl_chain_get_u32(c.get(), NFTNL_CHAIN_FAMILY) != NFPROTO_INET)
        return;
      chains.push_back(chain_line(c.get()));
    };
    if (!netlink.dump(request, each, &missing, &error)) return failed();
  }
  {
    nlmsghdr* request = dump_request(buf, NFT_MSG_GETSET);
    SetPtr filter(nftnl_set_alloc());
    nftnl_set_set_str(filter.get(), NFTNL_SET_TABLE, nft_table_name);
    nftnl_set_nlmsg_build_payload(request, filter.get());
    auto each = [&](const nlmsghdr* nlh) {
      SetPtr s(nftnl_set_alloc());
      if (nftnl_set_nlmsg_parse(nlh, s.get()) < 0) return;
      sets.push_back(set_line(s.get()));
    };
    if (!netlink.dump(request, each, &missing, &error)) return failed();
    if (missing) return NftTableState{};  // gone between the listings
  }
  std::sort(chains.begin(), chains.end());
  std::sort(sets.begin(), sets.end());
  for (const std::string& line : chains) state.outline += line;
  for (const std::string& line : sets) state.outline += line;
  {
    nlmsghdr* request = dump_request(buf, NFT_MSG_GETRULE);
    RulePtr filter(nftnl_rule_alloc());
    nftnl_rule_set_str(filter.get(), NFTNL_RULE_TABLE, nft_table_name);
    nftnl_rule_nlmsg_build_payload(request, filter.get());
    auto each = [&](const nlmsghdr* nlh) {
      RulePtr r(nftnl_rule_alloc());
      if (nftnl_rule_nlmsg_parse(nlh, r.get()) < 0) return;
      state.outline += rule_line(r.get());
    };
    if (!netlink.dump(request, each, &missing, &error)) return failed();
    if (missing) return NftTableState{};
  }
  for (int mark : {MARK_FULL, MARK_FILTERED}) {
    nlmsghdr* request = dump_request(buf, NFT_MSG_GETSETELEM);
    SetPtr filter(nftnl_set_alloc());
    nftnl_set_set_str(filter.get(), NFTNL_SET_TABLE, nft_table_name);
    nftnl_set_set_str(filter.get(), NFTNL_SET_NAME, nft_set_of(mark));
    nftnl_set_elems_nlmsg_build_payload(request, filter.get());
    auto each = [&](const nlmsghdr* nlh) {
      SetPtr s(nftnl_set_alloc());
      if (nftnl_set_elems_nlmsg_parse(nlh, s.get()) < 0) return;
      struct Out {
        std::vector<NftElement>* elements;
        int mark;
      } out{&state.elements, mark};
      nftnl_set_elem_foreach(
          s.get(),
          [](nftnl_set_elem* e, void* data) -> int {
            auto* o = static_cast<Out*>(data);
            uint32_t len = 0;
            const auto* key =
                static_cast<const uint8_t*>(nftnl_set_elem_get(e, NFTNL_SET_ELEM_KEY, &len));
            if (!key || len < mac_length) return 0;
            char text[18];
            std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", key[0], key[1],
                          key[2], key[3], key[4], key[5]);
            bool timed = nftnl_set_elem_is_set(e, NFTNL_SET_ELEM_TIMEOUT) &&
                         nftnl_set_elem_get_u64(e, NFTNL_SET_ELEM_TIMEOUT) != 0;
            uint64_t left = 0;
            if (timed && nftnl_set_elem_is_set(e, NFTNL_SET_ELEM_EXPIRATION))
              left = nftnl_set_elem_get_u64(e, NFTNL_SET_ELEM_EXPIRATION);
            o->elements->push_back({text, o->mark, timed ? std::max<uint64_t>(left, 1) : 0});
            return 0;
          },
          &out);
    };
    if (!netlink.dump(request, each, &missing, &error)) return failed();
    if (missing) state.outline += std::string("set ") + nft_set_of(mark) + " missing\n";
  }
  return state;
}

unsigned long nft_refusals() {
  return refusals;
}
