// The checks of stream connections: restricted destinations (asked of the
// agent), blocked ports, the block-all switches of the security profile,
// the firewall rules with their default deny, and port-scan records.
#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <ctype.h>
#include <string.h>
#include <strings.h>

#include "core/internal.h"
#include "core/locks.h"
#include "engine/deps.h"
#include "engine/internal.h"
#include "engine/net_internal.h"
#include "policy/internal.h"
#include "qellib/audit.h"
#include "qellib/context.h"
#include "qellib/network.h"

namespace qel {
namespace {

// The control bits that call for asking the agent. restricted_lists_wanted masks the control flags
// with this set, and restricted_exchange sends nothing when none of these bits is given, so a new
// list must be added here as well as to the request.
constexpr uint32_t kRestrictedLists = CTL_CHECK_BLACK_IP | CTL_CHECK_BLACK_DNS | CTL_CHECK_CRYPTO_MINING;

// Largest restricted-destination request and answer.
constexpr size_t kRestrictedMessage = 4096;

const char* or_na(const char* t) { return t != nullptr ? t : "n/a"; }

// Both fields must agree: a policy in enforce mode whose enforce is not 1 still yields warnings in
// place of denials.
bool enforcing(const qellib_network_policy* np) { return np->mode == QELLIB_MODE_ENFORCE && np->enforce == 1; }

// A decimal prefix length made of digits only; -1 otherwise.
int prefix_length(const char* mask) {
  // An empty mask is malformed (-1), unlike a null one, which cidr_ip_match turns into 0 before it
  // gets here.
  if (mask == nullptr || *mask == '\0') return -1;
  int n = 0;
  for (const char* c = mask; *c != '\0'; ++c) {
    // The bound is tested before the multiplication, so n never exceeds 10009 and a long run of
    // digits cannot overflow: "99999" reaches 9999 and fails at its fifth digit.
    if (*c < '0' || *c > '9' || n > 1000) return -1;
    n = n * 10 + (*c - '0');
  }
  return n;
}

// The value is in host order, so that addresses compare as plain numbers in the range test of
// cidr_ip_match. *out is left untouched on failure, so callers must test the result first.
bool ipv4_value(const char* text, uint32_t* out) {
  struct in_addr a;
  if (text == nullptr || inet_pton(AF_INET, text, &a) != 1) return false;
  *out = ntohl(a.s_addr);
  return true;
}

}  // namespace

const char* ipv4_of_mapped(const char* ip) {
  if (ip == nullptr) return nullptr;
  // "::ffff:" and "0:0:0:0:0:ffff:" both introduce a mapped address. The
  // firewall walk asks this of every rule it tries: answer the common
  // dotted text without the comparisons below.
  if (ip[0] != ':' && ip[0] != '0') return ip;
  static constexpr const char* kPrefixes[] = {"::ffff:", "0:0:0:0:0:ffff:"};
  for (const char* prefix : kPrefixes) {
    size_t n = strlen(prefix);
    if (strncasecmp(ip, prefix, n) != 0) continue;
    const char* rest = ip + n;
    uint32_t v;
    // The tail counts when it parses as a dotted address. A hexadecimal tail such as
    // "::ffff:a00:1" falls through and the text comes back unchanged.
    if (strchr(rest, '.') != nullptr && ipv4_value(rest, &v)) return rest;
  }
  return ip;
}

// Prefixes 1 to 31 are judged as an IPv4 range; a null mask, 0 and 32 compare the address texts. A
// malformed mask or a prefix above 32 matches nothing.
bool cidr_ip_match(const char* base, const char* mask, const char* ip) {
  if (base == nullptr || ip == nullptr) return false;
  base = ipv4_of_mapped(base);
  ip = ipv4_of_mapped(ip);
  int n = mask != nullptr ? prefix_length(mask) : 0;
  if (n >= 1 && n <= 31) {
    uint32_t b, a;
    if (!ipv4_value(base, &b) || !ipv4_value(ip, &a)) return false;
    uint32_t netmask = ~0u << (32 - n);
    uint32_t network = b & netmask;
    uint32_t broadcast = network | ~netmask;
    return a >= network && a <= broadcast;
  }
  if (n != 0 && n != 32) return false;
  return strcmp(ip, base) == 0 || strcmp(base, "0.0.0.0") == 0;
}

bool rule_port_matches(const qellib_net_rule& r, uint32_t port) {
  // A rule with both ports 0 covers every port. Otherwise the range includes both ends, so a
  // single port is written with equal ends, such as 443 to 443.
  if (r.port_from == 0 && r.port_to == 0) return true;
  return r.port_from <= port && port <= r.port_to;
}

// The first rule that applies decides, so the order of the rules matters. The result 0 means that
// no rule applied and is distinct from allow: firewall_walk goes on to the next policy on 0 but
// stops on allow.
int network_policy_verdict(const qellib_network_policy* np, const char* ip, uint32_t port, const char* dns,
                           int direction, int* rule_index) {
  if (rule_index != nullptr) *rule_index = -1;
  if (np == nullptr || np->nrules <= 0 || np->rules == nullptr) {
    qellib_debug3("there are no network rules");
    return 0;
  }
  const char* ip4 = ipv4_of_mapped(ip);
  int v = 0;
  // Rules past kNetworkPolicyRules are not looked at, even when nrules is larger.
  int32_t count = np->nrules < kNetworkPolicyRules ? np->nrules : kNetworkPolicyRules;
  for (int32_t i = 0; i < count && v == 0; ++i) {
    const qellib_net_rule& r = np->rules[i];
    if (r.direction != direction || !rule_port_matches(r, port)) continue;
    bool applies = false;
    // The second comparison ignores the mask, so a rule still applies to its own address when
    // cidr_ip_match rejects the mask, for example an empty one.
    if (r.ip != nullptr && ip4 != nullptr)
      applies = cidr_ip_match(r.ip, r.mask, ip4) || strcmp(ipv4_of_mapped(r.ip), ip4) == 0;
    // The ip field of a rule may also hold a name pattern. It is tried against the resolved name
    // for outbound connections, and after the address has failed to match; UTLS_match returns 0
    // for a match.
    if (!applies && direction == kOutbound && dns != nullptr && r.ip != nullptr)
      applies = UTLS_match(dns, r.ip) == 0;
    if (!applies) continue;
    v = r.allow == 1 ? kVerdictAllow : kVerdictDeny;
    if (rule_index != nullptr) *rule_index = i;
  }
  if (v == 0) return 0;
  // The softening touches denials alone; an allowing rule gives the same verdict in either mode.
  if (v == kVerdictDeny && !enforcing(np)) v = kVerdictWarn;
  qellib_debug("%s connection IP:%s DNS:%s port:%u is %s allowed", direction == kInbound ? "inbound" : "outbound",
               or_na(ip), or_na(dns), port, v == kVerdictAllow ? "" : "not");
  return v;
}

// Walks the enabled policies until an enforcing one matches. If audit-only policies A and B match,
// the verdict is a warning and *deciding stays A; if enforcing C then matches, the verdict becomes
// a denial and *deciding becomes C.
int block_port_verdict(uint32_t port, int direction, qellib_policy** deciding) {
  if (deciding != nullptr) *deciding = nullptr;
  if (direction != kInbound && direction != kOutbound) return kVerdictAllow;
  // Port rules are compared with the characters '0' and '1', not with the direction constants that
  // the firewall rules use.
  const char dir = direction == kInbound ? '0' : '1';
  int result = kVerdictAllow;
  for_each_enabled_policy(pstate().policies, [&](qellib_policy* p) {
    if (p->port_rules == nullptr) return true;
    bool matched = false;
    for (uint32_t i = 0; i < p->n_port_rules && !matched; ++i) {
      const qellib_net_rule& r = p->port_rules[i];
      // Unlike rule_port_matches, this test has no special case for 0 to 0: such a range covers
      // port 0 alone.
      matched = r.direction == dir && r.port_from <= port && port <= r.port_to;
    }
    if (!matched) return true;
    // An audit-only match is a warning; a later enforcing policy without a
    // match does not make it a denial.
    if (p->mode == QELLIB_MODE_ENFORCE) {
      if (deciding != nullptr) *deciding = p;
      result = kVerdictDeny;
      return false;
    }
    if (result == kVerdictAllow && deciding != nullptr) *deciding = p;
    result = kVerdictWarn;
    return true;
  });
  return result;
}

// Consults the image profile alone, not the list of policies. *deciding is set just when the
// connection is blocked, which the exported wrapper uses to decide whether to change the active
// policy.
int allow_connection_verdict(int direction, qellib_policy** deciding) {
  if (deciding != nullptr) *deciding = nullptr;
  qellib_policy* p = pstate().image_profile;
  if (p == nullptr || !p->enabled) return kVerdictAllow;
  bool blocked = false;
  if (direction == kInbound && p->block_inbound_connections == 1) {
    qellib_debug("all inbound are not allowed");
    blocked = true;
  } else if (direction == kOutbound && p->block_outbound_connections == 1) {
    qellib_debug("all outbound are not allowed");
    blocked = true;
  }
  if (!blocked) return kVerdictAllow;
  if (deciding != nullptr) *deciding = p;
  return block_verdict(p);
}

namespace {

// The firewall walk; report(policy, verdict) is called for every verdict
// other than allow that a policy reaches, and once more for a default deny.
template <typename Report>
int firewall_walk(const char* ip, uint32_t port, const char* dns, int direction,
                  const qellib_network_policy** deciding, int* rule_index, Report report) {
  *deciding = nullptr;
  *rule_index = -1;
  const qellib_network_policy* last = nullptr;
  // Verdict of the policy tried last, which settles whether the default deny applies. Say
  // audit-only A warns and enforcing B has no matching rule: in the order A, B the walk reports
  // A's warning, then denies by default in B's name; in the order B, A it ends with A's warning.
  int last_v = 0;
  for (LIST_node* n = pstate().network_policies.head; n != nullptr; n = n->next) {
    auto* np = static_cast<qellib_network_policy*>(n->data);
    if (np == nullptr) continue;
    last = np;
    // A network policy is not a qellib_policy, so the pointer is cleared and the name and type are
    // set instead. This comes before the report so that they belong to the policy being reported.
    qellib_set_act_policy(nullptr);
    qellib_set_act_policy_name(np->name);
    qellib_set_act_policy_type(np->type);
    int idx = -1;
    int v = network_policy_verdict(np, ip, port, dns, direction, &idx);
    last_v = v;
    if (v == kVerdictDeny || v == kVerdictWarn) report(np, v);
    if (v == kVerdictAllow || v == kVerdictDeny) {
      *deciding = np;
      *rule_index = idx;
      return v;
    }
    if (v == kVerdictWarn) {
      *deciding = np;
      *rule_index = idx;
    }
  }
  // Without any network policy there is no default deny. With one, the mode of the last policy
  // chooses between denial and warning.
  if (last == nullptr) return kVerdictAllow;
  if (last_v == kVerdictWarn) return kVerdictWarn;
  // No rule applied: what is not allowed is denied.
  int v = enforcing(last) ? kVerdictDeny : kVerdictWarn;
  qellib_set_act_policy(nullptr);
  qellib_set_act_policy_name(last->name);
  qellib_set_act_policy_type(last->type);
  *deciding = last;
  *rule_index = -1;
  report(last, v);
  return v;
}

}  // namespace

// Runs the steps in a fixed order: blocked ports, block-all switches, firewall. A denial by either
// of the first two returns at once. The steps field counts the steps actually run, so a denial by
// the port step gives 1.
NetJudgement judge_destination(const char* ip, uint32_t port, const char* dns, int direction,
                               const NetAuditContext* audit) {
  NetJudgement j{kVerdictAllow, "none", nullptr, nullptr, -1, 0, 0, 0};
  const bool in = direction == kInbound;
  uint32_t ctl = pstate().controls_flag;
  auto report = [&](qellib_policy* p, int v, int reason, int control) {
    // With a null audit the judgement is made without writing any record.
    if (audit == nullptr || v == kVerdictAllow) return;
    if (p != nullptr) set_active_policy(p);
    audit_event("network", audit->action, audit->resource, nullptr, audit->process, audit->command, v, reason,
                control);
  };
  int steps = 0;
  // Port 0 skips the port step, and a null ip skips the firewall step below; neither is then
  // counted.
  if ((ctl & CTL_BLOCK_PORTS) && port != 0) {
    ++steps;
    qellib_policy* p = nullptr;
    int v = block_port_verdict(port, direction, &p);
    j.steps = steps;
    if (v != kVerdictAllow) {
      j = NetJudgement{v, "blocked port", p, nullptr, -1, QELLIB_REASON_BLOCKED_PORT,
                       in ? QELLIB_CONTROL_BLOCK_PORTS_IN : QELLIB_CONTROL_BLOCK_PORTS_OUT, steps};
      report(p, v, j.reason, j.control);
      if (v == kVerdictDeny) return j;
    }
  }
  if (ctl & CTL_BLOCK_CONNECTIONS) {
    ++steps;
    qellib_debug3("boxwarden check allow connections");
    qellib_policy* p = nullptr;
    int v = allow_connection_verdict(direction, &p);
    // Each step's verdict replaces the one before: a warning of the port
    // step is not kept by an allowing later step.
    if (v != kVerdictAllow) {
      j = NetJudgement{v, "block all", p, nullptr, -1, QELLIB_REASON_NETWORK_BLOCKED,
                       in ? QELLIB_CONTROL_BLOCK_NETWORK_IN : QELLIB_CONTROL_BLOCK_NETWORK_OUT, steps};
      report(p, v, j.reason, j.control);
      if (v == kVerdictDeny) return j;
    } else {
      j = NetJudgement{kVerdictAllow, "none", nullptr, nullptr, -1, 0, 0, steps};
    }
  }
  if ((ctl & (in ? CTL_NETWORK_INBOUND : CTL_NETWORK_OUTBOUND)) && ip != nullptr) {
    ++steps;
    const qellib_network_policy* np = nullptr;
    int idx = -1;
    const int control = in ? QELLIB_CONTROL_FIREWALL_IN : QELLIB_CONTROL_FIREWALL_OUT;
    // The name is withheld for inbound connections, where the rules judge by address and port.
    int v = firewall_walk(ip, port, in ? nullptr : dns, direction, &np, &idx,
                          [&](const qellib_network_policy*, int fv) {
                            if (audit != nullptr)
                              audit_event("network", audit->action, audit->resource, nullptr, audit->process,
                                          audit->command, fv, QELLIB_REASON_NETWORK_BLOCKED, audit->control);
                          });
    // An allowing rule also shows as "firewall rule", though with reason and control 0. An index
    // of -1 with a policy set marks the default deny.
    const char* step = np == nullptr ? "none" : idx >= 0 ? "firewall rule" : "default deny";
    j = NetJudgement{v, step, nullptr, np, idx, v == kVerdictAllow ? 0 : QELLIB_REASON_NETWORK_BLOCKED,
                     v == kVerdictAllow ? 0 : control, steps};
  }
  return j;
}

// Reads shared policy state, so qellib_check_restricted_network calls it under the policy lock and
// carries the result into the exchange, which needs no policy.
uint32_t restricted_lists_wanted() { return pstate().controls_flag & kRestrictedLists; }

// False means there is no usable answer, whatever the cause, and the caller then allows the
// connection. True means *out holds the agent's answer, which may still be three times "no match".
bool restricted_exchange(uint32_t lists, const char* ip, const char* dns, const char* crypto_dns,
                         RestrictedMatches* out) {
  *out = RestrictedMatches{false, false, false};
  if ((lists & kRestrictedLists) == 0) return false;
  cJSON* req = cJSON_CreateObject();
  if (req == nullptr) return false;
  bool ok = true;
  // The request carries a field for each wanted list and no others; a null text is sent as an
  // empty one. After one failed addition, ok stays false and nothing is sent.
  if (lists & CTL_CHECK_BLACK_IP) ok = ok && cJSON_AddStringToObject(req, "restricted_ip", ip != nullptr ? ip : "");
  if (lists & CTL_CHECK_BLACK_DNS) ok = ok && cJSON_AddStringToObject(req, "restricted_dns", dns != nullptr ? dns : "");
  if (lists & CTL_CHECK_CRYPTO_MINING)
    ok = ok && cJSON_AddStringToObject(req, "crypto_dns", crypto_dns != nullptr ? crypto_dns : "");
  char* body = ok ? cJSON_PrintUnformatted(req) : nullptr;
  cJSON_Delete(req);
  if (body == nullptr) {
    qellib_debug("error: failed to build the restricted network request");
    return false;
  }
  char msg[kRestrictedMessage];
  // The message is one line ended by a newline. A request that does not fit is dropped whole,
  // because a cut one would lose its closing brace and the newline.
  bool fits = format_bounded(msg, sizeof msg, "restricted_network:%s\n", body);
  cJSON_free(body);
  if (!fits) {
    qellib_debug("restricted network request is too long, not sent");
    return false;
  }
  char answer[kRestrictedMessage];
  // The length goes in as the room available and comes back as the size of the answer, which is
  // why it is checked again after the call and bounds the parse.
  int32_t answer_len = static_cast<int32_t>(sizeof answer - 1);
  if (qellib_agent_request(msg, static_cast<int32_t>(strlen(msg)), answer, &answer_len) != 0 || answer_len <= 0) {
    qellib_debug("restricted network: no answer from the agent, allowed");
    return false;
  }
  cJSON* doc = cJSON_ParseWithLength(answer, static_cast<size_t>(answer_len));
  if (!cJSON_IsObject(doc)) {
    qellib_debug("restricted network: the answer is not a JSON object, allowed");
    cJSON_Delete(doc);
    return false;
  }
  // Accepts a number other than 0 or a JSON true. A missing key, a null or a string such as "true"
  // counts as no match.
  auto flag = [&](const char* key) {
    const cJSON* v = cJSON_GetObjectItemCaseSensitive(doc, key);
    return cJSON_IsNumber(v) ? v->valuedouble != 0 : cJSON_IsTrue(v);
  };
  out->ip = flag("restricted_ip_match");
  out->dns = flag("restricted_dns_match");
  out->crypto = flag("crypto_dns_match");
  cJSON_Delete(doc);
  return true;
}

// Must run with the policy lock held, as it walks the policies. A match counts against a policy
// that has the corresponding check switched on.
int restricted_decide(const RestrictedMatches& m, const NetAuditContext& ctx) {
  if (!m.ip && !m.dns && !m.crypto) return kVerdictAllow;
  int v = kVerdictAllow;
  // A disabled policy asks for nothing; the first denial ends the walk.
  for_each_enabled_policy(pstate().policies, [&](qellib_policy* p) {
    int pv = p->mode == QELLIB_MODE_ENFORCE ? kVerdictDeny : kVerdictWarn;
    if ((p->check_black_ip && m.ip) || (p->check_black_dns && m.dns)) {
      v = pv;
      set_active_policy(p);
      audit_event("network", "connect", ctx.resource, nullptr, ctx.process, ctx.command, pv,
                  QELLIB_REASON_BLOCKED_PORT, QELLIB_CONTROL_RESTRICTED_DESTINATION);
    }
    if (p->check_crypto_mining && m.crypto) {
      v = pv;
      set_active_policy(p);
      audit_event("network", "connect", ctx.resource, nullptr, ctx.process, ctx.command, pv,
                  QELLIB_REASON_CRYPTO_MINING, QELLIB_CONTROL_CRYPTO_MINING);
    }
    // Tested after both checks, so a denying policy that matches on both counts writes both
    // records. Stopping here also keeps a later audit-only policy from replacing the denial with a
    // warning.
    return v != kVerdictDeny;
  });
  return v;
}

bool portscan_rule(char* buf, size_t size) {
  // The first enabled policy with the check gives the record its rule name. The name is copied out
  // so that send_portscan needs no access to the policy; buf must have room for at least one byte.
  qellib_policy* p = find_enabled_policy(pstate().policies, [](qellib_policy* q) { return q->check_port_scan != 0; });
  if (p == nullptr) return false;
  // A name cut to the buffer still names the rule well enough for a record.
  if (!copy_bounded(buf, size, p->name)) buf[0] = '\0';
  return true;
}

void send_portscan(const char* ip, uint32_t port, const char* rule) {
  if (ip == nullptr) return;
  // Restores errno on return, so sending a record does not disturb the caller's error state.
  ErrnoSaver keep;
  GeneralLockGuard lock;
  cJSON* o = cJSON_CreateObject();
  if (o == nullptr) {
    qellib_debug("error: failed to allocated buffer for an audit");
    return;
  }
  auto text = [](const char* t) { return t != nullptr ? t : ""; };
  // Each addition returns null on failure and the chain stops there; an incomplete record is never
  // sent. Unknown texts in this group are sent empty so that their keys are present.
  bool ok = cJSON_AddStringToObject(o, "address", ip) && cJSON_AddNumberToObject(o, "port", port) &&
            cJSON_AddStringToObject(o, "container", text(qellib_get_container())) &&
            cJSON_AddStringToObject(o, "containerid", text(qellib_get_containerid())) &&
            cJSON_AddStringToObject(o, "image", text(qellib_get_imagename())) &&
            cJSON_AddStringToObject(o, "imageid", text(qellib_get_imageid())) &&
            cJSON_AddStringToObject(o, "process", text(qellib_get_procname())) &&
            cJSON_AddNumberToObject(o, "pid", current_pid()) &&
            cJSON_AddNumberToObject(o, "ppid", static_cast<double>(getppid())) &&
            cJSON_AddStringToObject(o, "rule", text(rule));
  // These keys, by contrast, are left out when their value is null or empty.
  struct Known {
    const char* key;
    const char* value;
  } known[] = {{"podname", qellib_get_podname()},       {"podnamespace", qellib_get_podns()},
               {"poddeployment", qellib_get_poddeployment()}, {"podtype", qellib_get_podtype()},
               {"poddaemonset", qellib_get_poddaemonset()}, {"podjob", qellib_get_podjob()},
               {"container_ip", qellib_get_container_ip()}};
  for (const Known& k : known)
    if (ok && k.value != nullptr && k.value[0] != '\0') ok = cJSON_AddStringToObject(o, k.key, k.value) != nullptr;
  char* body = ok ? cJSON_PrintUnformatted(o) : nullptr;
  cJSON_Delete(o);
  if (body == nullptr) {
    qellib_debug("error: failed to allocated buffer for an audit");
    return;
  }
  // The sizeof counts the terminator: 9 characters of prefix, the newline and the final zero make
  // 11, so a body of 200 bytes needs 211.
  size_t len = strlen(body) + sizeof "portscan:\n";
  char* msg = static_cast<char*>(malloc(len));
  if (msg != nullptr) {
    snprintf(msg, len, "portscan:%s\n", body);
    qellib_agent_send(msg, strlen(msg));
    free(msg);
  } else {
    qellib_debug("error: failed to allocated buffer for an audit");
  }
  cJSON_free(body);
}

}  // namespace qel

