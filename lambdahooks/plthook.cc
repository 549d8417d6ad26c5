// The slot-rewriting engine: finds a loaded module's dynamic tables through
// its link-map entry, lists the slots of its imported functions (PLT slots
// and, for code that calls through the GOT, general-relocation slots), and
// writes one slot, lifting a read-only page's protection only for the write.
#include <dlfcn.h>
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "lambdahooks/internal.h"

struct plthook {
  const Elf64_Sym* symtab;
  const char* strtab;
  size_t strsz;
  uintptr_t base;
  const Elf64_Rela* rela;  // DT_JMPREL, or DT_RELA when the module has no PLT relocations
  size_t rela_count;
  uint32_t slot_type;  // R_X86_64_JUMP_SLOT for DT_JMPREL, R_X86_64_GLOB_DAT for DT_RELA
  uintptr_t relro_start;
  uintptr_t relro_end;
  // A module with both tables also calls through GOT slots of its general
  // relocations (objects built without a PLT): those are listed after the
  // PLT slots.
  const Elf64_Rela* glob_rela;
  size_t glob_count;
  // The mapping that held the last slot written, and its protection.
  uintptr_t map_start;
  uintptr_t map_end;
  int map_prot;
};

namespace qel::lambdahooks {
namespace {

char g_error[512];
size_t g_page_size;

__attribute__((format(printf, 1, 2))) void set_error(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(g_error, sizeof g_error, fmt, ap);
  va_end(ap);
}

size_t page_size() {
  if (g_page_size == 0) {
    long n = sysconf(_SC_PAGESIZE);
    g_page_size = n > 0 ? static_cast<size_t>(n) : 4096;
  }
  return g_page_size;
}

// The read-only-after-relocation region of the module whose dynamic array
// is at `dynamic`, from the program headers the loader mapped.
struct RelroSearch {
  const void* dynamic;
  bool found;
  uintptr_t start;
  uintptr_t end;
};

int relro_of_module(struct dl_phdr_info* info, size_t, void* data) {
  auto* s = static_cast<RelroSearch*>(data);
  bool ours = false;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_DYNAMIC &&
        info->dlpi_addr + ph.p_vaddr == reinterpret_cast<uintptr_t>(s->dynamic))
      ours = true;
  }
  if (!ours) return 0;
  s->found = true;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_GNU_RELRO) {
      s->start = info->dlpi_addr + ph.p_vaddr;
      s->end = s->start + ph.p_memsz;
      break;
    }
  }
  return 1;
}

