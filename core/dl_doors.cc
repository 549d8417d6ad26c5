// Lookups by name that would hand a program the C library's function instead
// of this library's interposer, and module loads that would bind past it.
//
// The lookup routes run before anything else in the process is ready: a
// sanitizer runtime looks up its real functions with dlsym before it has
// mapped its shadow memory, and before this library's constructor has run.
// Everything the dlsym and dlvsym routes reach is therefore in this file,
// built without sanitizer instrumentation (see the library's CMake), and
// calls no function a sanitizer runtime intercepts: strings are compared
// here, the loader's object list is walked directly, and errno is kept by
// hand rather than through a helper defined elsewhere.
#include "core/dl_doors.h"

#include <dlfcn.h>
#include <elf.h>
#include <errno.h>
#include <link.h>

#include "core/internal.h"
#include "core/native.h"

namespace qel {
namespace {

constexpr const char kCLibrary[] = "libc.so.6";

using DlsymFn = void* (*)(void*, const char*);
using DlvsymFn = void* (*)(void*, const char*, const char*);

// The parts of an object's dynamic section that a lookup by name needs.
struct DynView {
  ElfW(Addr) base = 0;
  const ElfW(Sym)* symtab = nullptr;
  const char* strtab = nullptr;
  const uint32_t* gnu_hash = nullptr;
  const ElfW(Half)* versym = nullptr;
  const char* soname = nullptr;
};

// The loader relocates the dynamic section's addresses in place on this
// platform; an address below the base is still a file address.
ElfW(Addr) absolute(ElfW(Addr) base, ElfW(Addr) p) { return p < base ? p + base : p; }

DynView view_of(ElfW(Addr) base, const ElfW(Dyn)* dyn) {
  DynView v;
  v.base = base;
  ElfW(Addr) soname = 0;
  bool have_soname = false;
  for (const ElfW(Dyn)* d = dyn; d != nullptr && d->d_tag != DT_NULL; ++d) {
    switch (d->d_tag) {
      case DT_SYMTAB: v.symtab = reinterpret_cast<const ElfW(Sym)*>(absolute(base, d->d_un.d_ptr)); break;
      case DT_STRTAB: v.strtab = reinterpret_cast<const char*>(absolute(base, d->d_un.d_ptr)); break;
      case DT_GNU_HASH: v.gnu_hash = reinterpret_cast<const uint32_t*>(absolute(base, d->d_un.d_ptr)); break;
      case DT_VERSYM: v.versym = reinterpret_cast<const ElfW(Half)*>(absolute(base, d->d_un.d_ptr)); break;
      case DT_SONAME: soname = d->d_un.d_val, have_soname = true; break;
      default: break;
    }
  }
  if (have_soname && v.strtab != nullptr) v.soname = v.strtab + soname;
  return v;
}

// Whether the texts a and b are the same; strcmp is intercepted by the
// sanitizer runtimes, and these compares run before they are initialised.
bool same_text(const char* a, const char* b) {
  for (; *a == *b; ++a, ++b)
    if (*a == 0) return true;
  return false;
}

uint32_t gnu_hash(const char* name) {
  uint32_t h = 5381;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p != 0; ++p) h = h * 33 + *p;
  return h;
}

// The defined function name in v, through its GNU hash table (a hidden,
// non-default version only when no default one exists): its address, and
// whether it is an indirect function, whose address is its resolver's.
struct Found {
  void* at = nullptr;
  bool indirect = false;
};

Found find_symbol(const DynView& v, const char* name) {
  if (v.symtab == nullptr || v.strtab == nullptr || v.gnu_hash == nullptr) return {};
  const uint32_t nbuckets = v.gnu_hash[0], symoffset = v.gnu_hash[1], bloom_words = v.gnu_hash[2];
  if (nbuckets == 0) return {};
  const auto* bloom = reinterpret_cast<const ElfW(Addr)*>(v.gnu_hash + 4);
  const auto* buckets = reinterpret_cast<const uint32_t*>(bloom + bloom_words);
  const uint32_t* chain = buckets + nbuckets;
  const uint32_t h = gnu_hash(name);
  // The table's filter turns away most names that are not there with one
  // word's test, before any bucket or string is read.
  constexpr uint32_t kWordBits = sizeof(ElfW(Addr)) * 8;
  const uint32_t shift = v.gnu_hash[3];
  if (bloom_words == 0) return {};
  const ElfW(Addr) word = bloom[(h / kWordBits) % bloom_words];
  const ElfW(Addr) mask = (static_cast<ElfW(Addr)>(1) << (h % kWordBits)) |
                          (static_cast<ElfW(Addr)>(1) << ((h >> shift) % kWordBits));
  if ((word & mask) != mask) return {};
  uint32_t i = buckets[h % nbuckets];
  if (i < symoffset) return {};
  Found hidden;
  for (;; ++i) {
    const uint32_t ch = chain[i - symoffset];
    const ElfW(Sym)& s = v.symtab[i];
    const unsigned type = ELF64_ST_TYPE(s.st_info);
    if ((ch | 1) == (h | 1) && s.st_shndx != SHN_UNDEF && (type == STT_FUNC || type == STT_GNU_IFUNC) &&
        same_text(v.strtab + s.st_name, name)) {
      Found f{reinterpret_cast<void*>(v.base + s.st_value), type == STT_GNU_IFUNC};
      if (v.versym == nullptr || (v.versym[i] & 0x8000) == 0) return f;
      hidden = f;
    }
    if ((ch & 1) != 0) break;
  }
  return hidden;
}

template <typename Fn>
Fn c_library_fn(Fn& cell, const char* name) {
  Fn fn = __atomic_load_n(&cell, __ATOMIC_ACQUIRE);
  if (fn == nullptr) {
    fn = reinterpret_cast<Fn>(c_library_symbol(name));
    __atomic_store_n(&cell, fn, __ATOMIC_RELEASE);
  }
  return fn;
}

DlsymFn g_dlsym;
DlvsymFn g_dlvsym;
void* (*g_dlopen)(const char*, int);

DlsymFn real_dlsym() { return c_library_fn(g_dlsym, "dlsym"); }
DlvsymFn real_dlvsym() { return c_library_fn(g_dlvsym, "dlvsym"); }

using FindObjectFn = int (*)(void*, struct dl_find_object*);
FindObjectFn g_find_object;
bool g_find_object_looked;

// The object that holds addr. The C library's lock-free object search when
// it has one (a few nanoseconds); dladdr1 otherwise, which also searches the
// object's symbols for the nearest one and so costs microseconds in a large
// object.
struct link_map* map_of(const void* addr) {
  if (!__atomic_load_n(&g_find_object_looked, __ATOMIC_ACQUIRE)) {
    __atomic_store_n(&g_find_object, reinterpret_cast<FindObjectFn>(c_library_symbol("_dl_find_object")),
                     __ATOMIC_RELEASE);
    __atomic_store_n(&g_find_object_looked, true, __ATOMIC_RELEASE);
  }
  if (FindObjectFn find = __atomic_load_n(&g_find_object, __ATOMIC_ACQUIRE); find != nullptr) {
    struct dl_find_object r;
    return find(const_cast<void*>(addr), &r) == 0 ? r.dlfo_link_map : nullptr;
  }
  Dl_info info;
  void* extra = nullptr;
  if (dladdr1(addr, &info, &extra, RTLD_DL_LINKMAP) == 0) return nullptr;
  return static_cast<struct link_map*>(extra);
}

template <typename T>
T* cached_map(T*& cell, const void* addr) {
  T* m = __atomic_load_n(&cell, __ATOMIC_ACQUIRE);
  if (m == nullptr) {
    m = map_of(addr);
    __atomic_store_n(&cell, m, __ATOMIC_RELEASE);
  }
  return m;
}

struct link_map* g_self_map;
struct link_map* g_c_library_map;

struct link_map* self_map() { return cached_map(g_self_map, reinterpret_cast<const void*>(&map_of)); }

// The C library's object, found by its own dlsym; neither can be unloaded.
struct link_map* c_library_map() {
  DlsymFn d = real_dlsym();
  return d != nullptr ? cached_map(g_c_library_map, reinterpret_cast<const void*>(d)) : nullptr;
}

DynView view_of_map(const struct link_map* m) {
  return m != nullptr && m->l_ld != nullptr ? view_of(m->l_addr, m->l_ld) : DynView{};
}

bool is_c_library(const struct link_map* m) { return m != nullptr && m == c_library_map(); }

// This library's own symbol table, read once: the library stays loaded for
// as long as its code runs.
DynView g_self_view;
bool g_self_view_ready;

const DynView& self_view() {
  if (!__atomic_load_n(&g_self_view_ready, __ATOMIC_ACQUIRE)) {
    DynView v = view_of_map(self_map());
    if (v.symtab == nullptr) return g_self_view;  // empty until it can be read
    g_self_view = v;
    __atomic_store_n(&g_self_view_ready, true, __ATOMIC_RELEASE);
  }
  return g_self_view;
}

// This library's own definition of name (its interposer), or null.
void* own_definition(const char* name) {
  Found f = find_symbol(self_view(), name);
  return f.indirect ? nullptr : f.at;
}

// What the program gets instead of found: this library's interposer when
// found is the C library's definition of an interposed name.
void* own_instead(const char* name, void* found) {
  if (found == nullptr || !is_c_library(map_of(found))) return found;
  void* own = own_definition(name);
  return own != nullptr ? own : found;
}

// The first definition of name in the objects loaded after the caller's
// (what RTLD_NEXT means), read from each object's own symbol table: this
// library's interposer when the library or the C library comes first. For a
// caller outside the initial objects (a module opened later, whose next
// objects are its own dependencies) the search from this library on is what
// is left, which ends in the C library and so in the interposer.
template <typename Look>
void* next_after(const void* caller, const char* name, Look look) {
  struct link_map* self = self_map();
  struct link_map* from = map_of(caller);
  if (from != nullptr && self != nullptr) {
    for (struct link_map* n = from->l_next; n != nullptr; n = n->l_next) {
      if (n == self) return own_definition(name);
      Found f = find_symbol(view_of_map(n), name);
      if (f.at == nullptr) continue;
      if (is_c_library(n)) return own_definition(name);
      if (f.indirect) break;  // only the linker can resolve it
      // A success leaves no error behind, as the linker's own would.
      (void)real_dlsym()(RTLD_DEFAULT, "dlsym");
      return f.at;
    }
  }
  return look(RTLD_NEXT);
}

}  // namespace

