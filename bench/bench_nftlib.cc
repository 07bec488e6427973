// SPDX-License-Identifier: GPL-2.0-or-later
// qeld_nftlib: the two libraries a native nftables backend could drive the kernel with, side by
// side in a network namespace that scripts/bench gives it: libnftables (nft's own text commands,
// in-process, one context for the process's life) and libnftnl with libmnl (netlink messages in
// one batch, every message acknowledged by the kernel). Beside them, the processes of today: one
// `nft`, one `iptables`. It measures a build of a table like the backend's, an admission (one
// element with a timeout, at 0, 1,000 and 10,000 elements in the set), the end of one and a
// sweep of 1,000 and 10,000 in one batch, and prints "key=value" lines that scripts/bench turns
// into the report's table. Every loop is bounded in count and in time.
//
//   qeld_nftlib measure --lib text|netlink|process [--rounds N] [--sweep-rounds N]
//   qeld_nftlib owner --flags none|owner|persist [--claim 1] [--hold-ms N]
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
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <net/if.h>
#include <nftables/libnftables.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>

#include "bench.h"

namespace {

// The kernel's headers of this distribution may predate these (kernel 6.9).
#ifndef NFT_TABLE_F_PERSIST
constexpr uint32_t NFT_TABLE_F_PERSIST = 0x4;
#endif
// nft's number of the ether_addr type, so that `nft list` shows the sets' keys as MACs.
constexpr uint32_t kEtherAddrType = 9;
constexpr int kMacLen = 6;
// An admission's timeout: the rest of a half-hour block, at most.
constexpr long kAdmissionTimeoutS = 1800;
// The filling elements outlive the run's phases by far.
constexpr long kFillTimeoutS = 3600;
// Elements per NEWSETELEM/DELSETELEM message: some 10 KiB, far below a message's limit.
constexpr size_t kElementsPerMessage = 256;
// Room for a batch of 10,000 elements (about 40 bytes each) with the room to spare.
constexpr int kSendBuffer = 4 << 20;
// The kernel answers a batch before sendmsg returns; waiting longer means it never will.
constexpr int kAckWaitMs = 2000;
// Every phase stops at its count or at this, whichever comes first.
constexpr double kPhaseLimitUs = 60e6;

const char* const kTable = "qeld";
const char* const kTimedSet = "admitted_timed";
const char* const kPlainSet = "admitted";

using Mac = std::array<uint8_t, kMacLen>;

// Distinct MACs: the prefix byte tells the filling elements from the admitted ones.
Mac make_mac(uint8_t prefix, uint32_t i) {
  return {0x02,
          prefix,
          0x00,
          static_cast<uint8_t>(i >> 16),
          static_cast<uint8_t>(i >> 8),
          static_cast<uint8_t>(i)};
}

std::string mac_text(const Mac& m) {
  char text[18];
  snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
  return text;
}

std::vector<Mac> macs(uint8_t prefix, uint32_t first, uint32_t count) {
  std::vector<Mac> out;
  for (uint32_t i = 0; i < count; ++i) out.push_back(make_mac(prefix, first + i));
  return out;
}

// The table of the native layout, as text: what libnftables and `nft -f` are given. Refusal
// runs in base chains at priorities before the router's own (mangle, dstnat, filter, srcnat).
const char* const kTableText = R"(table inet qeld {
	set admitted_timed { type ether_addr; flags timeout; }
	set admitted { type ether_addr; }
	chain classify {
		type filter hook prerouting priority mangle - 10; policy accept;
		iifname "lan0" ip daddr != 10.200.0.0/16 meta mark set meta mark & 0xcfffffff | 0x10000000
		iifname "lan0" ip6 daddr != fd00:200::/64 meta mark set meta mark & 0xcfffffff | 0x10000000
		ether saddr @admitted meta mark set meta mark & 0xcfffffff | 0x20000000
		ether saddr @admitted_timed meta mark set meta mark & 0xcfffffff | 0x20000000
	}
	chain inspect {
		type nat hook prerouting priority dstnat - 10; policy accept;
		iifname "lan0" ip daddr != 10.200.0.0/16 meta mark & 0x20000000 == 0 tcp dport 80 redirect to :2480
	}
	chain refuse {
		type filter hook forward priority filter - 10; policy accept;
		iifname "wan0" ip daddr 10.200.0.0/16 ct state new drop
		iifname != "lan0" return
		ip daddr 10.200.0.0/16 return
		meta mark & 0x20000000 == 0x20000000 return
		meta l4proto tcp reject with tcp reset
		drop
	}
	chain outbound {
		type nat hook postrouting priority srcnat - 10; policy accept;
		oifname "wan0" ip saddr 10.200.0.0/16 meta mark & 0x30000000 == 0x20000000 masquerade
	}
}
)";
constexpr int kTableRules = 12;

