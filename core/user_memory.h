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
