// Reading and changing the process environment without the program's own
// getenv/setenv.
#include "core/env_access.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "core/locks.h"
#include "core/native.h"

extern char** environ;

namespace qel {
namespace {

// True when entry is "name=...", name given with its length.
bool entry_named(const char* entry, const char* name, size_t n) {
  return strncmp(entry, name, n) == 0 && entry[n] == '=';
}

// True when the entries of env hold one named like add's "NAME=VALUE".
bool has_name_of(char* const* env, const char* add) {
  size_t n = strcspn(add, "=");
  for (; env != nullptr && *env != nullptr; ++env)
    if (entry_named(*env, add, n)) return true;
  return false;
}

using SetenvFn = int (*)(const char*, const char*, int);
SetenvFn g_setenv;  // the C library's setenv, found on first use

}  // namespace

const char* env_value(const char* name) {
  if (name == nullptr) return nullptr;
  size_t n = strlen(name);
  char** env = __atomic_load_n(&environ, __ATOMIC_RELAXED);
  if (n == 0 || env == nullptr) return nullptr;
  // Asked on judged calls too: most entries differ at the first byte, so
  // that is compared before the call.
  for (; *env != nullptr; ++env) {
    const char* e = *env;
    if (e[0] == name[0] && strncmp(e, name, n) == 0 && e[n] == '=') return e + n + 1;
  }
  return nullptr;
}

int env_assign(const char* name, const char* value) {
  SetenvFn fn = ensure_native(g_setenv, "setenv");
  if (fn == nullptr) return -1;
  return fn(name, value, 1);
}

int env_replace(const char* remove, char** add, size_t nadd) {
  size_t rn = remove != nullptr ? strlen(remove) : 0;
  GeneralLockGuard lock;
  char** old = __atomic_load_n(&environ, __ATOMIC_ACQUIRE);
  size_t count = 0;
  bool changes = false;
  for (char** e = old; e != nullptr && *e != nullptr; ++e, ++count)
    if (rn != 0 && entry_named(*e, remove, rn)) changes = true;
  for (size_t i = 0; i < nadd && !changes; ++i)
    if (add[i] != nullptr && !has_name_of(old, add[i])) changes = true;
  if (!changes) {
    for (size_t i = 0; i < nadd; ++i) free(add[i]);
    return 0;
  }
  char** env = static_cast<char**>(calloc(count + nadd + 1, sizeof(char*)));
  if (env == nullptr) {
    for (size_t i = 0; i < nadd; ++i) free(add[i]);
    return -ENOMEM;
  }
  size_t w = 0;
  for (size_t i = 0; i < count; ++i)
    if (rn == 0 || !entry_named(old[i], remove, rn)) env[w++] = old[i];
  for (size_t i = 0; i < nadd; ++i) {
    if (add[i] == nullptr) continue;
    // Checked against what is kept and what was added before it, so a name
    // given twice is added once.
    if (has_name_of(env, add[i]))
      free(add[i]);
    else
      env[w++] = add[i];
  }
  env[w] = nullptr;
  __atomic_store_n(&environ, env, __ATOMIC_RELEASE);
  return 0;
}

}  // namespace qel