// The names this library defines are exactly its interposers and its own
// API, so its symbol table answers (most misses at the filter); the API's
// names are not the C library's, and their lookups come back unchanged.
bool door_name(const char* name) { return own_definition(name) != nullptr; }

const char* own_object_file() {
  struct link_map* m = self_map();
  return m != nullptr ? m->l_name : nullptr;
}

// The object list is walked without the loader's lock (dl_iterate_phdr would
// take it, and is intercepted by some sanitizer runtimes): the C library is
// one of the objects loaded at start-up, which are never unloaded and come
// before every module opened later, so the part of the list walked here
// never changes. The list is the loader's initial namespace.
void* c_library_symbol(const char* name) {
  for (const struct link_map* m = _r_debug.r_map; m != nullptr; m = m->l_next) {
    DynView v = view_of_map(m);
    if (v.soname == nullptr || !same_text(v.soname, kCLibrary)) continue;
    Found f = find_symbol(v, name);
    return f.indirect ? nullptr : f.at;
  }
  return nullptr;
}

}  // namespace qel

using namespace qel;

extern "C" {

DlRoute qel_dlsym_route(void* handle, const char* name, void* caller) {
  DlsymFn real = real_dlsym();
  if (real == nullptr) return {nullptr, nullptr};
  // Everything but an interposed name, and every lookup of this library's
  // own, goes on exactly as the program asked.
  if (name == nullptr || !door_name(name) || map_of(caller) == self_map())
    return {reinterpret_cast<void*>(real), nullptr};
  const int saved = errno;
  void* found = handle == RTLD_NEXT ? next_after(caller, name, [&](void* h) { return real(h, name); })
                                    : real(handle, name);
  DlRoute r{nullptr, own_instead(name, found)};
  errno = saved;
  return r;
}

DlRoute qel_dlvsym_route(void* handle, const char* name, const char* version, void* caller) {
  DlvsymFn real = real_dlvsym();
  if (real == nullptr) return {nullptr, nullptr};
  if (name == nullptr || !door_name(name) || map_of(caller) == self_map())
    return {reinterpret_cast<void*>(real), nullptr};
  const int saved = errno;
  void* found = handle == RTLD_NEXT
                    ? next_after(caller, name, [&](void* h) { return real(h, name, version); })
                    : real(handle, name, version);
  DlRoute r{nullptr, own_instead(name, found)};
  errno = saved;
  return r;
}

DlRoute qel_dlopen_route(const char* file, int mode) {
  auto real = c_library_fn(g_dlopen, "dlopen");
  // A module bound to its own dependencies first would reach the C library
  // past the interposers; it binds as every other module does instead.
  if ((mode & RTLD_DEEPBIND) != 0) {
    mode &= ~RTLD_DEEPBIND;
    if (marker_is_set()) qellib_debug("dlopen '%s': RTLD_DEEPBIND dropped", file != nullptr ? file : "");
  }
  return {reinterpret_cast<void*>(real), reinterpret_cast<void*>(static_cast<intptr_t>(mode))};
}
}
