// What the exec, drift and process checks share inside the engine.
#pragma once

#include <sys/types.h>

#include "core/context.h"
#include "core/identity.h"
#include "policy/model.h"
#include "qellib/engine.h"

namespace qel {

// Starts a new exec decision: forgets which file could not be hashed.
void digest_decision_begin();

// Fills an empty digest slot with the SHA-256 text of the resolved program,
// at most once per decision and only for a regular file.
void fill_digest(char** slot, const char* epath);

// The slot to hand to an audit event: null when this decision already found
// the file unreadable (it is not read again), else the slot itself (the
// event hashes only a regular file).
char** audit_digest_slot(char** slot);

// The combining rule of the allow lists over the policies: the first policy
// whose list allows the program decides for it; otherwise the program is
// refused when some list denied it, and allowed when every finding was a
// warning or no policy lists any program. Policies with an empty list are
// not added.
class AllowListTally {
 public:
  // Adds the verdict of a policy that lists `count` programs.
  void add(uint32_t count, int verdict) {
    rules_ += count;
    if (verdict == kVerdictAllow)
      allowed_ = true;
    else if (worst_ != kVerdictDeny)
      worst_ = verdict;
  }
  // True once a list allowed the program: later policies need no look.
  bool decided() const { return allowed_; }
  int verdict() const {
    return rules_ != 0 && !allowed_ && worst_ == kVerdictDeny ? kVerdictDeny : kVerdictAllow;
  }

 private:
  uint32_t rules_ = 0;
  int worst_ = kVerdictAllow;
  bool allowed_ = false;
};

// The executable lists (block, allow, fileless) in a child that shares its
// parent's memory: nothing allocated, findings sent as vfork alerts, no
// policy made active. Returns 2 when a list denies, else 1.
int vfork_list_checks(const char* epath, const char* invoked, const char* process, char* const* argv);

// The restricted decision of a child sharing its parent's memory, with the
// name the program was invoked by.
int exec_vfork_decision(const char* name, const char* epath, const char* invoked, char* const* argv);

// The same decision for a caller that already has the policy state to
// itself (holds the policy lock, or interrupted a check of its own thread).
int exec_restricted_decision(const char* name, const char* epath, const char* invoked, char* const* argv);

// Drift judgement of one policy. In a vfork child (`quiet`) nothing is
// logged and the file status comes from the raw system call.
int lockdown_policy_verdict(qellib_policy* policy, const char* path, bool quiet);

// Drift judgement of `path` under the exec-lockdown policies, the enforcing
// one first: each verdict other than allow goes to report(policy, verdict),
// and the walk ends at the first such verdict when `first_only`. *last (when
// given) receives the verdict of the last policy judged, allow included.
// Deny when any verdict was deny, else allow (the caller holds the policy
// lock).
template <typename Report>
int exec_lockdown_walk(const char* path, bool quiet, bool first_only, Report report, int* last = nullptr) {
  int combined = kVerdictAllow;
  for (int mode : {1, 0}) {
    qellib_policy* p = qellib_get_exec_lockdown_policy(mode);
    if (p == nullptr) continue;
    int v = g_ctx.fnwarden ? qellib_check_exec_lockdown_fn_policy(p, path) : lockdown_policy_verdict(p, path, quiet);
    if (last != nullptr) *last = v;
    if (v == kVerdictAllow) continue;
    report(p, v);
    if (v == kVerdictDeny) combined = kVerdictDeny;
    if (first_only) break;
  }
  return combined;
}

// The reverse-shell verdict of an exec the detector flagged; `vfork` reports
// through the allocation-free road.
int reverse_shell_verdict_for(const char* function, const char* process, char* command, bool vfork);

// Sends one line to the UNIX socket at socket_path when its listener runs as
// trusted_uid, with system calls only (no allocation, no SIGPIPE, never
// waiting); true when the whole line went.
bool vfork_send(const char* socket_path, uid_t trusted_uid, const char* line, size_t len);

// The SHA-256 text (sha256_hex: 65 bytes) and the MD5 text (md5_hex: 33
// bytes) of the regular file at path, either may be null; false when it is
// not a regular file or cannot be read. Raw system calls and the stack only.
bool stack_file_digests(const char* path, char* sha256_hex, char* md5_hex);

// Sends the alert of a verdict reached in a vfork child to the agent: the
// event of every other road (the program's digest when known, else read
// here for a refused or warned file; its MD5 for drift), built on the
// stack, nothing allocated and nothing of the process's memory changed.
void vfork_alert(const qellib_policy* policy, const char* category, const char* action,
                 const char* resource, const char* process, char* const* argv, int verdict, int reason,
                 int control, const char* digest = nullptr);

struct AgentEndpoint;

// vfork_alert with the agent endpoint as a parameter.
void vfork_alert_to(const AgentEndpoint& ep, const qellib_policy* policy, const char* category,
                    const char* action, const char* resource, const char* process, char* const* argv,
                    int verdict, int reason, int control, const char* digest);

// Runs the serverless function's audit program dir/audit with message as its
// argument from a child sharing the parent's memory, and waits for it; no
// allocation. False when it could not be started.
bool vfork_run_audit_program(const char* dir, char* message);

// Async-signal-safe diagnostic line of the vfork road (pieces joined, no
// formatting), written when the debug level is on.
void vfork_log(const char* a, const char* b = nullptr, const char* c = nullptr,
               const char* d = nullptr);

}  // namespace qel