/// One way of driving the kernel. Every call is one transaction and returns after the kernel's
/// answer to it; false with `error` set when the kernel (or the library) refused it.
struct Driver {
  virtual ~Driver() = default;
  virtual bool build() = 0;
  /// Removes the table, also when it is not there.
  virtual bool drop_table() = 0;
  /// timeout_s 0: elements without a timeout.
  virtual bool add(const char* set, const std::vector<Mac>& elements, long timeout_s) = 0;
  virtual bool remove(const char* set, const std::vector<Mac>& elements) = 0;
  std::string error;
};

// ---------------------------------------------------------------- libnftables: text commands

struct NftCtxFree {
  void operator()(nft_ctx* c) const { nft_ctx_free(c); }
};

std::string element_list(const std::vector<Mac>& elements, long timeout_s) {
  std::string text = "{ ";
  for (size_t i = 0; i < elements.size(); ++i) {
    if (i) text += ", ";
    text += mac_text(elements[i]);
    if (timeout_s) text += " timeout " + std::to_string(timeout_s) + "s";
  }
  return text + " }";
}

std::string element_command(const char* verb, const char* set, const std::vector<Mac>& elements,
                            long timeout_s) {
  return std::string(verb) + " element inet " + kTable + " " + set + " " +
         element_list(elements, timeout_s) + "\n";
}

class TextDriver : public Driver {
 public:
  TextDriver() : ctx_(nft_ctx_new(NFT_CTX_DEFAULT)) {
    // Output and errors go to buffers of the context, read (and so emptied) after each command.
    nft_ctx_buffer_output(ctx_.get());
    nft_ctx_buffer_error(ctx_.get());
  }
  bool build() override { return run(kTableText); }
  bool drop_table() override {
    // One transaction: the add makes the delete succeed when the table is not there.
    return run(std::string("add table inet ") + kTable + "\ndelete table inet " + kTable + "\n");
  }
  bool add(const char* set, const std::vector<Mac>& elements, long timeout_s) override {
    return run(element_command("add", set, elements, timeout_s));
  }
  bool remove(const char* set, const std::vector<Mac>& elements) override {
    return run(element_command("delete", set, elements, 0));
  }

 private:
  bool run(const std::string& commands) {
    const int rc = nft_run_cmd_from_buffer(ctx_.get(), commands.c_str());
    nft_ctx_get_output_buffer(ctx_.get());
    const char* text = nft_ctx_get_error_buffer(ctx_.get());
    if (rc != 0) error = text && *text ? text : "failed without a message";
    return rc == 0;
  }
  std::unique_ptr<nft_ctx, NftCtxFree> ctx_;
};

// ---------------------------------------------------------------- libnftnl + libmnl: batches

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
  // No message of ours is larger than this: kElementsPerMessage elements, or one rule.
  static constexpr size_t kMessageRoom = 64 << 10;
  char* room() {
    if (buf_.size() < used_ + kMessageRoom) buf_.resize(used_ + 2 * kMessageRoom);
    std::memset(buf_.data() + used_, 0, kMessageRoom);
    return buf_.data() + used_;
  }
  uint32_t* seq_;
  std::vector<char> buf_;
  size_t used_ = 0;
  int acked_ = 0;
};

