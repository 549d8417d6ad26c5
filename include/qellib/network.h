// Exported network checks and the socket-address routines of the connection
// interposers. Verdicts: 1 allow, 2 deny, 3 allow with warning. Directions:
// 0 inbound, 1 outbound; any other value matches nothing.
#pragma once

#include <stdint.h>

#include "qellib/export.h"

struct sockaddr;
struct qellib_network_policy;

QEL_EXTERN_C_BEGIN

// What the checks that report by themselves need to know of the call.
struct qellib_net_audit_context {
  const char* action;    // "connect" or "accept"
  const char* resource;  // "name:port", "[v6]:port" or "addr:port"
  const char* process;
  char* command;  // may be null
  int control;    // firewall control code: 64 connect, 62 accept
};

// ---- checks (policy lock held, except where said) ----

// Asks the agent whether the destination is on its restricted lists and
// judges the answer against the policies that asked for them, reporting
// each match. Call it without the policy lock: the exchange (at most one
// second) runs unlocked and the lock is taken for the decision. Any failure
// of the exchange allows.
QEL_API int qellib_check_restricted_network(const char* ip, const char* dns, const char* crypto_dns,
                                            const struct qellib_net_audit_context* ctx);
// Blocked ports of the enabled runtime policies; the deciding policy becomes active.
QEL_API int qellib_check_block_port(int port, int direction);
// Block-all switches of the security profile; the profile becomes active when it decides.
QEL_API int qellib_check_allow_connection(int direction);
// Firewall rules of every network policy, deny by default; reports every verdict but allow.
QEL_API int qellib_check_network_policies(const char* ip, int port, const char* dns, int direction,
                                          const struct qellib_net_audit_context* ctx);
// One network policy's rules: 0 when none applies, else a verdict.
QEL_API int qellib_check_allow_network(const char* ip, int port, const char* dns, int direction,
                                       const struct qellib_network_policy* policy);
// 0 when ip lies in base/mask (or equals base), 1 when not.
QEL_API int qellib_check_cidr_ip_match(const char* base, const char* mask, const char* ip);
// Sends the port-scan record of an allowed outgoing connection when some
// enabled policy asks for it; always 0.
QEL_API int qellib_check_network_portscan(const char* ip, int port);

// ---- socket addresses ----

// Address text, DNS name from the name-resolution cache and port of a
// socket address of len bytes; every out argument may be null, texts are
// new (caller frees). IPv4-mapped IPv6 addresses give their IPv4 text. 0,
// or 1 for a null or too short address.
QEL_API int qellib_getadderinfo(const struct sockaddr* addr, unsigned int len, char** address, char** dns,
                                int* port);
// The same for the peer, or the local address, of a descriptor: 0, or the
// errno of getpeername / getsockname.
QEL_API int qellib_getpeerinfo(int fd, char** address, char** dns, int* port);
QEL_API int qellib_getsockname(int fd, char** address, char** dns, int* port);

QEL_EXTERN_C_END