using namespace qel;

extern "C" {

// The result is inverted for C callers: 0 is a match and 1 is none, as with UTLS_match.
QEL_API int qellib_check_cidr_ip_match(const char* base, const char* mask, const char* ip) {
  return cidr_ip_match(base, mask, ip) ? 0 : 1;
}

// Judges one policy without the default deny, so callers can receive 0 when no rule applied. The
// active policy is set even then.
QEL_API int qellib_check_allow_network(const char* ip, int port, const char* dns, int direction,
                                       const qellib_network_policy* policy) {
  if (policy != nullptr) {
    qellib_set_act_policy(nullptr);
    qellib_set_act_policy_name(policy->name);
    qellib_set_act_policy_type(policy->type);
  }
  return network_policy_verdict(policy, ip, static_cast<uint32_t>(port), dns, direction);
}

QEL_API int qellib_check_network_policies(const char* ip, int port, const char* dns, int direction,
                                          const qellib_net_audit_context* ctx) {
  // The walk here does not depend on the control flags, unlike the firewall step of
  // judge_destination.
  if (ctx == nullptr || pstate().network_policies.count == 0) return kVerdictAllow;
  const qellib_network_policy* np = nullptr;
  int idx = -1;
  return firewall_walk(ip, static_cast<uint32_t>(port), direction == kOutbound ? dns : nullptr, direction, &np, &idx,
                       [&](const qellib_network_policy*, int v) {
                         audit_event("network", ctx->action, ctx->resource, nullptr, ctx->process, ctx->command, v,
                                     QELLIB_REASON_NETWORK_BLOCKED, ctx->control);
                       });
}

QEL_API int qellib_check_allow_connection(int direction) {
  qellib_debug3("boxwarden check allow connections");
  qellib_policy* p = nullptr;
  int v = allow_connection_verdict(direction, &p);
  // When nothing was blocked, the active policy stays as it was.
  if (p != nullptr) set_active_policy(p);
  return v;
}

QEL_API int qellib_check_block_port(int port, int direction) {
  qellib_policy* p = nullptr;
  int v = block_port_verdict(static_cast<uint32_t>(port), direction, &p);
  if (p != nullptr) set_active_policy(p);
  return v;
}

QEL_API int qellib_check_restricted_network(const char* ip, const char* dns, const char* crypto_dns,
                                            const qellib_net_audit_context* ctx) {
  if (ctx == nullptr) return kVerdictAllow;
  // The exchange may wait up to a second: it runs without the policy lock,
  // unless the caller already holds it (then the caller chose to wait).
  const bool held = policy_lock_held_by_me();
  uint32_t lists;
  // Taking the lock in a short scope releases it before the exchange. The policies may change
  // meanwhile; restricted_decide walks them as they are once the lock is taken again.
  if (held) {
    lists = restricted_lists_wanted();
  } else {
    PolicyLockGuard lock;
    lists = restricted_lists_wanted();
  }
  if (lists == 0) return kVerdictAllow;
  RestrictedMatches m;
  if (!restricted_exchange(lists, ip, dns, crypto_dns, &m)) return kVerdictAllow;
  // A caller that holds the lock finds the active policy still set afterwards; on the other path
  // it is cleared before the lock is released.
  if (held) return restricted_decide(m, *ctx);
  PolicyLockGuard lock;
  int v = restricted_decide(m, *ctx);
  set_active_policy(nullptr);
  return v;
}

// The result is 0 in every case: this call records a scan and gives no verdict.
QEL_API int qellib_check_network_portscan(const char* ip, int port) {
  if (ip == nullptr) return 0;
  char rule[sizeof(qellib_policy::name)];
  bool want;
  {
    // The lock covers just the lookup; the record is built and sent from the local copy of the
    // name.
    PolicyLockUnlessHeld lock;
    want = portscan_rule(rule, sizeof rule);
  }
  if (want) send_portscan(ip, static_cast<uint32_t>(port), rule);
  return 0;
}

}  // extern "C"
