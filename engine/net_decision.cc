// The decisions of the connection interposers. An outgoing connection runs
// the restricted-destination exchange, the blocked ports, the block-all
// switch and the firewall rules; an incoming one the same without the
// exchange, and its allowed clients are remembered.
//
// The policy lock is never held across a wait: a first pass under the lock
// judges without reporting and tells what else is needed (the agent's
// answer, the command line); those are fetched without the lock, and a
// second pass under the lock decides and reports. A call that nothing
// reports about takes only the first pass.
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

#include "cache/decision_cache.h"
#include "core/internal.h"
#include "core/locks.h"
#include "engine/deps.h"
#include "engine/net_internal.h"
#include "policy/internal.h"
#include "policy/reload_due.h"
#include "qellib/audit.h"
#include "qellib/context.h"
#include "qellib/caches.h"

namespace qel {
namespace {

constexpr size_t kNameText = 256;
constexpr size_t kResourceText = kNameText + 16;

// A load pass when the policy files changed, with both decision caches
// cleared inside the same critical section: no decision made after the new
// policies are in place can be served an allow of the old ones.
void reload_if_needed() {
  // The test's first answer inline: most calls come between two checks.
  if (!reload_test_may_ask_now() || qellib_policies_reload_needed() == 0) return;
  PolicyRebuildGuard lock;
  qellib_read_cont_info_file();
  qellib_load_policies();
  qellib_path_auth_cache_clear();
  qellib_network_auth_cache_clear();
}

const char* proc_name() {
  const char* p = qellib_get_procname();
  return p != nullptr ? p : "";
}

// What the first pass learns.
struct FirstPass {
  uint32_t ctl;
  uint32_t lists;  // restricted lists to ask the agent about
  int verdict;     // without the exchange
  bool report;     // some step reports, or every connection is reported
  bool command;    // events carry the command line
};

bool audit_all_wanted(uint32_t ctl) {
  if ((ctl & CTL_AUDIT_ALL_NETWORK) == 0) return false;
  return find_enabled_policy(pstate().policies, [](qellib_policy* p) { return p->audit_all_network != 0; }) !=
         nullptr;
}

// True when fd is a stream socket, the only kind whose connections are
// judged. A socket that cannot tell its type is judged: the kernel knows
// better than we do whether the connection it makes is a stream.
bool stream_socket(int fd) {
  int type = 0;
  socklen_t tl = sizeof type;
  return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tl) != 0 || type == SOCK_STREAM || type == SOCK_SEQPACKET;
}

}  // namespace

bool ip_family(const struct sockaddr* addr, size_t len) {
  if (addr == nullptr || len < sizeof(sa_family_t)) return false;
  sa_family_t family;
  memcpy(&family, addr, sizeof family);
  return family == AF_INET || family == AF_INET6;
}

int decide_connect(int fd, const struct sockaddr* addr, size_t len) {
  char ip[kAddressText];
  uint32_t port = 0;
  bool v6 = false;
  // An address too short for its family goes to the kernel, which refuses it.
  if (!ip_address_text(addr, len, ip, sizeof ip, &port, &v6)) return kVerdictAllow;
  // The socket's type is asked only once something depends on it: a
  // datagram socket passes through unjudged and unreported, which is also
  // the outcome of an allowed connection that nothing reports, the common
  // case, so that case needs no query at all.
  const bool profile = qellib_is_profile() != 0;
  if (profile && !stream_socket(fd)) return kVerdictAllow;
  char dns[kNameText];
  bool named = dns_find_into(ip, dns, sizeof dns);
  if (profile) qellib_profile_network(named ? dns : ip, static_cast<int>(port), QELLIB_PROFILE_OUTGOING);
  reload_if_needed();

  const bool fn = qellib_is_fnwarden() != 0;
  const char* dns_or_null = named ? dns : nullptr;
  FirstPass fp{};
  char rule[sizeof(qellib_policy::name)];
  bool portscan = false;
  {
    PolicyLockGuard lock;
    fp.ctl = pstate().controls_flag;
    fp.lists = fn ? 0 : restricted_lists_wanted();
    NetJudgement j = judge_destination(ip, port, dns_or_null, kOutbound, nullptr);
    set_active_policy(nullptr);
    fp.verdict = j.verdict;
    fp.report = fp.verdict != kVerdictAllow || audit_all_wanted(fp.ctl);
    if (fp.lists == 0 && !fp.report) {
      if (fp.ctl & CTL_CHECK_PORT_SCAN) portscan = portscan_rule(rule, sizeof rule);
    } else {
      fp.command = qellib_audit_cmdline() != 0;
    }
  }
  if (!profile && (portscan || fp.lists != 0 || fp.report) && !stream_socket(fd)) return kVerdictAllow;
  if (fp.lists == 0 && !fp.report) {
    if (portscan) send_portscan(ip, port, rule);
    return kVerdictAllow;
  }

  char resource[kResourceText];
  (void)resource_text(resource, sizeof resource, ip, v6, dns_or_null, port);
  char* command = fp.command ? qellib_get_cmdline() : nullptr;
  NetAuditContext ctx{"connect", resource, proc_name(), command, QELLIB_CONTROL_FIREWALL_OUT};
  RestrictedMatches m{false, false, false};
  bool asked = fp.lists != 0 && restricted_exchange(fp.lists, ip, dns_or_null, dns_or_null, &m);
  int v = kVerdictAllow;
  {
    PolicyLockGuard lock;
    uint32_t ctl = pstate().controls_flag;
    if (asked) v = restricted_decide(m, ctx);
    if (v != kVerdictDeny) {
      NetJudgement j = judge_destination(ip, port, dns_or_null, kOutbound, &ctx);
      if (j.steps != 0) v = j.verdict;
    }
    if (v == kVerdictAllow && (ctl & CTL_AUDIT_ALL_NETWORK) && qellib_audit_all_network())
      audit_event("network", "connect", resource, nullptr, ctx.process, command, kVerdictAllow,
                  QELLIB_REASON_CONNECTION_MADE, QELLIB_CONTROL_AUDIT_ALL_NETWORK);
    portscan = v == kVerdictAllow && (ctl & CTL_CHECK_PORT_SCAN) && portscan_rule(rule, sizeof rule);
    set_active_policy(nullptr);
  }
  free(command);
  if (portscan) send_portscan(ip, port, rule);
  return v;
}