int from_link_map(plthook_t** out, const struct link_map* lm) {
  const Elf64_Dyn* dyn = lm->l_ld;
  const Elf64_Dyn* tag[DT_NUM] = {};
  for (const Elf64_Dyn* d = dyn; d != nullptr && d->d_tag != DT_NULL; ++d)
    if (d->d_tag >= 0 && d->d_tag < DT_NUM && tag[d->d_tag] == nullptr) tag[d->d_tag] = d;
  if (tag[DT_SYMTAB] == nullptr) {
    set_error("failed to find DT_SYMTAB");
    return PLTHOOK_INTERNAL_ERROR;
  }
  if (tag[DT_SYMENT] == nullptr) {
    set_error("failed to find DT_SYMENT");
    return PLTHOOK_INTERNAL_ERROR;
  }
  if (tag[DT_SYMENT]->d_un.d_val != sizeof(Elf64_Sym)) {
    set_error("DT_SYMENT size %lu != %lu", static_cast<unsigned long>(tag[DT_SYMENT]->d_un.d_val),
              static_cast<unsigned long>(sizeof(Elf64_Sym)));
    return PLTHOOK_INTERNAL_ERROR;
  }
  if (tag[DT_STRTAB] == nullptr) {
    set_error("failed to find DT_STRTAB");
    return PLTHOOK_INTERNAL_ERROR;
  }
  if (tag[DT_STRSZ] == nullptr) {
    set_error("failed to find DT_STRSZ");
    return PLTHOOK_INTERNAL_ERROR;
  }

  plthook_t h{};
  h.symtab = reinterpret_cast<const Elf64_Sym*>(tag[DT_SYMTAB]->d_un.d_ptr);
  h.strtab = reinterpret_cast<const char*>(tag[DT_STRTAB]->d_un.d_ptr);
  h.strsz = tag[DT_STRSZ]->d_un.d_val;
  h.base = lm->l_addr;

  const Elf64_Rela* general = nullptr;
  size_t general_count = 0;
  if (tag[DT_RELA] != nullptr) {
    if (tag[DT_RELASZ] == nullptr || tag[DT_RELAENT] == nullptr) {
      set_error("failed to find 0x%x", tag[DT_RELASZ] == nullptr ? DT_RELASZ : DT_RELAENT);
      return PLTHOOK_INTERNAL_ERROR;
    }
    if (tag[DT_RELAENT]->d_un.d_val != sizeof(Elf64_Rela)) {
      set_error("DT_RELAENT size %lu != %lu", static_cast<unsigned long>(tag[DT_RELAENT]->d_un.d_val),
                static_cast<unsigned long>(sizeof(Elf64_Rela)));
      return PLTHOOK_INTERNAL_ERROR;
    }
    general = reinterpret_cast<const Elf64_Rela*>(tag[DT_RELA]->d_un.d_ptr);
    general_count = tag[DT_RELASZ]->d_un.d_val / sizeof(Elf64_Rela);
  }
  if (tag[DT_JMPREL] != nullptr) {
    if (tag[DT_PLTRELSZ] == nullptr) {
      set_error("failed to find DT_PLTRELSZ");
      return PLTHOOK_INTERNAL_ERROR;
    }
    h.rela = reinterpret_cast<const Elf64_Rela*>(tag[DT_JMPREL]->d_un.d_ptr);
    h.rela_count = tag[DT_PLTRELSZ]->d_un.d_val / sizeof(Elf64_Rela);
    h.slot_type = R_X86_64_JUMP_SLOT;
    h.glob_rela = general;
    h.glob_count = general_count;
  } else if (general != nullptr) {
    h.rela = general;
    h.rela_count = general_count;
    h.slot_type = R_X86_64_GLOB_DAT;
  } else {
    set_error("failed to find DT_JMPREL");
    return PLTHOOK_INTERNAL_ERROR;
  }

  // Whatever the binding flags: a lazily bound module's GOT slots of
  // general relocations lie in this region too.
  RelroSearch relro{lm->l_ld, false, 0, 0};
  dl_iterate_phdr(relro_of_module, &relro);
  h.relro_start = relro.start;
  h.relro_end = relro.end;
  (void)page_size();

  auto* p = static_cast<plthook_t*>(malloc(sizeof(plthook_t)));
  if (p == nullptr) {
    set_error("failed to allocate memory: %lu bytes", static_cast<unsigned long>(sizeof(plthook_t)));
    return PLTHOOK_OUT_OF_MEMORY;
  }
  *p = h;
  *out = p;
  return PLTHOOK_SUCCESS;
}

// Reads a lower-case hexadecimal number at *s, advancing past it.
uintptr_t read_hex(const char** s) {
  uintptr_t v = 0;
  for (;; ++*s) {
    char c = **s;
    if (c >= '0' && c <= '9')
      v = v * 16 + static_cast<uintptr_t>(c - '0');
    else if (c >= 'a' && c <= 'f')
      v = v * 16 + static_cast<uintptr_t>(c - 'a' + 10);
    else
      return v;
  }
}

// One line of /proc/self/maps: the range and its protection; false when the
// line does not start with "start-end perms".
bool parse_maps_line(const char* line, uintptr_t* start, uintptr_t* end, int* prot) {
  const char* s = line;
  *start = read_hex(&s);
  if (*s++ != '-') return false;
  *end = read_hex(&s);
  if (*s++ != ' ' || strlen(s) < 4) return false;
  *prot = (s[0] == 'r' ? PROT_READ : 0) | (s[1] == 'w' ? PROT_WRITE : 0) | (s[2] == 'x' ? PROT_EXEC : 0);
  return true;
}

}  // namespace

