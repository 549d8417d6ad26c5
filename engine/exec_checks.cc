// The exec checks over the loaded policies: allow lists, root allow lists,
// block lists, fileless execution and the exec-time reverse-shell verdict.
// Each walks the policy list, reports every verdict other than allow and
// returns the combined verdict; the judgement of one policy is in
// engine/decisions.cc.
#include <sys/stat.h>

#include <iterator>

#include "core/internal.h"
#include "core/native.h"
#include "engine/deps.h"
#include "core/identity.h"
#include "engine/exec_internal.h"
#include "engine/internal.h"
#include "policy/internal.h"
#include "qellib/audit.h"
#include "qellib/digest.h"
#include "qellib/engine.h"

namespace qel {

namespace {

// The slot whose file could not be hashed in the current decision: neither
// the checks nor the audit event try that file again.
char** g_unhashable_slot;

}  // namespace

// Call this at the start of each decision. The failed slot is remembered by its address, not by
// its file, so a stale entry would suppress hashing for a later file whose digest uses the same
// slot.
void digest_decision_begin() { g_unhashable_slot = nullptr; }

// The digest is computed on demand and kept in the caller's slot, so several policies in one
// decision share a single read of the file. A filled slot is never replaced.
void fill_digest(char** slot, const char* epath) {
  if (slot == nullptr || *slot != nullptr || slot == g_unhashable_slot) return;
  // Only a regular file has a digest: a device, a pipe or a memory file
  // named by its link text is never read.
  if (is_regular_file(epath)) *slot = qellib_file_sha256(epath);
  // A null result covers both a file that is not regular and a failed hash; either way the slot is
  // marked so that the next policy does not try again.
  if (*slot == nullptr) g_unhashable_slot = slot;
}

// A filled slot passes through for its text and an untried one so that the event can fill it. A
// slot that already failed becomes null, which keeps the event from repeating the attempt.
char** audit_digest_slot(char** slot) {
  if (slot == nullptr || *slot != nullptr) return slot;
  // The event itself hashes only a regular file, and only for a finding.
  if (slot == g_unhashable_slot) return nullptr;
  return slot;
}

void audit_event(const char* category, const char* action, const char* resource, char** digest,
                 const char* process, char* command, int verdict, int reason, int control) {
  qellib_audit(category, action, resource, audit_digest_slot(digest), process, command,
               verdict, reason, control);
}

bool audit_cmdline_on() { return qellib_audit_cmdline() != 0; }

namespace {

// The facts only borrow the three texts, so these must outlive the judgement. The effective user
// is read at this moment, and allow_exec_verdict and allow_root_exec_verdict use it to tell which
// list applies.
ExecFacts exec_facts(const char* epath, const char* path, const char* digest) {
  return ExecFacts{epath, path, digest, is_multicall_path(epath), effective_uid()};
}

// The allow-list walk shared by the plain and the root allow lists.
struct AllowList {
  const char* function;
  // Pointers to members let one walk read the counters of either list from whichever policy it
  // visits.
  uint32_t qellib_policy::*count;
  uint32_t qellib_policy::*digests;
  int (*verdict)(const qellib_policy*, const ExecFacts&, bool*);
  // Set for the root list, whose events carry the separate-executables control whatever the
  // policy's own flag says.
  bool root;
};

int walk_allow_list(const AllowList& list, const char* category, const char* action,
                    const char* epath, const char* path, char** digest, const char* process,
                    char* command) {
  if (epath == nullptr || path == nullptr) return kVerdictAllow;
  ExecFacts facts = exec_facts(epath, path, nullptr);
  AllowListTally tally;
  for_each_enabled_policy(pstate().policies, [&](qellib_policy* p) {
    // A policy without entries in this list is passed over before anything is hashed, and it adds
    // nothing to the tally.
    if (p->*list.count == 0) return true;
    // Hashing is put off until a policy with digest rules turns up. Under policies with plain path
    // rules only, the file is not read for the judgement.
    if (p->*list.digests != 0) fill_digest(digest, epath);
    // The slot is read again for each policy because the call above may just have filled it.
    // Without a slot the digest stays unknown, and rules that carry one cannot allow the file.
    facts.digest = digest != nullptr ? *digest : nullptr;
    bool mismatch = false;
    int v = list.verdict(p, facts, &mismatch);
    if (mismatch) qellib_debug("file '%s' mismatch digest '%s'", path, facts.digest);
    tally.add(p->*list.count, v);
    // This test stands before the reporting, so the policy that settles the tally produces no
    // audit event.
    if (tally.decided()) return false;
    // audit_event takes no policy argument, so the active policy has to be set before the call.
    set_active_policy(p);
    int control = list.root || p->separate_executables ? QELLIB_CONTROL_ALLOW_EXEC_SEPARATE : QELLIB_CONTROL_ALLOW_EXEC;
    audit_event(category, action, epath, digest, process, command, v, QELLIB_REASON_EXEC_NOT_ALLOWED, control);
    return true;
  });
  int result = tally.verdict();
  qellib_log_verdict(list.function, "action", result);
  return result;
}

constexpr AllowList kAllowExec = {"qellib_check_allow_exec", &qellib_policy::n_allow_executables,
                                  &qellib_policy::n_executable_digests, allow_exec_verdict, false};
constexpr AllowList kAllowRootExec = {"qellib_check_allow_root_exec",
                                      &qellib_policy::n_allow_root_executables,
                                      &qellib_policy::n_root_executable_digests,
                                      allow_root_exec_verdict, true};

// The block-list style walk: every enabled policy judged and each one that
// does not allow reported; deny when any denied.
template <typename Judge>
int walk_block(const char* function, const char* category, const char* action, const char* epath,
               const char* process, char* command, char** digest, int reason, int control,
               Judge judge) {
  // Unlike the allow-list walk, this one does not stop early: a denial by the first policy must
  // not hide the findings of the others. A warning is logged and audited but leaves the result at
  // allow, so one warning and one denial give two events and deny, while a lone warning gives one
  // event and allow.
  int result = kVerdictAllow;
  for_each_enabled_policy(pstate().policies, [&](qellib_policy* p) {
    int v = judge(p);
    if (v == kVerdictAllow) return;
    // The active policy is set before the log and audit calls, neither of which is given the
    // policy.
    set_active_policy(p);
    qellib_log_verdict(function, "file", v);
    audit_event(category, action, epath, digest, process, command, v, reason, control);
    if (v == kVerdictDeny) result = kVerdictDeny;
  });
  return result;
}

}  // namespace

// The reverse-shell verdict once the detector has answered: the armed
// policy decides deny (enforcing) or warning; none armed allows.
int reverse_shell_verdict_for(const char* function, const char* process, char* command,
                              bool vfork) {
  // The policy armed when the descriptors were registered decides, not
  // whichever policy happens to apply now.
  qellib_policy* p = revshell_armed_policy(process);
  int v = kVerdictDeny;
  if (p == nullptr) return kVerdictAllow;
  // Denial needs both the enforce mode and the policy's enforce switch; if either is missing the
  // verdict drops to a warning.
  if (p->mode != QELLIB_MODE_ENFORCE || p->enforce != 1) v = kVerdictWarn;
  // A child made by vfork shares its parent's memory until it execs, so anything written to
  // globals here would stay in the parent. This branch therefore hands the policy to vfork_alert
  // directly and returns before the active policy is changed. The command line is not passed on.
  if (vfork) {
    vfork_log(function, ": reverse shell ", v == kVerdictDeny ? "denied" : "warned");
    vfork_alert(p, "proc", "reverse shell", nullptr, process, nullptr, v, QELLIB_REASON_REVERSE_SHELL, QELLIB_CONTROL_REVERSE_SHELL);
    return v;
  }
  // The policy and its name are set first because the audit event below does not receive them.
  // That event has no resource and no digest slot, so no file is hashed for it.
  qellib_set_act_policy(p);
  qellib_set_act_policy_name(p->name);
  qellib_log_verdict(function, "file", v);
  audit_event("proc", "reverse shell", nullptr, nullptr, process, command, v, QELLIB_REASON_REVERSE_SHELL, QELLIB_CONTROL_REVERSE_SHELL);
  return v;
}

}  // namespace qel

