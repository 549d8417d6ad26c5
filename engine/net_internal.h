// The network checks' judgements, shared by the connection interposers,
// qelpolicy and the tests. The pure parts take every fact as an argument;
// the walks read the loaded policies and are called with the policy lock
// held. Nothing here talks to the agent except the restricted-destination
// exchange, which is made without the policy lock.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "policy/model.h"
#include "qellib/network.h"

namespace qel {

// Directions of a connection.
inline constexpr int kInbound = 0;
inline constexpr int kOutbound = 1;

// Longest address text the checks handle (an IPv6 text with its zone).
inline constexpr size_t kAddressText = 64;

// What the checks that report by themselves need of the call.
using NetAuditContext = qellib_net_audit_context;

// The IPv4 text an address text stands for: "a.b.c.d" for an IPv4-mapped
// IPv6 text ("::ffff:a.b.c.d", any letter case), the text itself otherwise.
// Borrowed from ip.
const char* ipv4_of_mapped(const char* ip);

// True when ip lies in base/mask (prefix lengths 1 to 31, IPv4 only), or,
// without a mask or with length 0 or 32, when ip is the base text or the
// base is "0.0.0.0". Texts of IPv4-mapped IPv6 addresses count as their
// IPv4 address on both sides.
bool cidr_ip_match(const char* base, const char* mask, const char* ip);

// True when a rule's port range holds port (0-0 is any port).
bool rule_port_matches(const qellib_net_rule& rule, uint32_t port);

// The firewall judgement of one network policy: 0 when no rule of the
// direction applies, else 1 allow or 2 deny (3 when the policy is audit only
// or not enforced). *rule_index, when given, receives the deciding rule.
int network_policy_verdict(const qellib_network_policy* policy, const char* ip, uint32_t port,
                           const char* dns, int direction, int* rule_index = nullptr);

// How one destination fares against the loaded policies, without any event
// or agent exchange (policy lock held).
struct NetJudgement {
  int verdict;                                  // 1, 2 or 3
  const char* step;                             // the mechanism that decided, or "none"
  const qellib_policy* policy;                  // deciding policy (ports, block-all), or null
  const qellib_network_policy* network_policy;  // deciding firewall policy, or null
  int rule_index;                               // deciding firewall rule, or -1
  int reason;
  int control;
  int steps;  // how many steps ran; 0 leaves an earlier verdict standing
};

// The blocked-port, block-all and firewall steps for a destination, in the
// order the interposers run them; each step runs only while no earlier one
// denied, and its verdict replaces the earlier one. With audit, every
// verdict other than allow is reported as the interposers report it;
// without, nothing is sent (what qelpolicy uses to explain a destination).
// The restricted-destination step needs the agent and is not part of it.
// The active-policy context is left set; the caller clears it.
NetJudgement judge_destination(const char* ip, uint32_t port, const char* dns, int direction,
                               const NetAuditContext* audit);

// The walks behind the exported checks (policy lock held).
int block_port_verdict(uint32_t port, int direction, qellib_policy** deciding);
int allow_connection_verdict(int direction, qellib_policy** deciding);

// Matches the agent reports for one destination.
struct RestrictedMatches {
  bool ip;
  bool dns;
  bool crypto;
};

// Which lists the loaded policies ask the agent about (CTL_* bits), read
// under the policy lock.
uint32_t restricted_lists_wanted();

// Asks the agent about a destination (no lock may be held: the exchange
// waits up to a second). False when nothing usable came back: the check
// then fails open.
bool restricted_exchange(uint32_t lists, const char* ip, const char* dns, const char* crypto_dns,
                         RestrictedMatches* out);

// The verdict of the agent's matches against the policies that asked for
// those lists, auditing each match (policy lock held).
int restricted_decide(const RestrictedMatches& m, const NetAuditContext& ctx);

// Name of the first enabled policy that wants port-scan records copied into
// buf; false when none does (policy lock held).
bool portscan_rule(char* buf, size_t size);

// Sends the port-scan record of an allowed outgoing connection under the
// general lock; no policy lock may be held.
void send_portscan(const char* ip, uint32_t port, const char* rule);

}  // namespace qel

namespace qel {

// The address text and port of a socket address of len bytes, into buf:
// dotted text for IPv4 and IPv4-mapped IPv6 addresses, the standard text
// for other IPv6 addresses. False for other families and for an address
// shorter than its family's structure (nothing is read past len).
bool ip_address_text(const struct sockaddr* addr, size_t len, char* buf, size_t size, uint32_t* port,
                     bool* ipv6);

// The resource text of an event: "name:port" when a name is known,
// "[v6]:port" for an IPv6 address, "addr:port" otherwise. False when it
// does not fit (buf then holds a cut text).
bool resource_text(char* buf, size_t size, const char* ip, bool ipv6, const char* dns, uint32_t port);

}  // namespace qel

namespace qel {

// The decisions of the connection interposers (no lock held; they take the
// policy lock themselves and never across a wait).

// True when addr (len bytes) is of an IP family; connections to any other
// family (UNIX and the rest) are not judged.
bool ip_family(const struct sockaddr* addr, size_t len);

// The verdict on an outgoing connection to addr (len bytes) on fd,
// reported. Only stream connections are judged: a datagram or raw socket
// is allowed without a report.
int decide_connect(int fd, const struct sockaddr* addr, size_t len);

// The address text and port of a listening socket; false when it is not an
// IP socket (a UNIX listener is not judged).
bool listener_text(int fd, char* ip, size_t size, uint32_t* port);

// Once per accept call: profiling and the reload.
void accept_prepare(const char* local, uint32_t port);

// The verdict on the client of a newly accepted descriptor, served from the
// network decision cache when it was allowed before. peer, when not null,
// is the client's address as accept returned it (peer_len bytes, whole);
// without it the descriptor's peer is asked for.
int decide_accept(int client_fd, const char* local, uint32_t port, const struct sockaddr* peer = nullptr,
                  size_t peer_len = 0);

}  // namespace qel
