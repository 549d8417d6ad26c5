// The questions with which callers decide whether allowed activity is
// reported (every program, every connection, command lines, incident
// forensics), the process-limit event, and the peer-address utility.
#include <sys/socket.h>

#include "audit/internal.h"
#include "core/internal.h"
#include "policy/model.h"
#include "policy/state.h"

namespace qel {
namespace {

// Answers the reporting questions from the shared policy state and sends the process-limit event.
// Where a force mode exists it is tested first; otherwise the policy list is searched for an
// enabled match. For the network, all-programs and forensics questions, a match also becomes the
// active policy, so asking changes state and the order of the questions matters.
const qellib_policy_list& policies() { return pstate().policies; }

// First enabled policy for which want(policy) holds, or null.
template <typename Pred>
qellib_policy* first_enabled(Pred want) {
  // List order decides between several matches. Entries without data are skipped before want sees
  // them.
  for (LIST_node* n = policies().head; n != nullptr; n = n->next) {
    auto* p = static_cast<qellib_policy*>(n->data);
    if (p != nullptr && p->enabled && want(p)) return p;
  }
  return nullptr;
}

}  // namespace

void audit_proc_limit_to(const AgentEndpoint& ep, const char* process, int verdict) {
  if (qellib_is_fnwarden()) return;
  // Stays empty without an active policy. The longest 32-bit value, 4294967295, has ten digits and
  // fits.
  char limit[16] = "";
  const qellib_policy* active = qellib_get_act_policy();
  if (active != nullptr) snprintf(limit, sizeof limit, "%u", active->max_processes);
  // Filled in by audit_event_to if at all; it starts as null so that the free below is valid
  // either way.
  char* digest = nullptr;
  audit_event_to(ep, "proc", "proclimit", limit, &digest, process, nullptr, verdict,
                 QELLIB_REASON_EXEC_NOT_ALLOWED, QELLIB_CONTROL_PROCESS_LIMIT);
  free(digest);
}

}  // namespace qel

using namespace qel;

extern "C" {

QEL_API int qellib_audit_cmdline(void) {
  if (qellib_is_fnwarden()) return 0;
  // The force mode answers before any policy is looked at. Unlike the questions below, this one
  // leaves the active policy alone.
  if (pstate().policy_mode[kModeForceAuditCmdline] != 0) return 1;
  return first_enabled([](const qellib_policy* p) { return p->audit_process_cmdline != 0; }) != nullptr
             ? 1
             : 0;
}

QEL_API int qellib_audit_all_network(void) {
  qellib_policy* p = first_enabled([](const qellib_policy* q) { return q->audit_all_network != 0; });
  if (p == nullptr) return 0;
  set_active_policy(p);
  return 1;
}

QEL_API int qellib_audit_all(void) {
  if (pstate().policy_mode[kModeForceAuditAll] != 0) return 1;
  qellib_policy* p = first_enabled([](const qellib_policy* q) {
    // Forensics policies are left to qellib_audit_incident_forensics, whose condition is the
    // opposite, so no policy can match both.
    return q->audit_all_processes != 0 && !is_forensics_policy(q);
  });
  if (p == nullptr) return 0;
  set_active_policy(p);
  return 1;
}

QEL_API int qellib_is_incident_forensics_policy(const char* name) {
  return name != nullptr && strcmp(name, kForensicsPolicyName) == 0 ? 1 : 0;
}

QEL_API int qellib_audit_incident_forensics(void) {
  if (!pstate().forensics_policy_loaded) return 0;
  qellib_policy* p = first_enabled([](const qellib_policy* q) {
    return q->audit_all_processes != 0 && is_forensics_policy(q);
  });
  if (p == nullptr) return 0;
  set_active_policy(p);
  return 1;
}

QEL_API void qellib_audit_proc_limit(const char* process, int verdict) {
  audit_proc_limit_to(default_agent_endpoint(), process, verdict);
}

QEL_API int qellib_get_addr(int fd, struct sockaddr_in* addr) {
  ErrnoSaver keep;
  if (addr == nullptr) return -1;
  // Tells getpeername how much room addr has, so it must be set before the call.
  socklen_t len = sizeof(struct sockaddr_in);
  if (getpeername(fd, reinterpret_cast<struct sockaddr*>(addr), &len) != 0) {
    qellib_debug("getpeername failed");
    return -1;
  }
  return 0;
}

}  // extern "C"
