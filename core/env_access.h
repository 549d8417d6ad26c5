// The library's reads and changes of its own process environment. A program
// may define getenv and setenv itself (bash does, and keeps its own table
// behind them), so the library never calls those names: it reads `environ`
// directly and changes it through the C library's own setenv.
#pragma once

namespace qel {

// Value of the environment variable `name` in `environ` (borrowed), or null
// when it is absent. Allocation-free and lock-free: safe in a vfork child and
// in a signal handler.
const char* env_value(const char* name);

// Sets `name` to `value` through the C library's setenv (overwriting);
// 0 on success, -1 with errno otherwise (ENOSYS when the C library's
// function cannot be found).
int env_assign(const char* name, const char* value);

}  // namespace qel
