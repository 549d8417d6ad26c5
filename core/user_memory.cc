// Probing the caller's memory without touching it: process_vm_readv on our
// own process copies what is readable and reports EFAULT for the rest, with
// no signal. Where it is refused (a seccomp filter, an old kernel), a path
// lookup of the text (faccessat, which has no effect) tells the same for
// texts.
#include "core/user_memory.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include "core/internal.h"

namespace qel {
namespace {

// 0 unknown, 1 process_vm_readv works, 2 it is refused; atomic (relaxed).
constinit int g_vm_read = 0;

constexpr size_t kPage = 4096;
constexpr size_t kChunk = 256;

// Copies n bytes at p into out; 0, -EFAULT, or -ENOSYS when the probe is
// refused.
long copy_in(const void* p, void* out, size_t n) {
  if (__atomic_load_n(&g_vm_read, __ATOMIC_RELAXED) == 2) return -ENOSYS;
  struct iovec local = {out, n};
  struct iovec remote = {const_cast<void*>(p), n};
  long r = syscall(SYS_process_vm_readv, static_cast<long>(current_pid()), &local, 1UL, &remote, 1UL, 0UL);
  if (r == static_cast<long>(n)) {
    __atomic_store_n(&g_vm_read, 1, __ATOMIC_RELAXED);
    return 0;
  }
  if (r >= 0) return -EFAULT;  // a partial copy: the rest is not mapped
  int err = errno;
  if (err == EFAULT) return -EFAULT;
  if (err == ENOSYS || err == EPERM || err == EACCES) {
    __atomic_store_n(&g_vm_read, 2, __ATOMIC_RELAXED);
    return -ENOSYS;
  }
  return -EFAULT;  // ESRCH, ENOMEM: treat as unreadable
}

}  // namespace

bool unreadable_text(const char* p) {
  if (p == nullptr) return false;
  if (impossible_user_address(p)) return true;
  ErrnoSaver keep;
  char buf[kChunk];
  const char* at = p;
  size_t seen = 0;
  while (seen <= PATH_MAX) {
    // Never across a page end: the text may stop before the next page.
    size_t to_page = kPage - (reinterpret_cast<uintptr_t>(at) & (kPage - 1));
    size_t n = to_page < kChunk ? to_page : kChunk;
    long r = copy_in(at, buf, n);
    if (r == -ENOSYS) {
      // The kernel reads the text for the lookup before anything else.
      return syscall(SYS_faccessat, AT_FDCWD, p, F_OK) != 0 && errno == EFAULT;
    }
    if (r != 0) return true;
    if (memchr(buf, '\0', n) != nullptr) return false;
    at += n;
    seen += n;
  }
  return false;  // longer than a path: the kernel's own ENAMETOOLONG
}

bool unreadable_bytes(const void* p, size_t n) {
  if (p == nullptr || n == 0) return false;
  if (impossible_user_address(p)) return true;
  ErrnoSaver keep;
  char buf[kChunk];
  const char* at = static_cast<const char*>(p);
  while (n > 0) {
    size_t k = n < kChunk ? n : kChunk;
    long r = copy_in(at, buf, k);
    if (r == -ENOSYS) return false;  // nothing cheap tells; let the call decide
    if (r != 0) return true;
    at += k;
    n -= k;
  }
  return false;
}

bool unreadable_vector(const char* const* v) {
  if (v == nullptr) return false;
  if (impossible_user_address(v)) return true;
  ErrnoSaver keep;
  const char* texts[32];
  for (size_t i = 0;;) {
    // The pointers are copied a stretch at a time, never across a page end,
    // and only through the probe: the array may end anywhere in the stretch.
    uintptr_t at = reinterpret_cast<uintptr_t>(v + i);
    size_t to_page = (kPage - (at & (kPage - 1))) / sizeof *v;
    size_t n = to_page == 0 ? 1 : (to_page < 32 ? to_page : 32);
    long r = copy_in(v + i, texts, n * sizeof *v);
    if (r == -ENOSYS) {
      // Nothing cheap tells for the array: read it as the call itself will,
      // one pointer at a time, and probe its texts.
      for (;; ++i) {
        if (v[i] == nullptr) return false;
        if (unreadable_text(v[i])) return true;
      }
    }
    if (r != 0) return true;
    for (size_t k = 0; k < n; ++k) {
      if (texts[k] == nullptr) return false;
      if (unreadable_text(texts[k])) return true;
    }
    i += n;
  }
}

bool copy_user_bytes(void* dst, const void* src, size_t n) {
  if (n == 0) return true;
  if (src == nullptr || impossible_user_address(src)) return false;
  return copy_in(src, dst, n) == 0;
}

bool copy_user_text(char* out, size_t size, const char* src) {
  if (src == nullptr) return false;
  size_t got = 0;
  while (got < size) {
    uintptr_t at = reinterpret_cast<uintptr_t>(src) + got;
    size_t chunk = kPage - (at & (kPage - 1));
    if (chunk > size - got) chunk = size - got;
    if (!copy_user_bytes(out + got, src + got, chunk)) return false;
    if (memchr(out + got, '\0', chunk) != nullptr) return true;
    got += chunk;
  }
  return false;
}

}  // namespace qel