int open_link_map(plthook_t** out, const struct link_map* lm) {
  *out = nullptr;
  return from_link_map(out, lm);
}

namespace {

enum class Walk { kStopped, kEnded, kUnreadable };

// Calls fn(start, end, prot) for each line of /proc/self/maps until it
// returns true; kUnreadable (with the error set) when the file cannot be
// opened.
template <typename Fn>
Walk each_mapping(Fn&& fn) {
  int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    set_error("failed to open /proc/self/maps");
    return Walk::kUnreadable;
  }
  // Lines are taken whole from a buffer that is refilled behind the last
  // complete line; a line longer than the buffer is skipped.
  char buf[4096 + 1];
  size_t have = 0;
  bool skipping = false;
  Walk rc = Walk::kEnded;
  for (;;) {
    ssize_t n = read(fd, buf + have, sizeof buf - 1 - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<size_t>(n);
    buf[have] = '\0';
    char* line = buf;
    for (char* nl; (nl = static_cast<char*>(memchr(line, '\n', have - static_cast<size_t>(line - buf)))) != nullptr;
         line = nl + 1) {
      *nl = '\0';
      if (skipping) {
        skipping = false;
        continue;
      }
      uintptr_t s = 0, e = 0;
      int p = 0;
      if (parse_maps_line(line, &s, &e, &p) && fn(s, e, p)) {
        rc = Walk::kStopped;
        goto done;
      }
    }
    have -= static_cast<size_t>(line - buf);
    memmove(buf, line, have);
    if (have == sizeof buf - 1) {
      have = 0;
      skipping = true;
    }
  }
done:
  close(fd);
  return rc;
}

// One reading of every mapping, in address order, that slot writes look up
// while a pass holds it (hold_mappings): a process with hundreds of mappings
// then pays for one reading instead of one per module.
struct Mapping {
  uintptr_t start;
  uintptr_t end;
  int prot;
};
struct HeldMappings {
  bool wanted;
  bool taken;
  Mapping* items;
  size_t count;
  size_t capacity;
};
HeldMappings g_held;

void drop_held() {
  free(g_held.items);
  g_held.items = nullptr;
  g_held.count = g_held.capacity = 0;
  g_held.taken = false;
}

// Reads the mappings into g_held; false (with nothing held) on failure.
bool take_held() {
  drop_held();
  bool ok = true;
  Walk rc = each_mapping([&ok](uintptr_t s, uintptr_t e, int p) {
    if (g_held.count == g_held.capacity) {
      size_t cap = g_held.capacity == 0 ? 256 : g_held.capacity * 2;
      auto* grown = static_cast<Mapping*>(realloc(g_held.items, cap * sizeof(Mapping)));
      if (grown == nullptr) {
        ok = false;
        return true;
      }
      g_held.items = grown;
      g_held.capacity = cap;
    }
    g_held.items[g_held.count++] = Mapping{s, e, p};
    return false;
  });
  if (!ok || rc != Walk::kEnded) {
    drop_held();
    return false;
  }
  g_held.taken = true;
  return true;
}

// The held mapping that holds addr; false when none does.
bool held_mapping_of(uintptr_t addr, uintptr_t* start, uintptr_t* end, int* prot) {
  size_t lo = 0, hi = g_held.count;
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    const Mapping& m = g_held.items[mid];
    if (addr < m.start) {
      hi = mid;
    } else if (addr >= m.end) {
      lo = mid + 1;
    } else {
      *start = m.start;
      *end = m.end;
      *prot = m.prot;
      return true;
    }
  }
  return false;
}

