// The executable lists in a child that shares its parent's memory: the same
// pure judgements as the full decision, with the digest read through a stack
// buffer and every finding reported through the allocation-free alert. No
// policy becomes active (that would change the parent's memory).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include "core/internal.h"
#include "core/native.h"
#include "engine/exec_internal.h"
#include "engine/internal.h"
#include "policy/internal.h"
#include "qellib/audit.h"
#include "qellib/digest.h"
#include "util/internal.h"

namespace qel {
namespace {

// The program's digest, read once when some policy needs it.
struct LazyDigest {
  const char* epath;
  bool tried = false;
  bool have = false;
  char text[65];
  const char* get() {
    if (!tried) {
      tried = true;
      have = stack_file_digests(epath, text, nullptr);
    }
    return have ? text : nullptr;
  }
};

}  // namespace

int vfork_list_checks(const char* epath, const char* invoked, const char* process, char* const* argv) {
  ExecFacts f{epath, invoked, nullptr, multicall_known(epath), effective_uid()};
  LazyDigest digest{epath};
  int v = kVerdictAllow;
  auto report = [&](const qellib_policy* p, int verdict, int reason, int control) {
    vfork_alert(p, "file", "exec", epath, process, argv, verdict, reason, control, digest.get());
    if (verdict == kVerdictDeny) v = kVerdictDeny;
  };
  const bool block = qellib_is_control_flag_enabled(CTL_BLOCK_EXEC);
  const bool allow = qellib_is_control_flag_enabled(CTL_ALLOW_EXEC) && !g_ctx.fnwarden;
  const bool fileless = qellib_is_control_flag_enabled(CTL_BLOCK_FILELESS_EXEC);
  AllowListTally allow_list;
  for_each_enabled_policy(pstate().policies, [&](const qellib_policy* p) {
    bool needs_digest = p->n_executable_digests != 0;
    f.digest = needs_digest ? digest.get() : nullptr;
    if (block) {
      int b = block_exec_verdict(p, f);
      if (b != kVerdictAllow) report(p, b, QELLIB_REASON_EXEC_NOT_ALLOWED, QELLIB_CONTROL_BLOCK_EXEC);
    }
    if (allow && !allow_list.decided() && p->n_allow_executables != 0) {
      int a = allow_exec_verdict(p, f);
      allow_list.add(p->n_allow_executables, a);
      if (a != kVerdictAllow)
        vfork_alert(p, "file", "exec", epath, process, argv, a, QELLIB_REASON_EXEC_NOT_ALLOWED,
                    p->separate_executables ? QELLIB_CONTROL_ALLOW_EXEC_SEPARATE : QELLIB_CONTROL_ALLOW_EXEC,
                    digest.get());
    }
    if (fileless) {
      int m = fileless_exec_verdict(p, epath, invoked);
      if (m != kVerdictAllow) report(p, m, QELLIB_REASON_FILELESS_EXEC, QELLIB_CONTROL_FILELESS_EXEC);
    }
  });
  if (allow_list.verdict() == kVerdictDeny) v = kVerdictDeny;
  return v;
}

}  // namespace qel
