// Environment changes through the C library's own putenv and unsetenv. A
// host program may define functions of those names (bash does, over its
// shell variables, which do not exist yet while our constructor runs); the
// dynamic linker would bind our calls to them.
#include "core/internal.h"
#include "core/native.h"
#include "secrets/internal.h"

namespace qel {
namespace {

using PutenvFn = int (*)(char*);
using UnsetenvFn = int (*)(const char*);
constinit PutenvFn g_putenv = nullptr;
constinit UnsetenvFn g_unsetenv = nullptr;

}  // namespace

int env_put(char* text) {
  auto fn = ensure_native(g_putenv, "putenv");
  if (fn == nullptr) return -1;
  return fn(text);
}

void env_unset(const char* name) {
  auto fn = ensure_native(g_unsetenv, "unsetenv");
  if (fn != nullptr) {
    fn(name);
    return;
  }
  // Without the C library's own: remove every NAME= entry in place.
  size_t n = strlen(name);
  char** w = environ;
  if (w == nullptr) return;
  for (char** r = environ; *r != nullptr; ++r) {
    if (strncmp(*r, name, n) == 0 && (*r)[n] == '=') continue;
    *w++ = *r;
  }
  *w = nullptr;
}

}  // namespace qel
