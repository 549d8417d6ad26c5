// Whether the kernel could read what a caller's pointer points to. An
// interposer reads its arguments before the real call does; a pointer the
// kernel would answer with EFAULT must get EFAULT here too, never a crash.
#pragma once

#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/syscall.h>

#include "core/raw_syscall.h"

namespace qel {

// True for addresses no user-space mapping can hold: the first page and
// the non-canonical half of the address space. Costs a comparison.
inline bool impossible_user_address(const void* p) {
  uintptr_t a = reinterpret_cast<uintptr_t>(p);
  return a < 4096 || a >= (uintptr_t{1} << 47);
}

// Whether the signal-mask question below answers here: 0 unknown, 1 it
// does, 2 it does not. Atomic (relaxed).
extern int g_mask_probe;
// Not one of SIG_BLOCK, SIG_UNBLOCK, SIG_SETMASK.
inline constexpr int kNoSuchHow = 0x7fff;
// The kernel's signal set, which rt_sigprocmask copies whole.
inline constexpr size_t kKernelSigset = 8;

// Whether the page holding p can be read, asked in place (see
// core/raw_syscall.h) once the question is known to answer: 1 readable,
// 0 not, -1 when it cannot be told this way (ask unreadable_text). The
// kernel copies eight bytes of the page for a signal-mask change whose
// "how" is invalid and refuses it after the copy, with no effect.
inline int page_readable_in_place(const void* p) {
  if (impossible_user_address(p)) return 0;
  if (__atomic_load_n(&g_mask_probe, __ATOMIC_RELAXED) != 1) return -1;
  uintptr_t at = reinterpret_cast<uintptr_t>(p) & ~uintptr_t{kKernelSigset - 1};
  long r = raw_syscall4(SYS_rt_sigprocmask, kNoSuchHow, static_cast<long>(at), 0, kKernelSigset);
  if (r == -EINVAL) return 1;
  return r == -EFAULT ? 0 : -1;
}

// True when p is not null and the zero-terminated text at p cannot be read
// (up to its terminator, or PATH_MAX bytes): the kernel would answer such a
// text with EFAULT. Null is left to each caller, since some calls accept
// it. One cheap system call for each page the text touches.
// Async-signal-safe; errno is left unchanged.
bool unreadable_text(const char* p);

// True when p is not null and the n bytes at p cannot be read.
bool unreadable_bytes(const void* p, size_t n);

// True when the null-terminated array of texts at v, or any text in it,
// cannot be read (an argument or environment vector); null v is false.
bool unreadable_vector(const char* const* v);

// Makes the probes above copy through process_vm_readv (true) instead of
// asking page by page, or go back to asking (false); for tests of both roads.
void user_memory_force_copy(bool copy);

// Copies the n bytes at src into dst without faulting; false when any of
// them cannot be read, or when nothing can copy without the risk of a fault
// (the copying system call refused). Async-signal-safe; errno may change.
bool copy_user_bytes(void* dst, const void* src, size_t n);

// Copies the zero-terminated text at src into out (size bytes) without
// faulting; false when it cannot be read or does not fit. Reads up to the
// end of each page only, so a text that stops just before an unmapped page
// is read. Async-signal-safe; errno may change.
bool copy_user_text(char* out, size_t size, const char* src);

}  // namespace qel
