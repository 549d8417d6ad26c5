// The library's own work on the current thread. An interposer reached while
// this thread is already judging a call comes from a signal handler that
// interrupted that work (open, stat and execve are async-signal-safe, so a
// handler may call them): the interrupted code may hold the library's locks
// and the allocator's, so such a call is judged by the decisions that
// allocate nothing and never wait for itself (engine/reentrant.h).
#pragma once

namespace qel {

// Depth of judging on this thread. Initial-exec TLS: a single load, with no
// allocation, safe in a signal handler and in a vfork child.
extern __thread int g_judging_depth __attribute__((tls_model("initial-exec")));

inline bool judging_now() { return __atomic_load_n(&g_judging_depth, __ATOMIC_RELAXED) != 0; }

// Marks the scope as the library's judging work. The signal fences keep the
// compiler from moving the work outside the marks.
class JudgingScope {
 public:
  JudgingScope() {
    __atomic_store_n(&g_judging_depth, g_judging_depth + 1, __ATOMIC_RELAXED);
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
  }
  ~JudgingScope() {
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    __atomic_store_n(&g_judging_depth, g_judging_depth - 1, __ATOMIC_RELAXED);
  }
  JudgingScope(const JudgingScope&) = delete;
  JudgingScope& operator=(const JudgingScope&) = delete;
};

}  // namespace qel