// mapping_of through the held reading when a pass holds one. An address the
// reading does not hold (a module mapped since) gets one fresh reading.
int find_mapping(uintptr_t addr, uintptr_t* start, uintptr_t* end, int* prot) {
  if (!g_held.wanted) return mapping_of(addr, start, end, prot);
  if (g_held.taken && held_mapping_of(addr, start, end, prot)) return PLTHOOK_SUCCESS;
  if (take_held() && held_mapping_of(addr, start, end, prot)) return PLTHOOK_SUCCESS;
  return mapping_of(addr, start, end, prot);
}

}  // namespace

int mapping_of(uintptr_t addr, uintptr_t* start, uintptr_t* end, int* prot) {
  Walk rc = each_mapping([&](uintptr_t s, uintptr_t e, int p) {
    if (!(s <= addr && addr < e)) return false;
    *start = s;
    *end = e;
    *prot = p;
    return true;
  });
  if (rc == Walk::kStopped) return PLTHOOK_SUCCESS;
  if (rc == Walk::kEnded) set_error("Could not find a mapped region containing %p", reinterpret_cast<void*>(addr));
  return PLTHOOK_INTERNAL_ERROR;
}

void hold_mappings() {
  drop_held();
  g_held.wanted = true;
}

void release_mappings() {
  drop_held();
  g_held.wanted = false;
}

int write_slot(plthook_t* h, void** slot, void* value, void** old) {
  uintptr_t at = reinterpret_cast<uintptr_t>(slot);
  if (!(h->map_start <= at && at < h->map_end)) {
    int rc = find_mapping(at, &h->map_start, &h->map_end, &h->map_prot);
    if (rc != PLTHOOK_SUCCESS) {
      h->map_start = h->map_end = 0;
      return rc;
    }
  }
  void* before = __atomic_load_n(slot, __ATOMIC_RELAXED);
  if (h->map_prot & PROT_WRITE) {
    __atomic_store_n(slot, value, __ATOMIC_RELEASE);
    if (old != nullptr) *old = before;
    return PLTHOOK_SUCCESS;
  }
  // A read-only page (the RELRO region after relocation) is writable for
  // this one store only, and gets back exactly the protection it had.
  size_t ps = page_size();
  void* page = reinterpret_cast<void*>(at & ~(ps - 1));
  if (mprotect(page, ps, h->map_prot | PROT_WRITE) != 0) {
    set_error("Could not change the process memory protection at %p: %s", page, strerror(errno));
    return PLTHOOK_INTERNAL_ERROR;
  }
  __atomic_store_n(slot, value, __ATOMIC_RELEASE);
  if (mprotect(page, ps, h->map_prot) != 0) {
    set_error("Could not restore the process memory protection at %p: %s", page, strerror(errno));
    return PLTHOOK_INTERNAL_ERROR;
  }
  if (old != nullptr) *old = before;
  return PLTHOOK_SUCCESS;
}

bool slot_in_relro(const plthook_t* h, const void* slot) {
  uintptr_t at = reinterpret_cast<uintptr_t>(slot);
  return h->relro_start != 0 && h->relro_start <= at && at < h->relro_end;
}

}  // namespace qel::lambdahooks

using namespace qel::lambdahooks;

extern "C" {

QEL_API int plthook_open(plthook_t** plthook_out, const char* filename) {
  if (plthook_out == nullptr) {
    set_error("invalid argument: The first argument is null.");
    return PLTHOOK_INVALID_ARGUMENT;
  }
  *plthook_out = nullptr;
  struct link_map* lm = nullptr;
  void* h = dlopen(filename, RTLD_LAZY | RTLD_NOLOAD);
  if (h == nullptr) {
    const char* e = dlerror();
    set_error("dlopen error: %s", e != nullptr ? e : "");
    return PLTHOOK_FILE_NOT_FOUND;
  }
  if (dlinfo(h, RTLD_DI_LINKMAP, &lm) != 0 || lm == nullptr) {
    set_error("dlinfo error");
    dlclose(h);
    return PLTHOOK_FILE_NOT_FOUND;
  }
  // The module stays loaded: RTLD_NOLOAD found it loaded already.
  dlclose(h);
  return from_link_map(plthook_out, lm);
}

QEL_API int plthook_open_by_handle(plthook_t** plthook_out, void* handle) {
  if (plthook_out == nullptr) {
    set_error("invalid argument: The first argument is null.");
    return PLTHOOK_INVALID_ARGUMENT;
  }
  *plthook_out = nullptr;
  if (handle == nullptr) {
    set_error("NULL handle");
    return PLTHOOK_FILE_NOT_FOUND;
  }
  struct link_map* lm = nullptr;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &lm) != 0 || lm == nullptr) {
    set_error("dlinfo error");
    return PLTHOOK_FILE_NOT_FOUND;
  }
  return from_link_map(plthook_out, lm);
}

