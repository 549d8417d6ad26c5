// Two policy actions that are not verdicts on a call: capabilities that
// enforcing policies drop at start-up, and the audit of system clock changes.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/capability.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "core/internal.h"
#include "core/lazy_library.h"
#include "core/locks.h"
#include "core/native.h"
#include "engine/clock_caps.h"
#include "engine/deps.h"
#include "engine/file_internal.h"
#include "policy/internal.h"
#include "qellib/audit.h"
#include "qellib/context.h"
#include "qellib/engine.h"

namespace qel {
namespace {

// Names of the Linux capabilities in number order, without the CAP_ prefix.
constexpr const char* kCapNames[] = {
    "CHOWN",          "DAC_OVERRIDE",  "DAC_READ_SEARCH", "FOWNER",         "FSETID",
    "KILL",           "SETGID",        "SETUID",          "SETPCAP",        "LINUX_IMMUTABLE",
    "NET_BIND_SERVICE", "NET_BROADCAST", "NET_ADMIN",     "NET_RAW",        "IPC_LOCK",
    "IPC_OWNER",      "SYS_MODULE",    "SYS_RAWIO",       "SYS_CHROOT",     "SYS_PTRACE",
    "SYS_PACCT",      "SYS_ADMIN",     "SYS_BOOT",        "SYS_NICE",       "SYS_RESOURCE",
    "SYS_TIME",       "SYS_TTY_CONFIG", "MKNOD",          "LEASE",          "AUDIT_WRITE",
    "AUDIT_CONTROL",  "SETFCAP",       "MAC_OVERRIDE",    "MAC_ADMIN",      "SYSLOG",
    "WAKE_ALARM",     "BLOCK_SUSPEND", "AUDIT_READ",      "PERFMON",        "BPF",
    "CHECKPOINT_RESTORE",
};
constexpr int kKnownCaps = static_cast<int>(sizeof kCapNames / sizeof kCapNames[0]);

// Capability numbers fit one 64-bit set.
constexpr int kMaxCaps = 64;

// The capability functions: a process only needs them when a policy drops
// a capability, so the library is opened then.
#define QEL_CAPABILITY_FUNCTIONS(X)                                                                \
  X(cap_get_bound) X(cap_drop_bound) X(cap_get_ambient) X(cap_set_ambient) X(cap_get_proc) X(cap_set_proc) \
  X(cap_get_flag) X(cap_set_flag) X(cap_free)

QEL_LAZY_LIBRARY(CapabilityLibrary, QEL_CAP_SONAME, "capability dropping", QEL_CAPABILITY_FUNCTIONS);
#undef QEL_CAPABILITY_FUNCTIONS

using Caps = LazyLibrary<CapabilityLibrary>::Table;

bool has_cap(const Caps& c, cap_t state, cap_value_t cap, cap_flag_t set) {
  cap_flag_value_t v = CAP_CLEAR;
  return c.cap_get_flag(state, cap, set, &v) == 0 && v == CAP_SET;
}

// True when cap is in some set of the process: bounding, ambient,
// effective, permitted or inheritable. A failed query counts as present.
bool held(const Caps& c, cap_value_t cap) {
  if (c.cap_get_bound(cap) != 0 || c.cap_get_ambient(cap) > 0) return true;
  cap_t now = c.cap_get_proc();
  if (now == nullptr) return true;
  bool out = has_cap(c, now, cap, CAP_EFFECTIVE) || has_cap(c, now, cap, CAP_PERMITTED) ||
             has_cap(c, now, cap, CAP_INHERITABLE);
  c.cap_free(now);
  return out;
}

}  // namespace

int cap_from_name(const char* name) {
  if (name == nullptr) return -1;
  for (int i = 0; i < kKnownCaps; ++i)
    if (strcmp(kCapNames[i], name) == 0) return i;
  return -1;
}

int last_cap() {
  auto open_fn = ensure_native(_C_open, "open");
  auto read_fn = ensure_native(_C_read, "read");
  if (open_fn == nullptr || read_fn == nullptr) return kKnownCaps - 1;
  UniqueFd fd(open_fn("/proc/sys/kernel/cap_last_cap", O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  char buf[64] = {0};
  ssize_t n = fd.valid() ? read_fn(fd.get(), buf, sizeof buf - 1) : -1;
  if (n <= 0) return kKnownCaps - 1;
  int v = 0;
  for (ssize_t i = 0; i < n && buf[i] >= '0' && buf[i] <= '9'; ++i) v = v * 10 + (buf[i] - '0');
  return v < kMaxCaps ? v : kMaxCaps - 1;
}

int drop_capabilities() {
  if (qellib_is_fnwarden()) return 0;
  if (!qellib_runtime_protection_on()) {
    qellib_debug("runtime protection is disabled");
    return 0;
  }
  // Which capabilities, and the policy that named each first.
  qellib_policy* named_by[kMaxCaps] = {};
  uint64_t wanted = 0;
  // Read only when some policy names a capability: most processes have none.
  int top = -1;
  {
    PolicyLockGuard lock;
    for_each_enabled_policy(pstate().policies, [&](qellib_policy* p) {
      if (p->enforce == 0 || p->mode != QELLIB_MODE_ENFORCE) return;
      for (int32_t i = 0; i < p->ncaps && p->drop_capabilities != nullptr; ++i) {
        const char* name = p->drop_capabilities[i];
        int cap = cap_from_name(name);
        if (cap >= 0 && top < 0) top = last_cap();
        if (cap < 0 || cap > top) {
          qellib_debug("drop capability: '%s' is not a capability of this kernel", name != nullptr ? name : "");
          continue;
        }
        if (wanted & (1ull << cap)) continue;
        wanted |= 1ull << cap;
        named_by[cap] = p;
      }
    });
  }
  if (wanted == 0) return 0;
  const Caps* caps = LazyLibrary<CapabilityLibrary>::get();
  if (caps == nullptr) return 1;  // logged by the loader
  const Caps& c = *caps;
  if (c.cap_get_bound(CAP_SETPCAP) < 0) {
    qellib_debug("libcap not supported");
    return 1;
  }
  // A capability already gone before (dropped by the program that started
  // this one, say) is not dropped now and not reported.
  uint64_t before = 0;
  for (int cap = 0; cap <= top; ++cap)
    if ((wanted & (1ull << cap)) != 0 && held(c, cap)) before |= 1ull << cap;
  int result = 0;
  // The bounding set first: it needs CAP_SETPCAP, which the sets below may lose.
  for (int cap = 0; cap <= top; ++cap) {
    if ((wanted & (1ull << cap)) == 0 || c.cap_get_bound(cap) <= 0) continue;
    if (c.cap_drop_bound(cap) != 0) {
      qellib_debug("failed to drop capability %s from the bounding set: %s", kCapNames[cap], strerror(errno));
      result = 1;
    }
  }
  for (int cap = 0; cap <= top; ++cap)
    if ((wanted & (1ull << cap)) != 0 && c.cap_get_ambient(cap) > 0) (void)c.cap_set_ambient(cap, CAP_CLEAR);
  cap_t state = c.cap_get_proc();
  if (state == nullptr) {
    qellib_debug("cap_get_proc failed");
    return 1;
  }
  cap_value_t list[kMaxCaps];
  int count = 0;
  for (int cap = 0; cap <= top; ++cap)
    if (wanted & (1ull << cap)) list[count++] = cap;
  bool ok = c.cap_set_flag(state, CAP_EFFECTIVE, count, list, CAP_CLEAR) == 0 &&
            c.cap_set_flag(state, CAP_PERMITTED, count, list, CAP_CLEAR) == 0 &&
            c.cap_set_flag(state, CAP_INHERITABLE, count, list, CAP_CLEAR) == 0;
  if (!ok) {
    qellib_debug("failed to clear capability flags, error : %s", strerror(errno));
    result = 1;
  } else if (c.cap_set_proc(state) != 0) {
    qellib_debug("cap_set_proc failed");
    result = 1;
  }
  if (c.cap_free(state) != 0) {
    qellib_debug("cap_free failed");
    result = 1;
  }
  // Only what this pass really took away is reported.
  for (int i = 0; i < count; ++i) {
    cap_value_t cap = list[i];
    if ((before & (1ull << cap)) == 0) continue;
    if (held(c, cap)) {
      qellib_debug("capability %s could not be dropped", kCapNames[cap]);
      continue;
    }
    qellib_debug("drop capability:%s", kCapNames[cap]);
    PolicyLockGuard lock;
    // The policy may have gone with a reload since: then no rule is named.
    bool listed = false;
    for_each_policy(pstate().policies, [&](qellib_policy* p) { listed |= p == named_by[cap]; });
    set_active_policy(listed ? named_by[cap] : nullptr);
    audit_event("start", "drop_capability", kCapNames[cap], nullptr, "", nullptr, kVerdictAllow,
                QELLIB_REASON_CAPABILITY_DROPPED, QELLIB_CONTROL_DROP_CAPABILITY);
    set_active_policy(nullptr);
  }
  return result;
}

void audit_clock_change(const time_t* new_time) {
  if (new_time == nullptr) return;
  // The path cache is emptied inside the pass's own critical section, as for
  // the file interposers: emptied after the lock is released, an allow of
  // the old policies could serve another thread under the new ones.
  file_reload_if_needed();
  PolicyLockGuard lock;
  if ((pstate().controls_flag & CTL_AUDIT_SYSTEMTIME_CHANGE) == 0) return;
  qellib_audit_system_time_change(time(nullptr), *new_time);
}

}  // namespace qel

using namespace qel;

extern "C" {

QEL_API int qellib_cap_from_name(const char* name) { return cap_from_name(name); }

QEL_API int get_last_cap(void) { return last_cap(); }

QEL_API int qellib_drop_capability(void) { return drop_capabilities(); }

QEL_API int qellib_audit_system_time_change(time_t old_time, time_t new_time) {
  char* from = qellib_time_rfc3339(old_time);
  char* to = qellib_time_rfc3339(new_time);
  if (from == nullptr || to == nullptr) {
    free(from);
    free(to);
    return 1;
  }
  char text[4096];
  snprintf(text, sizeof text, "container:The system time has changed from %s to %s", from, to);
  free(from);
  free(to);
  char* command = qellib_audit_cmdline() ? qellib_get_cmdline() : nullptr;
  const char* process = qellib_get_procname();
  for_each_enabled_policy(pstate().policies, [&](qellib_policy* p) {
    if (!p->audit_systemtime_change) return;
    set_active_policy(p);
    audit_event(text, "change system settings", nullptr, nullptr, process, command, kVerdictWarn,
                QELLIB_REASON_CLOCK_SET, QELLIB_CONTROL_SYSTEM_TIME);
  });
  set_active_policy(nullptr);
  free(command);
  return 0;
}

}  // extern "C"
