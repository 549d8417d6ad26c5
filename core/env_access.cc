// Reading and changing the process environment without the program's own
// getenv/setenv.
#include "core/env_access.h"

#include <errno.h>
#include <string.h>

#include "core/native.h"

extern char** environ;

namespace qel {
namespace {

using SetenvFn = int (*)(const char*, const char*, int);
SetenvFn g_setenv;  // the C library's setenv, found on first use

}  // namespace

const char* env_value(const char* name) {
  if (name == nullptr) return nullptr;
  size_t n = strlen(name);
  char** env = __atomic_load_n(&environ, __ATOMIC_RELAXED);
  if (n == 0 || env == nullptr) return nullptr;
  for (; *env != nullptr; ++env) {
    const char* e = *env;
    if (strncmp(e, name, n) == 0 && e[n] == '=') return e + n + 1;
  }
  return nullptr;
}

int env_assign(const char* name, const char* value) {
  SetenvFn fn = ensure_native(g_setenv, "setenv");
  if (fn == nullptr) return -1;
  return fn(name, value, 1);
}

}  // namespace qel