QEL_API int plthook_open_by_address(plthook_t** plthook_out, void* address) {
  if (plthook_out == nullptr) {
    set_error("invalid argument: The first argument is null.");
    return PLTHOOK_INVALID_ARGUMENT;
  }
  *plthook_out = nullptr;
  Dl_info info;
  struct link_map* lm = nullptr;
  if (dladdr1(address, &info, reinterpret_cast<void**>(&lm), RTLD_DL_LINKMAP) == 0 || lm == nullptr) {
    set_error("dladdr error");
    return PLTHOOK_FILE_NOT_FOUND;
  }
  return from_link_map(plthook_out, lm);
}

QEL_API int plthook_enum(plthook_t* h, unsigned int* pos, const char** name_out, void*** addr_out) {
  if (h == nullptr || pos == nullptr || name_out == nullptr || addr_out == nullptr) {
    if (name_out != nullptr) *name_out = nullptr;
    if (addr_out != nullptr) *addr_out = nullptr;
    return -1;
  }
  size_t total = h->rela_count + h->glob_count;
  for (size_t i = *pos; i < total; ++i) {
    bool plt = i < h->rela_count;
    const Elf64_Rela& r = plt ? h->rela[i] : h->glob_rela[i - h->rela_count];
    uint32_t want = plt ? h->slot_type : static_cast<uint32_t>(R_X86_64_GLOB_DAT);
    if (ELF64_R_TYPE(r.r_info) != want) continue;
    size_t sym = ELF64_R_SYM(r.r_info);
    size_t name = h->symtab[sym].st_name;
    if (name + 1 > h->strsz) {
      set_error("too big section header string table index: %lu", static_cast<unsigned long>(name));
      return PLTHOOK_INVALID_FILE_FORMAT;
    }
    *name_out = h->strtab + name;
    *addr_out = reinterpret_cast<void**>(h->base + r.r_offset);
    *pos = static_cast<unsigned int>(i + 1);
    return 0;
  }
  *name_out = nullptr;
  *addr_out = nullptr;
  *pos = static_cast<unsigned int>(total);
  return -1;
}

QEL_API int plthook_replace(plthook_t* h, const char* funcname, void* funcaddr, void** oldfunc) {
  if (h == nullptr) {
    set_error("invalid argument: The first argument is null.");
    return PLTHOOK_INVALID_ARGUMENT;
  }
  if (funcname == nullptr) {
    set_error("invalid argument: The function name is null.");
    return PLTHOOK_INVALID_ARGUMENT;
  }
  size_t len = strlen(funcname);
  unsigned int pos = 0;
  const char* name;
  void** slot;
  int rc;
  while ((rc = plthook_enum(h, &pos, &name, &slot)) == 0) {
    if (strncmp(name, funcname, len) == 0 && (name[len] == '\0' || name[len] == '@'))
      return write_slot(h, slot, funcaddr, oldfunc);
  }
  if (rc != -1) return rc;
  set_error("no such function: %s", funcname);
  return PLTHOOK_FUNCTION_NOT_FOUND;
}

QEL_API void plthook_close(plthook_t* h) { free(h); }

QEL_API const char* plthook_error(void) { return g_error; }

}  // extern "C"