/// Expressions of one rule, in the registers as nft itself uses them (all through register 1).
class RuleBuilder {
 public:
  RuleBuilder(const char* chain) : rule_(nftnl_rule_alloc()) {
    nftnl_rule_set_str(rule_.get(), NFTNL_RULE_TABLE, kTable);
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
  RuleBuilder& ifname(uint32_t key, uint32_t op, const char* name) {
    meta(key);
    char padded[IFNAMSIZ] = {};
    strncpy(padded, name, IFNAMSIZ - 1);
    return cmp(op, padded, IFNAMSIZ);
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
  // ip daddr (or saddr) in, or not in, a prefix: the family first, as in an inet table.
  RuleBuilder& ipv4_prefix(uint32_t offset, uint32_t op, const char* net, int bits) {
    meta(NFT_META_NFPROTO).cmp_value(NFT_CMP_EQ, static_cast<uint8_t>(NFPROTO_IPV4));
    uint8_t address[4] = {};
    inet_pton(AF_INET, net, address);
    return prefix(offset, op, address, 4, bits);
  }
  RuleBuilder& ipv6_prefix(uint32_t offset, uint32_t op, const char* net, int bits) {
    meta(NFT_META_NFPROTO).cmp_value(NFT_CMP_EQ, static_cast<uint8_t>(NFPROTO_IPV6));
    uint8_t address[16] = {};
    inet_pton(AF_INET6, net, address);
    return prefix(offset, op, address, 16, bits);
  }
  // A prefix of whole bytes loads only those, as nft does; any other is masked.
  RuleBuilder& prefix(uint32_t offset, uint32_t op, const uint8_t* address, uint32_t len,
                      int bits) {
    if (bits % 8 == 0) {
      payload(NFT_PAYLOAD_NETWORK_HEADER, offset, static_cast<uint32_t>(bits / 8));
      return cmp(op, address, static_cast<uint32_t>(bits / 8));
    }
    payload(NFT_PAYLOAD_NETWORK_HEADER, offset, len);
    uint8_t mask[16] = {}, zero[16] = {};
    for (int i = 0; i < bits; ++i) mask[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
    bitwise(mask, zero, len);
    return cmp(op, address, len);
  }
  RuleBuilder& mark_bits(uint32_t mask, uint32_t op, uint32_t value) {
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
    payload(NFT_PAYLOAD_LL_HEADER, 6, kMacLen);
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
  RuleBuilder& ct_state(uint32_t bits) {
    nftnl_expr* e = expr("ct");
    nftnl_expr_set_u32(e, NFTNL_EXPR_CT_KEY, NFT_CT_STATE);
    nftnl_expr_set_u32(e, NFTNL_EXPR_CT_DREG, NFT_REG_1);
    add(e);
    uint32_t zero = 0;
    bitwise(&bits, &zero, 4);
    return cmp_value(NFT_CMP_NEQ, zero);
  }
  RuleBuilder& verdict(int code) {
    nftnl_expr* e = expr("immediate");
    nftnl_expr_set_u32(e, NFTNL_EXPR_IMM_DREG, NFT_REG_VERDICT);
    nftnl_expr_set_u32(e, NFTNL_EXPR_IMM_VERDICT, static_cast<uint32_t>(code));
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
  RuleBuilder& reject_tcp_reset() {
    nftnl_expr* e = expr("reject");
    nftnl_expr_set_u32(e, NFTNL_EXPR_REJECT_TYPE, NFT_REJECT_TCP_RST);
    nftnl_expr_set_u8(e, NFTNL_EXPR_REJECT_CODE, 0);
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

class NetlinkDriver : public Driver {
 public:
  NetlinkDriver()
      : nl_(mnl_socket_open(NETLINK_NETFILTER)), seq_(static_cast<uint32_t>(time(nullptr))) {
    if (!nl_ || mnl_socket_bind(nl_.get(), 0, MNL_SOCKET_AUTOPID) < 0) {
      nl_.reset();
      return;
    }
    portid_ = mnl_socket_get_portid(nl_.get());
    int size = kSendBuffer, one = 1;
    // A batch goes in one send, so the socket must take the largest one (root may force it).
    setsockopt(mnl_socket_get_fd(nl_.get()), SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
    // Acknowledgements without a copy of the request, and with the kernel's own error text.
    mnl_socket_setsockopt(nl_.get(), NETLINK_CAP_ACK, &one, sizeof one);
    mnl_socket_setsockopt(nl_.get(), NETLINK_EXT_ACK, &one, sizeof one);
  }
  bool ok() const { return nl_ != nullptr; }

  /// The table alone, with these flags (the owner probe).
  bool table(uint32_t flags) {
    Batch batch(&seq_);
    add_table(batch, flags);
    batch.end();
    return send(batch);
  }
  bool build() override {
    Batch batch(&seq_);
    add_table(batch, 0);
    add_set(batch, kTimedSet, 1, NFT_SET_TIMEOUT);
    add_set(batch, kPlainSet, 2, 0);
    add_chain(batch, "classify", NF_INET_PRE_ROUTING, -150 - 10, "filter");
    add_chain(batch, "inspect", NF_INET_PRE_ROUTING, -100 - 10, "nat");
    add_chain(batch, "refuse", NF_INET_FORWARD, 0 - 10, "filter");
    add_chain(batch, "outbound", NF_INET_POST_ROUTING, 100 - 10, "nat");
    for (RuleBuilder& r : layout_rules()) add_rule(batch, r);
    batch.end();
    return send(batch);
  }
  bool drop_table() override {
    Batch batch(&seq_);
    add_table(batch, 0);
    TablePtr t(nftnl_table_alloc());
    nftnl_table_set_str(t.get(), NFTNL_TABLE_NAME, kTable);
    nftnl_table_nlmsg_build_payload(batch.message(NFT_MSG_DELTABLE, 0), t.get());
    batch.commit();
    batch.end();
    return send(batch);
  }
  bool add(const char* set, const std::vector<Mac>& elements, long timeout_s) override {
    return elements_batch(NFT_MSG_NEWSETELEM, NLM_F_CREATE, set, elements, timeout_s);
  }
  bool remove(const char* set, const std::vector<Mac>& elements) override {
    return elements_batch(NFT_MSG_DELSETELEM, 0, set, elements, 0);
  }

 private:
  void add_table(Batch& batch, uint32_t flags) {
    TablePtr t(nftnl_table_alloc());
    nftnl_table_set_str(t.get(), NFTNL_TABLE_NAME, kTable);
    if (flags) nftnl_table_set_u32(t.get(), NFTNL_TABLE_FLAGS, flags);
    nftnl_table_nlmsg_build_payload(batch.message(NFT_MSG_NEWTABLE, NLM_F_CREATE), t.get());
    batch.commit();
  }
  void add_set(Batch& batch, const char* name, uint32_t id, uint32_t flags) {
    SetPtr s(nftnl_set_alloc());
    nftnl_set_set_str(s.get(), NFTNL_SET_TABLE, kTable);
    nftnl_set_set_str(s.get(), NFTNL_SET_NAME, name);
    nftnl_set_set_u32(s.get(), NFTNL_SET_ID, id);
    nftnl_set_set_u32(s.get(), NFTNL_SET_KEY_TYPE, kEtherAddrType);
    nftnl_set_set_u32(s.get(), NFTNL_SET_KEY_LEN, kMacLen);
    nftnl_set_set_u32(s.get(), NFTNL_SET_FLAGS, flags);
    nftnl_set_nlmsg_build_payload(batch.message(NFT_MSG_NEWSET, NLM_F_CREATE), s.get());
    batch.commit();
  }
  void add_chain(Batch& batch, const char* name, uint32_t hook, int priority, const char* type) {
    ChainPtr c(nftnl_chain_alloc());
    nftnl_chain_set_str(c.get(), NFTNL_CHAIN_TABLE, kTable);
    nftnl_chain_set_str(c.get(), NFTNL_CHAIN_NAME, name);
    nftnl_chain_set_u32(c.get(), NFTNL_CHAIN_HOOKNUM, hook);
    nftnl_chain_set_s32(c.get(), NFTNL_CHAIN_PRIO, priority);
    nftnl_chain_set_str(c.get(), NFTNL_CHAIN_TYPE, type);
    nftnl_chain_set_u32(c.get(), NFTNL_CHAIN_POLICY, NF_ACCEPT);
    nftnl_chain_nlmsg_build_payload(batch.message(NFT_MSG_NEWCHAIN, NLM_F_CREATE), c.get());
    batch.commit();
  }
  void add_rule(Batch& batch, RuleBuilder& rule) {
    nftnl_rule_nlmsg_build_payload(batch.message(NFT_MSG_NEWRULE, NLM_F_CREATE | NLM_F_APPEND),
                                   rule.get());
    batch.commit();
  }
  // The rules of kTableText, expression by expression.
  static std::vector<RuleBuilder> layout_rules() {
    constexpr uint32_t mask = 0x30000000, refused = 0x10000000, admitted = 0x20000000;
    constexpr uint32_t daddr4 = 16, saddr4 = 12, daddr6 = 24;
    std::vector<RuleBuilder> rules;
    auto rule = [&](const char* chain) -> RuleBuilder& { return rules.emplace_back(chain); };
    rule("classify")
        .ifname(NFT_META_IIFNAME, NFT_CMP_EQ, "lan0")
        .ipv4_prefix(daddr4, NFT_CMP_NEQ, "10.200.0.0", 16)
        .set_mark(mask, refused);
    rule("classify")
        .ifname(NFT_META_IIFNAME, NFT_CMP_EQ, "lan0")
        .ipv6_prefix(daddr6, NFT_CMP_NEQ, "fd00:200::", 64)
        .set_mark(mask, refused);
    rule("classify").ether_saddr_in(kPlainSet, 2).set_mark(mask, admitted);
    rule("classify").ether_saddr_in(kTimedSet, 1).set_mark(mask, admitted);
    rule("inspect")
        .ifname(NFT_META_IIFNAME, NFT_CMP_EQ, "lan0")
        .ipv4_prefix(daddr4, NFT_CMP_NEQ, "10.200.0.0", 16)
        .mark_bits(admitted, NFT_CMP_EQ, 0)
        .tcp_dport(NFT_CMP_EQ, 80)
        .redirect(2480);
    rule("refuse")
        .ifname(NFT_META_IIFNAME, NFT_CMP_EQ, "wan0")
        .ipv4_prefix(daddr4, NFT_CMP_EQ, "10.200.0.0", 16)
        .ct_state(NF_CT_STATE_BIT(IP_CT_NEW))
        .verdict(NF_DROP);
    rule("refuse").ifname(NFT_META_IIFNAME, NFT_CMP_NEQ, "lan0").verdict(NFT_RETURN);
    rule("refuse").ipv4_prefix(daddr4, NFT_CMP_EQ, "10.200.0.0", 16).verdict(NFT_RETURN);
    rule("refuse").mark_bits(admitted, NFT_CMP_EQ, admitted).verdict(NFT_RETURN);
    rule("refuse").tcp().reject_tcp_reset();
    rule("refuse").verdict(NF_DROP);
    rule("outbound")
        .ifname(NFT_META_OIFNAME, NFT_CMP_EQ, "wan0")
        .ipv4_prefix(saddr4, NFT_CMP_EQ, "10.200.0.0", 16)
        .mark_bits(mask, NFT_CMP_EQ, admitted)
        .masquerade();
    return rules;
  }
  bool elements_batch(uint16_t type, uint16_t flags, const char* set,
                      const std::vector<Mac>& elements, long timeout_s) {
    Batch batch(&seq_);
    for (size_t first = 0; first < elements.size(); first += kElementsPerMessage) {
      SetPtr s(nftnl_set_alloc());
      nftnl_set_set_str(s.get(), NFTNL_SET_TABLE, kTable);
      nftnl_set_set_str(s.get(), NFTNL_SET_NAME, set);
      const size_t last = std::min(elements.size(), first + kElementsPerMessage);
      for (size_t i = first; i < last; ++i) {
        nftnl_set_elem* e = nftnl_set_elem_alloc();
        nftnl_set_elem_set(e, NFTNL_SET_ELEM_KEY, elements[i].data(), kMacLen);
        if (timeout_s)
          nftnl_set_elem_set_u64(e, NFTNL_SET_ELEM_TIMEOUT,
                                 static_cast<uint64_t>(timeout_s) * 1000);
        nftnl_set_elem_add(s.get(), e);  // the set owns it from here
      }
      nftnl_set_elems_nlmsg_build_payload(batch.message(type, flags), s.get());
      batch.commit();
    }
    batch.end();
    return send(batch);
  }
  // Sends the batch and reads one answer per message: its acknowledgement or its error.
  bool send(const Batch& batch) {
    if (!nl_) {
      error = "no netlink socket";
      return false;
    }
    if (mnl_socket_sendto(nl_.get(), batch.data(), batch.size()) < 0) {
      error = std::string("send: ") + strerror(errno);
      return false;
    }
    int answers = 0, failed = 0;
    std::string first_error;
    char buf[MNL_SOCKET_BUFFER_SIZE];
    BenchClock::time_point start = BenchClock::now();
    while (answers < batch.acked()) {
      const int left_ms = kAckWaitMs - static_cast<int>(micros_since(start) / 1000);
      pollfd p = {mnl_socket_get_fd(nl_.get()), POLLIN, 0};
      // After an error the kernel has undone the batch; what it still sends comes at once.
      if (left_ms <= 0 || poll(&p, 1, failed ? 20 : left_ms) <= 0) break;
      ssize_t n = mnl_socket_recvfrom(nl_.get(), buf, sizeof buf);
      if (n < 0) {
        if (first_error.empty()) first_error = std::string("receive: ") + strerror(errno);
        ++failed;
        break;
      }
      int len = static_cast<int>(n);
      for (auto* nlh = reinterpret_cast<nlmsghdr*>(buf); mnl_nlmsg_ok(nlh, len);
           nlh = mnl_nlmsg_next(nlh, &len)) {
        if (nlh->nlmsg_type != NLMSG_ERROR || nlh->nlmsg_pid != portid_) continue;
        ++answers;
        const auto* e = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(nlh));
        if (e->error == 0) continue;
        ++failed;
        if (first_error.empty()) first_error = describe(nlh, e);
      }
    }
    if (failed == 0 && answers == batch.acked()) return true;
    error = first_error.empty() ? "the kernel answered " + std::to_string(answers) + " of " +
                                      std::to_string(batch.acked()) + " messages"
                                : first_error;
    return false;
  }
  // errno text, the failing message's sequence number and the kernel's own message, if any.
  static std::string describe(const nlmsghdr* nlh, const nlmsgerr* e) {
    std::string text = strerror(-e->error);
    text += " (message " + std::to_string(e->msg.nlmsg_seq) + ")";
    if (!(nlh->nlmsg_flags & NLM_F_ACK_TLVS)) return text;
    // With NETLINK_CAP_ACK the request is not copied: the attributes follow the header.
    const size_t offset = sizeof(nlmsghdr) + sizeof(nlmsgerr);
    const auto* attr = reinterpret_cast<const nlattr*>(reinterpret_cast<const char*>(nlh) + offset);
    int len = static_cast<int>(nlh->nlmsg_len - offset);
    for (; mnl_attr_ok(attr, len); attr = mnl_attr_next(attr)) {
      if (mnl_attr_get_type(attr) == NLMSGERR_ATTR_MSG)
        text += std::string(": ") + mnl_attr_get_str(attr);
      if (mnl_attr_get_type(attr) == NLMSGERR_ATTR_OFFS)
        text += ", attribute at byte " + std::to_string(mnl_attr_get_u32(attr));
    }
    return text;
  }

  std::unique_ptr<mnl_socket, MnlClose> nl_;
  uint32_t portid_ = 0;
  uint32_t seq_;
};

// ---------------------------------------------------------------- measuring

long rss_kib() {
  return status_kib(getpid(), "VmRSS");
}

struct Phase {
  std::vector<double> samples;
  long failures = 0;
  std::string first_error;
};

// Runs `round` up to `rounds` times or until the phase's time is up; each round returns the
// time it measured, or -1 when its operation failed.
Phase run_phase(long rounds, const std::function<double(long)>& round,
                const std::function<std::string()>& error) {
  Phase phase;
  BenchClock::time_point start = BenchClock::now();
  for (long r = 0; r < rounds && micros_since(start) < kPhaseLimitUs; ++r) {
    double us = round(r);
    if (us >= 0) {
      phase.samples.push_back(us);
    } else if (phase.failures++ == 0) {
      phase.first_error = error();
    }
  }
  return phase;
}

// One line for scripts/bench: what, at which size, and its median and p90 in microseconds.
void report(const std::string& op, long size, const Phase& phase) {
  Summary s = summarize(phase.samples);
  printf("op=%s size=%ld median_us=%.1f p90_us=%.1f n=%zu failed=%ld", op.c_str(), size, s.median,
         s.p90, s.count, phase.failures);
  if (!phase.first_error.empty()) {
    std::string e = phase.first_error;
    for (char& c : e)
      if (c == '\n' || c == ' ') c = '_';
    printf(" error=%s", e.c_str());
  }
  printf("\n");
  fflush(stdout);
}

double timed(const std::function<bool()>& work) {
  BenchClock::time_point start = BenchClock::now();
  bool ok = work();
  double us = micros_since(start);
  return ok ? us : -1;
}

constexpr uint8_t kFillPrefix = 0xc0;
constexpr uint8_t kAdmitPrefix = 0xc1;
const long kSizes[] = {0, 1000, 10000};
const long kSweeps[] = {1000, 10000};

// The filling elements [have, want) of the timed set, in batches of a thousand (untimed).
bool fill(Driver& d, long have, long want) {
  for (long first = have; first < want; first += 1000) {
    const long count = std::min(1000L, want - first);
    if (!d.add(kTimedSet,
               macs(kFillPrefix, static_cast<uint32_t>(first), static_cast<uint32_t>(count)),
               kFillTimeoutS))
      return false;
  }
  return true;
}

int measure_library(Driver& d, const std::string& lib, long rounds, long sweep_rounds) {
  printf("lib=%s rss_start_kib=%ld\n", lib.c_str(), rss_kib());
  auto last_error = [&] { return d.error; };
  d.drop_table();
  report("build", 0,
         run_phase(
             rounds,
             [&](long) {
               if (!d.drop_table()) return -1.0;
               return timed([&] { return d.build(); });
             },
             last_error));

  // The table stands; the timed set grows between the sizes and keeps its fill.
  long have = 0;
  for (long size : kSizes) {
    if (!fill(d, have, size)) {
      printf("fill_failed=%ld error_text=%s\n", size, d.error.c_str());
      return 1;
    }
    have = size;
    std::vector<double> ends;
    Phase end_phase;
    Phase admit = run_phase(
        rounds,
        [&](long r) {
          std::vector<Mac> one = {make_mac(kAdmitPrefix, static_cast<uint32_t>(r))};
          double us = timed([&] { return d.add(kTimedSet, one, kAdmissionTimeoutS); });
          // Its end, timed as well: the set keeps its size from round to round.
          double end_us = timed([&] { return d.remove(kTimedSet, one); });
          if (end_us >= 0)
            end_phase.samples.push_back(end_us);
          else if (end_phase.failures++ == 0)
            end_phase.first_error = d.error;
          return us;
        },
        last_error);
    report("admit", size, admit);
    report("end", size, end_phase);
  }
  printf("lib=%s rss_10000_kib=%ld\n", lib.c_str(), rss_kib());

  for (long size : kSweeps) {
    report("sweep", size,
           run_phase(
               sweep_rounds,
               [&](long) {
                 if (!d.drop_table() || !d.build() || !fill(d, 0, size)) return -1.0;
                 std::vector<Mac> all = macs(kFillPrefix, 0, static_cast<uint32_t>(size));
                 return timed([&] { return d.remove(kTimedSet, all); });
               },
               last_error));
  }

  // A refusal that only the kernel can give: the element is not there.
  d.error.clear();
  const bool refused = !d.remove(kTimedSet, {make_mac(0xee, 1)});
  std::string e = d.error;
  for (char& c : e)
    if (c == '\n') c = ' ';
  printf("lib=%s refused_missing=%d error_text=%s\n", lib.c_str(), refused ? 1 : 0, e.c_str());
  d.drop_table();
  return 0;
}

// ---------------------------------------------------------------- the processes of today

std::string write_file(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
  return path;
}

double process_us(const std::string& words) {
  RunCost c = run_measured(words);
  return c.status == 0 ? c.wall : -1;
}

std::string mark_rule(const char* op, const Mac& m) {
  return std::string("iptables -t mangle ") + op + " QEL_BENCH -m mac --mac-source " + mac_text(m) +
         " -j MARK --set-mark 0x20000000/0x30000000";
}

std::string restore_text(const char* op, uint8_t prefix, long first, long count) {
  std::string text = "*mangle\n";
  for (long i = 0; i < count; ++i)
    text += mark_rule(op, make_mac(prefix, static_cast<uint32_t>(first + i))).substr(19) + "\n";
  return text + "COMMIT\n";
}

int measure_processes(const std::string& dir, long rounds, long sweep_rounds) {
  auto none = [] { return std::string("a command failed"); };
  const std::string table_file = write_file(dir + "/table.nft", kTableText);
  const std::string drop = std::string("nft delete table inet ") + kTable;
  run_measured(drop);
  report("nft_build", 0,
         run_phase(
             rounds,
             [&](long) {
               run_measured(drop);
               return process_us("nft -f " + table_file);
             },
             none));

  long have = 0;
  for (long size : kSizes) {
    for (long first = have; first < size; first += 1000) {
      const long count = std::min(1000L, size - first);
      const std::string f = write_file(
          dir + "/fill.nft", element_command("add", kTimedSet,
                                             macs(kFillPrefix, static_cast<uint32_t>(first),
                                                  static_cast<uint32_t>(count)),
                                             kFillTimeoutS));
      if (run_measured("nft -f " + f).status != 0) return 1;
    }
    have = size;
    Phase end_phase;
    report("nft_admit", size,
           run_phase(
               rounds,
               [&](long r) {
                 std::vector<Mac> one = {make_mac(kAdmitPrefix, static_cast<uint32_t>(r))};
                 double us = process_us("nft " +
                                        element_command("add", kTimedSet, one, kAdmissionTimeoutS));
                 double end_us = process_us("nft " + element_command("delete", kTimedSet, one, 0));
                 if (end_us >= 0)
                   end_phase.samples.push_back(end_us);
                 else
                   ++end_phase.failures;
                 return us;
               },
               none));
    report("nft_end", size, end_phase);
  }
  for (long size : kSweeps) {
    const std::vector<Mac> all = macs(kFillPrefix, 0, static_cast<uint32_t>(size));
    const std::string add =
        write_file(dir + "/sweep-fill.nft", element_command("add", kTimedSet, all, kFillTimeoutS));
    const std::string del =
        write_file(dir + "/sweep.nft", element_command("delete", kTimedSet, all, 0));
    report("nft_sweep", size,
           run_phase(
               sweep_rounds,
               [&](long) {
                 run_measured(drop);
                 if (process_us("nft -f " + table_file) < 0 || process_us("nft -f " + add) < 0)
                   return -1.0;
                 return process_us("nft -f " + del);
               },
               none));
  }
  run_measured(drop);

  // iptables, as the daemon's runner uses it: a chain of MAC rules of that size beforehand.
  run_measured("iptables -t mangle -N QEL_BENCH");
  have = 0;
  for (long size : kSizes) {
    if (size > have) {
      const std::string f =
          write_file(dir + "/fill.rules", restore_text("-A", kFillPrefix, have, size - have));
      if (run_measured("iptables-restore --noflush " + f).status != 0) return 1;
    }
    have = size;
    Phase end_phase;
    report("iptables_admit", size,
           run_phase(
               rounds,
               [&](long r) {
                 const Mac m = make_mac(kAdmitPrefix, static_cast<uint32_t>(r));
                 double us = process_us(mark_rule("-A", m));
                 double end_us = process_us(mark_rule("-D", m));
                 if (end_us >= 0)
                   end_phase.samples.push_back(end_us);
                 else
                   ++end_phase.failures;
                 return us;
               },
               none));
    report("iptables_end", size, end_phase);
  }
  // Today's sweep: one restore of the deletions (the single -D above, times the count, is the
  // other way).
  for (long size : kSweeps) {
    const std::string add =
        write_file(dir + "/sweep-fill.rules", restore_text("-A", kFillPrefix, 0, size));
    const std::string del =
        write_file(dir + "/sweep.rules", restore_text("-D", kFillPrefix, 0, size));
    report("iptables_sweep", size,
           run_phase(
               sweep_rounds,
               [&](long) {
                 run_measured("iptables -t mangle -F QEL_BENCH");
                 if (process_us("iptables-restore --noflush " + add) < 0) return -1.0;
                 return process_us("iptables-restore --noflush " + del);
               },
               none));
  }
  run_measured("iptables -t mangle -F QEL_BENCH");
  run_measured("iptables -t mangle -X QEL_BENCH");
  return 0;
}

int measure(const Options& options) {
  const std::string lib = options.text("lib", "text");
  const long rounds = options.number("rounds", 200);
  const long sweep_rounds = options.number("sweep-rounds", 10);
  if (lib == "process") return measure_processes(options.text("dir", "/tmp"), rounds, sweep_rounds);
  if (lib == "text") {
    TextDriver d;
    return measure_library(d, lib, rounds, sweep_rounds);
  }
  if (lib == "netlink") {
    NetlinkDriver d;
    if (!d.ok()) {
      fprintf(stderr, "no netlink socket: %s\n", strerror(errno));
      return 1;
    }
    return measure_library(d, lib, rounds, sweep_rounds);
  }
  fprintf(stderr, "unknown --lib %s\n", lib.c_str());
  return 2;
}

// The table with the owner flags asked for, a timed set and one element in it, made through one
// socket that stays open until standard input closes (or --hold-ms passes), then the process
// ends. --claim 1 sends only the table with its flags: a takeover of one that stayed.
int owner_probe(const Options& options) {
  const std::string which = options.text("flags", "none");
  uint32_t flags = 0;
  if (which == "owner") flags = NFT_TABLE_F_OWNER;
  if (which == "persist") flags = NFT_TABLE_F_OWNER | NFT_TABLE_F_PERSIST;
  NetlinkDriver d;
  bool ok = d.ok();
  if (ok && options.number("claim", 0)) {
    ok = d.table(flags);
  } else if (ok) {
    ok = d.table(flags) && d.build() && d.add(kTimedSet, {make_mac(0xaa, 1)}, 60);
  }
  printf("%s flags=%s%s%s\n", ok ? "ready" : "failed", which.c_str(),
         ok ? "" : " error=", ok ? "" : d.error.c_str());
  fflush(stdout);
  const long hold_ms = options.number("hold-ms", 10000);
  pollfd p = {STDIN_FILENO, POLLIN, 0};
  BenchClock::time_point start = BenchClock::now();
  char c;
  while (micros_since(start) < hold_ms * 1000.0) {
    const int left = static_cast<int>(hold_ms - micros_since(start) / 1000);
    if (poll(&p, 1, std::max(left, 1)) > 0 && read(STDIN_FILENO, &c, 1) <= 0) break;
  }
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && strcmp(argv[1], "measure") == 0) return measure(Options(argc - 2, argv + 2));
  if (argc >= 2 && strcmp(argv[1], "owner") == 0) return owner_probe(Options(argc - 2, argv + 2));
  fprintf(stderr,
          "usage: qeld_nftlib measure --lib text|netlink|process [--rounds N] [--sweep-rounds N]\n"
          "       qeld_nftlib owner --flags none|owner|persist [--claim 1] [--hold-ms N]\n");
  return 2;
}
