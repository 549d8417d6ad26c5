// The library's reads and changes of its own process environment. A program
// may define getenv and setenv itself (bash does, and keeps its own table
// behind them), so the library never calls those names: it reads `environ`
// directly and changes it through the C library's own setenv.
#pragma once

#include <stddef.h>

namespace qel {

// Value of the environment variable `name` in `environ` (borrowed), or null
// when it is absent. Allocation-free and lock-free: safe in a vfork child and
// in a signal handler.
const char* env_value(const char* name);

// Sets `name` to `value` through the C library's setenv (overwriting);
// 0 on success, -1 with errno otherwise (ENOSYS when the C library's
// function cannot be found).
int env_assign(const char* name, const char* value);

// Replaces the environment in one step: a new array without the entries
// named remove (when not null) and with those of add ("NAME=VALUE" texts the
// environment owns from then on) whose names are absent, published with one
// release store under the general lock, so that another thread never walks
// a half-changed environment. The old array stays allocated (a reader may
// still be walking it). Returns 0, or -ENOMEM with the environment unchanged
// and add's texts freed.
int env_replace(const char* remove, char** add, size_t nadd);

}  // namespace qel
