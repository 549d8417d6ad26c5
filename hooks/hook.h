// The common entry of every interposer: resolve the next definition of the
// function, log the entry, and leave errno as the caller had it.
#pragma once

#include "core/internal.h"
#include "core/native.h"
#include "core/reentry.h"
#include "core/user_memory.h"
#include "policy/reload_due.h"
#include "policy/state.h"

namespace qel {

// Logs the entry of an interposer (an empty line, then "<pid> <<< name >>>").
inline void hook_enter(const char* name) {
  if (__atomic_load_n(&g_ctx.debug_level, __ATOMIC_RELAXED) == 0) return;
  qellib_debug("%s", "");
  qellib_debug("%d <<< %s >>>", current_pid(), name);
}

// True when the library judges calls now: it is initialised, and this thread
// is not inside the library's own judging work (see core/reentry.h).
inline bool may_judge() { return marker_is_set() && !judging_now(); }

// True when the library is initialised and this call interrupted its own
// work on this thread (a signal handler): the call is judged by the
// allocation-free decisions of engine/reentrant.h instead.
inline bool reentered() { return marker_is_set() && judging_now(); }

// Resolves the slot of an interposer; on failure errno is ENOSYS and null is
// returned. errno is otherwise left unchanged.
template <typename Fn>
inline Fn hook_next(Next slot) {
  void* p = next_peek(slot);
  if (p == nullptr) {
    int saved = errno;
    p = next_resolve(slot);
    if (p == nullptr) {
      errno = ENOSYS;
      return nullptr;
    }
    errno = saved;
  }
  return reinterpret_cast<Fn>(p);
}

// The next definition when a call whose road asks no reload test may go
// straight to it, as a bare forwarding wrapper would: the library is
// initialised, keeps no diagnostic log, is not at work on this thread (a
// signal handler inside our own work takes the caller's full road), has
// resolved the slot, and the policies of the last load pass judge none of
// `judged_by` (CTL_* bits). Otherwise null, and the caller takes its full
// road. One acquire load of the pass-through word (core/gate.h), the
// thread's judging depth and the slot; errno is neither read nor changed, so
// the caller forwards with nothing to restore.
template <typename Fn>
inline Fn forward_unjudged(Next slot, uint32_t judged_by) {
  if ((gate_word() & (judged_by | kGateClosed | kGateLog)) != 0 || judging_now()) return nullptr;
  return reinterpret_cast<Fn>(next_peek(slot));
}

// forward_unjudged for a call whose road runs a due reload first: also null
// when function mode judges the call (`function_mode_judges`) and is on, and
// when the reload test could ask for a pass now, so that the full road runs
// the reload and judges under what it loads. The modes come from the same
// word as the rest; the clock is read only in container mode, where the
// reload test's ten-second rule needs the current second.
template <typename Fn>
inline Fn pass_through(Next slot, uint32_t judged_by, bool function_mode_judges) {
  uint32_t stop = judged_by | kGateClosed | kGateLog | kGateBoxwarden | (function_mode_judges ? kGateFnwarden : 0);
  uint32_t word = gate_word();
  if ((word & stop) != 0 || judging_now()) return nullptr;
  // Function mode never reloads; boxwarden mode stopped above. The slot is
  // read after the clock, so that only the caller's arguments live across it.
  if ((word & kGateFnwarden) == 0 && container_check_due_at(static_cast<int64_t>(time(nullptr)))) return nullptr;
  return reinterpret_cast<Fn>(next_peek(slot));
}

// True, with errno EFAULT, when the library would read an argument the
// kernel could not read: the call fails as the kernel fails it, before
// anything here reads the argument (null is each caller's own case).
inline bool refuse_unreadable(const char* text) {
  if (!marker_is_set() || !unreadable_text(text)) return false;
  errno = EFAULT;
  return true;
}

inline bool refuse_unreadable_bytes(const void* p, size_t n) {
  if (!marker_is_set() || !unreadable_bytes(p, n)) return false;
  errno = EFAULT;
  return true;
}

// The same for a program, its argument vector and its environment.
inline bool refuse_unreadable_exec(const char* path, const char* const* argv, const char* const* envp) {
  if (!marker_is_set()) return false;
  if (!unreadable_text(path) && !unreadable_vector(argv) && !unreadable_vector(envp)) return false;
  errno = EFAULT;
  return true;
}

}  // namespace qel

// Logs the entry of an interposer once the library is initialised.
#define QEL_HOOK_ENTER(name)                             \
  do {                                                   \
    if (::qel::marker_is_set()) ::qel::hook_enter(name); \
  } while (0)

// Declares `next` as the interposer's real function, failing the call with
// ENOSYS and `fail` when it cannot be resolved.
#define QEL_HOOK_NEXT(name, fail)                                         \
  auto next = ::qel::hook_next<decltype(&name)>(::qel::Next::name);        \
  if (next == nullptr) return fail
