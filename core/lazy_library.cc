// Opening a feature's library on first use.
#include "core/lazy_library.h"

#include <dlfcn.h>

#include "core/internal.h"

namespace qel {

bool open_lazy_library(const char* soname, const char* feature, const char* const* names, void** slots,
                       size_t count) {
  ErrnoSaver keep;
  for (size_t i = 0; i < count; ++i) slots[i] = nullptr;
  // dlopen and dlsym here are this library's own doors, which hand a lookup
  // of its own straight to the C library.
  void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    qellib_debug("cannot load %s (%s): %s is off", soname, why != nullptr ? why : "not found", feature);
    return false;
  }
  for (size_t i = 0; i < count; ++i) {
    slots[i] = dlsym(handle, names[i]);
    if (slots[i] == nullptr) {
      const char* why = dlerror();
      qellib_debug("%s has no function %s (%s): %s is off", soname, names[i], why != nullptr ? why : "",
                   feature);
      for (size_t j = 0; j < count; ++j) slots[j] = nullptr;
      dlclose(handle);
      (void)dlerror();
      return false;
    }
  }
  qellib_debug("loaded %s for %s", soname, feature);
  return true;
}

}  // namespace qel