using namespace qel;

extern "C" {

QEL_API void qellib_log_verdict(const char* function, const char* what, int verdict) {
  switch (verdict) {
    case kVerdictAllow:
      qellib_debug("%s: %s is allowed", function, what);
      break;
    case kVerdictDeny:
      qellib_debug("%s: %s is not allowed", function, what);
      break;
    case kVerdictWarn:
      qellib_debug("%s: %s is allowed with warning", function, what);
      break;
    default:
      qellib_debug("%s: wrong value", function);
      break;
  }
}

// Judges one given policy with the digest the caller already has: it hashes nothing, sends no
// audit event and leaves the active policy alone. Missing input gives allow.
QEL_API int qellib_check_allow_exec_aux(qellib_policy* policy, const char* epath, const char* path,
                                        const char* digest) {
  if (policy == nullptr || epath == nullptr || path == nullptr) return kVerdictAllow;
  bool mismatch = false;
  int v = allow_exec_verdict(policy, exec_facts(epath, path, digest), &mismatch);
  if (mismatch) qellib_debug("file '%s' mismatch digest '%s'", path, digest);
  return v;
}

QEL_API int qellib_check_allow_exec(const char* category, const char* action, const char* epath,
                                    const char* path, char** digest, const char* process,
                                    char* command) {
  // With fnwarden set the answer is allow before any policy is visited, so there is no hashing and
  // no event either.
  if (g_ctx.fnwarden) return kVerdictAllow;
  return walk_allow_list(kAllowExec, category, action, epath, path, digest, process, command);
}

QEL_API int qellib_check_allow_root_exec_aux(qellib_policy* policy, const char* epath,
                                             const char* path, const char* digest) {
  // The verdict also depends on the calling process: unless its effective user is root and the
  // policy separates the lists, the result is allow.
  if (policy == nullptr || epath == nullptr) return kVerdictAllow;
  bool mismatch = false;
  int v = allow_root_exec_verdict(policy, exec_facts(epath, path, digest), &mismatch);
  if (mismatch) qellib_debug("file '%s' mismatch digest '%s'", path, digest);
  return v;
}

QEL_API int qellib_check_allow_root_exec(const char* category, const char* action,
                                         const char* epath, const char* path, char** digest,
                                         const char* process, char* command) {
  if (g_ctx.fnwarden) return kVerdictAllow;
  return walk_allow_list(kAllowRootExec, category, action, epath, path, digest, process, command);
}

QEL_API int qellib_check_block_exec_aux(qellib_policy* policy, const char* epath,
                                        const char* path) {
  if (policy == nullptr || epath == nullptr) return kVerdictAllow;
  // This local slot owns the digest text and is released below. When no digest was needed or
  // obtained it is still null, which free accepts.
  char* digest = nullptr;
  if (policy->n_block_executables != 0 && policy->n_executable_digests != 0)
    fill_digest(&digest, epath);
  int v = block_exec_verdict(policy, exec_facts(epath, path, digest));
  free(digest);
  return v;
}

QEL_API int qellib_check_block_exec(const char* category, const char* action, const char* epath,
                                    const char* path, const char* process, char* command,
                                    char** digest) {
  if (epath == nullptr || path == nullptr) return kVerdictAllow;
  ExecFacts facts = exec_facts(epath, path, nullptr);
  // The lambda holds facts by reference and refreshes its digest for each policy. The caller's
  // slot is filled at most once, when a policy with both block rules and digests comes up, and
  // later policies and events reuse it.
  return walk_block("qellib_check_block_exec", category, action, epath, process, command, digest,
                    QELLIB_REASON_EXEC_NOT_ALLOWED, QELLIB_CONTROL_BLOCK_EXEC, [&](qellib_policy* p) {
                      if (p->n_block_executables != 0 && p->n_executable_digests != 0)
                        fill_digest(digest, epath);
                      facts.digest = digest != nullptr ? *digest : nullptr;
                      return block_exec_verdict(p, facts);
                    });
}

QEL_API int qellib_check_block_fileless_exec_aux(qellib_policy* policy, const char* epath,
                                                 const char* path) {
  return fileless_exec_verdict(policy, epath, path);
}

QEL_API int qellib_check_block_fileless_exec(const char* category, const char* action,
                                             const char* epath, const char* path,
                                             const char* process, char* command, char** digest) {
  // Neither path is tested for null here because is_fileless_exec accepts null for both. The
  // judgement needs no digest, so the slot is passed on without being filled first.
  return walk_block("qellib_check_block_fileless_exec", category, action, epath, process, command,
                    digest, QELLIB_REASON_FILELESS_EXEC, QELLIB_CONTROL_FILELESS_EXEC,
                    [&](qellib_policy* p) { return fileless_exec_verdict(p, epath, path); });
}

QEL_API int qellib_check_block_exec_reverse_shell(const char* category, const char* action,
                                                  const char* epath, const char* path,
                                                  const char* process, char* command) {
  (void)category;
  (void)action;
  if (epath == nullptr || path == nullptr) return kVerdictAllow;
  // Detection comes first; the armed policy is looked up only when the detector reports something.
  // The event then uses its own fixed category and action, not the caller's.
  if (revshell_detect(epath, path) == 0) return kVerdictAllow;
  return reverse_shell_verdict_for("qellib_check_block_exec_reverse_shell", process, command,
                                   false);
}

QEL_API int qellib_check_exec_reverse_shell_vfork(const char* path, const char* process,
                                                  char* command) {
  // The control flag is tested before the detector runs, so with the feature off this path does no
  // detection work.
  if (path == nullptr || !qellib_is_control_flag_enabled(CTL_BLOCK_REVERSE_SHELL)) return kVerdictAllow;
  // Only the invoked path is given to the detector here; the ordinary exec check passes the
  // resolved path as well.
  if (revshell_detect(path, nullptr) == 0) return kVerdictAllow;
  return reverse_shell_verdict_for("qellib_check_exec_reverse_shell_vfork", process, command,
                                   true);
}

// Selector 1 asks for a policy that enforces, 0 for one that only warns; other values give null. A
// policy in enforce mode whose enforce switch is not 1 counts as warning and is found with 0.
QEL_API qellib_policy* qellib_get_block_fileless_exec_policy(int selector) {
  if (selector != 0 && selector != 1) return nullptr;
  return find_enabled_policy(pstate().policies, [&](qellib_policy* p) {
    bool enforcing = p->mode == QELLIB_MODE_ENFORCE && p->enforce == 1;
    return p->block_fileless_exec && enforcing == (selector == 1);
  });
}

// Here the mode alone is compared; the enforce switch, which the lookup above also weighs, plays
// no part.
QEL_API qellib_policy* qellib_get_block_root_policy(int mode) {
  return find_enabled_policy(pstate().policies,
                             [&](qellib_policy* p) { return p->mode == mode && p->block_root; });
}

}  // extern "C"
