// Whether the kernel could read what a caller's pointer points to. An
// interposer reads its arguments before the real call does; a pointer the
// kernel would answer with EFAULT must get EFAULT here too, never a crash.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace qel {

// True for addresses no user-space mapping can hold: the first page and
// the non-canonical half of the address space. Costs a comparison.
inline bool impossible_user_address(const void* p) {
  uintptr_t a = reinterpret_cast<uintptr_t>(p);
  return a < 4096 || a >= (uintptr_t{1} << 47);
}

// True when p is not null and the zero-terminated text at p cannot be read
// (up to its terminator, or PATH_MAX bytes): the kernel would answer such a
// text with EFAULT. Null is left to each caller, since some calls accept
// it. One system call for a text within one 256-byte stretch of a page.
// Async-signal-safe; errno is left unchanged.
bool unreadable_text(const char* p);

// True when p is not null and the n bytes at p cannot be read.
bool unreadable_bytes(const void* p, size_t n);

// True when the null-terminated array of texts at v, or any text in it,
// cannot be read (an argument or environment vector); null v is false.
bool unreadable_vector(const char* const* v);

}  // namespace qel
