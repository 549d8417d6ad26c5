// Checks of the process itself: allowed users, root, and the number of
// processes in the workload.
#include <dirent.h>

#include "core/internal.h"
#include "core/native.h"
#include "engine/deps.h"
#include "engine/exec_internal.h"
#include "engine/internal.h"
#include "policy/internal.h"
#include "qellib/context.h"
#include "qellib/engine.h"

using namespace qel;

extern "C" {

// Consults only the image profile. A missing or disabled profile, or an absent or empty user list,
// allows every user.
QEL_API int qellib_check_allow_uid(void) {
  if (g_ctx.fnwarden) return kVerdictAllow;
  qellib_debug3("%s", "qellib_check_allow_uid");
  int v = kVerdictAllow;
  qellib_policy* img = qellib_get_image_profile();
  if (img != nullptr && img->enabled && img->allow_users != nullptr && img->allow_users[0] != '\0') {
    v = allow_uid_verdict(img->allow_users, img->mode == QELLIB_MODE_ENFORCE,
                          static_cast<uint32_t>(real_uid()), static_cast<uint32_t>(effective_uid()));
    // Recorded only for a finding, so an allowed check leaves the active policy as it was.
    if (v != kVerdictAllow) set_active_policy(img);
  }
  qellib_log_verdict("qellib_check_allow_uid", "uid", v);
  return v;
}

QEL_API int qellib_check_allow_uid_root(void) {
  if (g_ctx.fnwarden) return kVerdictAllow;
  qellib_debug3("%s", "qellib_check_allow_uid_root");
  int v = kVerdictAllow;
  // Either id being 0 is enough: a setuid-root program started by uid 1000 (real 1000, effective
  // 0) is judged as root.
  if (real_uid() == 0 || effective_uid() == 0) {
    // Selector 1 is asked first, so a denying policy wins over one that would only warn.
    qellib_policy* p = qellib_get_block_root_policy(1);
    if (p != nullptr) {
      v = kVerdictDeny;
    } else if ((p = qellib_get_block_root_policy(0)) != nullptr) {
      v = kVerdictWarn;
    }
    if (p != nullptr) set_active_policy(p);
  }
  qellib_log_verdict("qellib_check_allow_uid_root", "uid", v);
  return v;
}

// Finds the strictest limit among the enabled policies of one mode: limits 50, 20 and 0 give 20,
// since 0 means no limit. On a tie the earlier policy stays. With no match it returns null and
// sets *limit to 0.
QEL_API qellib_policy* qellib_get_maxproc_policy(int mode, int* limit) {
  qellib_policy* best = nullptr;
  int32_t best_limit = 0;
  for_each_enabled_policy(pstate().policies, [&](qellib_policy* p) {
    if (p->mode != mode) return;
    int32_t l = usable_process_limit(p);
    if (l > 0 && (best == nullptr || l < best_limit)) {
      best = p;
      best_limit = l;
    }
  });
  if (best != nullptr)
    qellib_debug2("Actual policy for max proc '%s' (mode %d) max proc %d", best->name, mode, best_limit);
  else
    qellib_debug2("No policy for max proc (mode %d)", mode);
  if (limit != nullptr) *limit = best_limit;
  return best;
}

QEL_API int qellib_get_cont_num_proc(int* count) {
  if (count != nullptr) *count = 0;
  auto open_dir = ensure_native(_C_opendir, "opendir");
  auto read_dir = ensure_native(_C_readdir, "readdir");
  auto close_dir = ensure_native(_C_closedir, "closedir");
  DIR* d = open_dir != nullptr ? open_dir("/proc") : nullptr;
  if (d == nullptr) {
    qellib_debug("error: failed to open /proc : %s", strerror(errno));
    return 1;
  }
  // Stays 0 when readdir cannot be had, yet the call still returns 0; qellib_check_allow_nproc
  // therefore tests for a zero count as well as for failure.
  int n = 0;
  if (read_dir != nullptr) {
    for (struct dirent* e = read_dir(d); e != nullptr; e = read_dir(d))
      if ((e->d_type & DT_DIR) != 0 && is_pid_name(e->d_name)) ++n;
  }
  if (close_dir != nullptr) close_dir(d);
  if (count != nullptr) *count = n;
  return 0;
}

QEL_API int qellib_check_allow_nproc(void) {
  if (g_ctx.fnwarden) return kVerdictAllow;
  qellib_debug3("%s", "qellib_check_allow_nproc");
  if (qellib_get_same_ns_agent() != 0) {
    qellib_debug("host=pid: do not enforce max-processes");
    return kVerdictAllow;
  }
  // Disabled policies count here: the count is read once any policy has a limit.
  bool any = false;
  // Returning false ends the walk at the first policy with a limit. Without one, /proc is never
  // scanned.
  for_each_policy(pstate().policies, [&](qellib_policy* p) {
    any = static_cast<int32_t>(p->max_processes) > 0;
    return !any;
  });
  if (!any) {
    qellib_debug2("No policy for max proc number");
    return kVerdictAllow;
  }
  int count = 0;
  // A count that could not be taken allows the call instead of blocking it.
  if (qellib_get_cont_num_proc(&count) != 0 || count == 0) return kVerdictAllow;
  int limit = 0;
  qellib_policy* p = qellib_get_maxproc_policy(1, &limit);
  // The limit itself is still allowed: with 20, a count of 20 passes and 21 is denied.
  if (p != nullptr && limit > 0 && count > limit) {
    qellib_debug("process count %d exceeds the limit %d of '%s'", count, limit, p->name);
    set_active_policy(p);
    return kVerdictDeny;
  }
  // Reached only when no enforcing limit is exceeded. With an enforcing limit of 100 and a warning
  // limit of 50, 70 processes give a warning and 101 a denial.
  p = qellib_get_maxproc_policy(0, &limit);
  if (p == nullptr || limit < 1 || count <= limit) return kVerdictAllow;
  set_active_policy(p);
  return kVerdictWarn;
}

}  // extern "C"
