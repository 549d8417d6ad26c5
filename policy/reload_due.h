// The reload test's own first answer, made inline: a call with nothing to
// judge asks it on every call, and in container mode the test answers "no
// pass due" from the time of its last check alone on all but one call in ten
// seconds.
#pragma once

#include <stdint.h>
#include <time.h>

#include "core/context.h"
#include "policy/state.h"

namespace qel {

// Least number of seconds between two container-mode checks of the watched
// files (policy/reload.cc waits the same; policy/reload_due_test.cc holds
// the two to each other).
inline constexpr int64_t kReloadCheckInterval = 10;

// False when the reload test, asked at `now` (seconds), answers "no pass
// due" without looking at any file: function mode never reloads, and
// container mode looks at its files only once more than the interval has
// passed since its last look. True otherwise (boxwarden mode looks at its
// marker on every call), when the full test must be asked. No lock, no
// system call, errno untouched.
inline bool container_check_due_at(int64_t now) {
  return now - kReloadCheckInterval > __atomic_load_n(&g_gate.reload_check_time, __ATOMIC_RELAXED);
}
inline bool reload_test_may_ask_at(int64_t now) {
  if (g_ctx.fnwarden) return false;
  if (g_ctx.boxwarden) return true;
  return container_check_due_at(now);
}

// reload_test_may_ask_at for the current second. The clock is read only
// where it decides: in container mode, through the C library's time(),
// which reads the kernel's shared clock page without a system call.
inline bool reload_test_may_ask_now() {
  if (g_ctx.fnwarden) return false;
  if (g_ctx.boxwarden) return true;
  return container_check_due_at(static_cast<int64_t>(time(nullptr)));
}

}  // namespace qel