bool listener_text(int fd, char* ip, size_t size, uint32_t* port) {
  struct sockaddr_storage ss;
  socklen_t len = sizeof ss;
  memset(&ss, 0, sizeof ss);
  if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&ss), &len) != 0) return false;
  bool v6 = false;
  return ip_address_text(reinterpret_cast<const struct sockaddr*>(&ss), len, ip, size, port, &v6);
}

void accept_prepare(const char* local, uint32_t port) {
  if (qellib_is_profile()) qellib_profile_network(local, static_cast<int>(port), QELLIB_PROFILE_INCOMING);
  reload_if_needed();
}

int decide_accept(int client_fd, const char* local, uint32_t port, const struct sockaddr* peer, size_t peer_len) {
  struct sockaddr_storage ss;
  socklen_t len = sizeof ss;
  memset(&ss, 0, sizeof ss);
  char client[kAddressText];
  uint32_t client_port = 0;
  bool v6 = false;
  // The address accept already returned saves asking the kernel again; it
  // is copied first, so the caller's buffer is read once.
  bool known = peer != nullptr && peer_len > 0 && peer_len <= sizeof ss;
  if (known) {
    memcpy(&ss, peer, peer_len);
    len = static_cast<socklen_t>(peer_len);
  }
  if ((!known && getpeername(client_fd, reinterpret_cast<struct sockaddr*>(&ss), &len) != 0) ||
      !ip_address_text(reinterpret_cast<const struct sockaddr*>(&ss), len, client, sizeof client, &client_port, &v6))
    return kVerdictAllow;  // a client that cannot be described is not judged

  bool command_wanted = false;
  {
    PolicyLockGuard lock;
    uint32_t ctl = pstate().controls_flag;
    bool all = audit_all_wanted(ctl);
    uint32_t cached = 0;
    if (qellib_network_auth_cache_get(client, local, port, &cached, nullptr) == 0 && cached == kVerdictAllow) {
      qellib_debug("found client %s server %s:%u in cache\n", client, local, port);
      if (!all) return kVerdictAllow;
    } else {
      NetJudgement j = judge_destination(client, port, nullptr, kInbound, nullptr);
      set_active_policy(nullptr);
      if (j.verdict == kVerdictAllow && !all) {
        qellib_debug("adding client %s server %s:%u to cache\n", client, local, port);
        qellib_network_auth_cache_add(client, local, port, kVerdictAllow, 0);
        return kVerdictAllow;
      }
    }
    command_wanted = qellib_audit_cmdline() != 0;
  }

  char resource[kResourceText];
  (void)resource_text(resource, sizeof resource, client, false, nullptr, port);
  char* command = command_wanted ? qellib_get_cmdline() : nullptr;
  NetAuditContext ctx{"accept", resource, proc_name(), command, QELLIB_CONTROL_FIREWALL_IN};
  int v = kVerdictAllow;
  {
    PolicyLockGuard lock;
    uint32_t ctl = pstate().controls_flag;
    uint32_t cached = 0;
    bool hit = qellib_network_auth_cache_get(client, local, port, &cached, nullptr) == 0 && cached == kVerdictAllow;
    if (!hit) v = judge_destination(client, port, nullptr, kInbound, &ctx).verdict;
    if (v == kVerdictAllow && (ctl & CTL_AUDIT_ALL_NETWORK) && qellib_audit_all_network())
      audit_event("network", "accept", resource, nullptr, ctx.process, command, kVerdictAllow,
                  QELLIB_REASON_CONNECTION_MADE, QELLIB_CONTROL_AUDIT_ALL_NETWORK);
    if (v == kVerdictAllow && !hit) {
      qellib_debug("adding client %s server %s:%u to cache\n", client, local, port);
      qellib_network_auth_cache_add(client, local, port, kVerdictAllow, 0);
    }
    set_active_policy(nullptr);
  }
  free(command);
  return v;
}

}  // namespace qel
