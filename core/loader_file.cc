// The dynamic loader recognised by its file: the same inode as an installed
// loader, or an ELF object that identifies itself as one.
#include "core/loader_file.h"

#include <elf.h>
#include <fcntl.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/internal.h"
#include "core/own_file.h"

namespace qel {
namespace {

constexpr const char* kLoaderFiles[] = {"/lib64/ld-linux-x86-64.so.2", "/lib/ld-musl-x86_64.so.1"};
constexpr const char* kLoaderSonames[] = {"ld-linux-x86-64.so.2", "ld-musl-x86_64.so.1"};

// Program headers and dynamic entries beyond these counts are not a
// loader's; the bound keeps a hostile file from costing more than a few reads.
constexpr uint16_t kMaxPhdrs = 64;
constexpr uint64_t kMaxDynamic = 512;

// The file offset of virtual address vaddr, through the PT_LOAD header that
// maps it from the file; false when none does.
bool file_offset(const Elf64_Phdr* ph, uint16_t n, uint64_t vaddr, uint64_t* off) {
  for (uint16_t i = 0; i < n; ++i) {
    if (ph[i].p_type != PT_LOAD) continue;
    if (vaddr >= ph[i].p_vaddr && vaddr - ph[i].p_vaddr < ph[i].p_filesz) {
      *off = ph[i].p_offset + (vaddr - ph[i].p_vaddr);
      return true;
    }
  }
  return false;
}

bool pread_all(void* ctx, uint64_t off, void* buf, size_t n) {
  int fd = *static_cast<int*>(ctx);
  size_t got = 0;
  while (got < n) {
    ssize_t r = pread(fd, static_cast<char*>(buf) + got, n - got, static_cast<off_t>(off + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

bool same_file(const struct stat& a, const char* path) {
  struct stat b;
  if (syscall(SYS_newfstatat, AT_FDCWD, path, &b, 0) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

bool elf_is_loader(ReadAt read, void* ctx) {
  Elf64_Ehdr eh;
  if (!read(ctx, 0, &eh, sizeof eh)) return false;
  if (memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64) return false;
  if (eh.e_type != ET_DYN || eh.e_phentsize != sizeof(Elf64_Phdr)) return false;
  if (eh.e_phnum == 0 || eh.e_phnum > kMaxPhdrs) return false;
  Elf64_Phdr ph[kMaxPhdrs];
  if (!read(ctx, eh.e_phoff, ph, eh.e_phnum * sizeof(Elf64_Phdr))) return false;
  const Elf64_Phdr* dyn = nullptr;
  for (uint16_t i = 0; i < eh.e_phnum; ++i) {
    if (ph[i].p_type == PT_INTERP) return false;  // a program, started by a loader
    if (ph[i].p_type == PT_DYNAMIC) dyn = &ph[i];
  }
  if (dyn == nullptr) return false;
  uint64_t count = dyn->p_filesz / sizeof(Elf64_Dyn);
  if (count > kMaxDynamic) count = kMaxDynamic;
  uint64_t strtab = 0, soname = 0, strsz = 0;
  bool have_strtab = false, have_soname = false;
  for (uint64_t i = 0; i < count; ++i) {
    Elf64_Dyn d;
    if (!read(ctx, dyn->p_offset + i * sizeof d, &d, sizeof d)) return false;
    if (d.d_tag == DT_NULL) break;
    if (d.d_tag == DT_STRTAB) strtab = d.d_un.d_ptr, have_strtab = true;
    if (d.d_tag == DT_STRSZ) strsz = d.d_un.d_val;
    if (d.d_tag == DT_SONAME) soname = d.d_un.d_val, have_soname = true;
  }
  if (!have_strtab || !have_soname || soname >= strsz) return false;
  uint64_t off;
  if (!file_offset(ph, eh.e_phnum, strtab, &off)) return false;
  for (const char* want : kLoaderSonames) {
    size_t n = strlen(want) + 1;  // the name and its terminator
    if (soname + n > strsz) continue;
    char got[32];
    if (n > sizeof got || !read(ctx, off + soname, got, n)) continue;
    if (memcmp(got, want, n) == 0) return true;
  }
  return false;
}

bool loader_file(const char* path) {
  if (path == nullptr) return false;
  ErrnoSaver keep;
  struct stat st;
  UniqueFd fd(open_own_file(path, OwnLink::kFollow, &st));
  if (!fd.valid()) return false;
  for (const char* loader : kLoaderFiles)
    if (same_file(st, loader)) return true;
  int raw = fd.get();
  return elf_is_loader(pread_all, &raw);
}

bool started_as_loader() {
  // AT_BASE is where the kernel put the interpreter; 0 means it ran none.
  return getauxval(AT_BASE) == 0;
}

}  // namespace qel
