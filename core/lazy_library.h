// Shared libraries that only some features need (the instruction decoder,
// the site store, the capability calls), opened the first time such a
// feature runs instead of by the loader at the start of every process.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <string.h>

namespace qel {

// Opens the library `soname` with RTLD_NOW | RTLD_LOCAL, so that none of its
// names joins the program's own lookups, and stores its function names[i]
// in slots[i] for every i < count. True when all of them are there. False
// when the library or one of the functions cannot be found: a log line then
// says which, and that `feature` is off; the library is closed again and the
// slots are left null. An opened library stays loaded for the life of the
// process. errno is kept, and the loader's error text is taken here, so the
// program's next dlerror() does not report a failure of ours.
bool open_lazy_library(const char* soname, const char* feature, const char* const* names, void** slots,
                       size_t count);

// A library's function table, filled on the first call of get() in the
// process. Spec names the library and its functions (QEL_LAZY_LIBRARY below
// writes one from a list of function names):
//   struct Spec {
//     static constexpr const char* kSoname = "...";
//     static constexpr const char* kFeature = "...";   // for the log line
//     struct Table { decltype(&::f) f; ... };
//     static constexpr const char* kNames[] = {"f", ...};  // in member order
//   };
// get() returns the table, borrowed for the life of the process, or null
// when the library is missing (logged the first time only).
template <typename Spec>
class LazyLibrary {
 public:
  using Table = typename Spec::Table;
  static constexpr size_t kCount = sizeof Spec::kNames / sizeof Spec::kNames[0];
  static_assert(sizeof(Table) == kCount * sizeof(void*), "one name for each member of the table");

  static const Table* get() {
    // pthread_once also copes with a fork that interrupts the load in another
    // thread: the child runs it again.
    pthread_once(&once_, load);
    return __atomic_load_n(&ready_, __ATOMIC_ACQUIRE) ? &table_ : nullptr;
  }

 private:
  static void load() {
    void* slots[kCount] = {};
    if (!open_lazy_library(Spec::kSoname, Spec::kFeature, Spec::kNames, slots, kCount)) return;
    // Every member is a function pointer, laid out as the slots are.
    memcpy(&table_, slots, sizeof table_);
    __atomic_store_n(&ready_, true, __ATOMIC_RELEASE);
  }

  static inline pthread_once_t once_ = PTHREAD_ONCE_INIT;
  static inline constinit Table table_{};
  static inline bool ready_ = false;
};

}  // namespace qel

// The member of a Spec's Table for the C function `name`, and its entry in kNames.
#define QEL_LAZY_MEMBER(name) decltype(&::name) name;
#define QEL_LAZY_NAME(name) #name,

// Declares the Spec `spec_name` of the library `soname`, whose functions
// FUNCTIONS(X) lists as X(f) X(g) ...; `feature` names what is off without it.
#define QEL_LAZY_LIBRARY(spec_name, soname, feature, FUNCTIONS)            \
  struct spec_name {                                                       \
    static constexpr const char* kSoname = soname;                         \
    static constexpr const char* kFeature = feature;                       \
    struct Table {                                                         \
      FUNCTIONS(QEL_LAZY_MEMBER)                                           \
    };                                                                     \
    static constexpr const char* kNames[] = {FUNCTIONS(QEL_LAZY_NAME)};    \
  }
