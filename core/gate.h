// The pass-through word: what an interposer with nothing to judge must know
// before it forwards a call at once, kept in one word so that it is read
// with a single acquire load. Every place that changes one of its inputs
// (the initialised marker, the log level, function and boxwarden mode, the
// published control flags) changes the word with it, through the setters
// below; a word that is not zero under a call's mask sends that call down
// its full road.
#pragma once

#include <stdint.h>

namespace qel {

// The library is not initialised (or is shutting down): set until start-up
// completes, set again by the destructor and by a context reset.
inline constexpr uint32_t kGateClosed = 1u << 31;
// A diagnostic log is kept (the log level is not zero).
inline constexpr uint32_t kGateLog = 1u << 30;
// Function mode is on.
inline constexpr uint32_t kGateFnwarden = 1u << 29;
// Boxwarden mode is on.
inline constexpr uint32_t kGateBoxwarden = 1u << 28;
// The control flags (CTL_* bits) of the last completed load pass. A flag that
// does not fit here sets all of them, so that every call is judged.
inline constexpr uint32_t kGateControls = kGateBoxwarden - 1;

// The word, and the second of the container-mode reload test's last look at
// its files (policy/reload.cc writes it): the two things the gate reads from
// memory besides the thread's judging depth and the call's own slot, kept on
// one cache line of their own.
struct alignas(64) Gate {
  uint32_t word;
  int64_t reload_check_time;
};

extern Gate g_gate;

// The word as last published (acquire: what was written before a bit was
// cleared is seen by a reader that sees it clear).
inline uint32_t gate_word() { return __atomic_load_n(&g_gate.word, __ATOMIC_ACQUIRE); }

// Replaces the bits under `mask` with `bits`, leaving the others as they are
// (writers of different inputs may race).
inline void gate_assign(uint32_t mask, uint32_t bits) {
  uint32_t old = __atomic_load_n(&g_gate.word, __ATOMIC_RELAXED);
  while (!__atomic_compare_exchange_n(&g_gate.word, &old, (old & ~mask) | (bits & mask), true, __ATOMIC_RELEASE,
                                      __ATOMIC_RELAXED)) {
  }
}

inline void gate_set(uint32_t bit, bool on) { gate_assign(bit, on ? bit : 0); }

inline void gate_publish_controls(uint32_t flags) {
  gate_assign(kGateControls, (flags & ~kGateControls) != 0 ? kGateControls : flags);
}

}  // namespace qel
