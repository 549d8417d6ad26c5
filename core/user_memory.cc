// Probing the caller's memory without touching what cannot be touched.
// Readability is a property of whole pages, so one question per page is
// enough: the kernel copies eight bytes of the page for a signal-mask
// change whose "how" is invalid, which it refuses with EINVAL after the copy
// and before any effect, or answers EFAULT when the page cannot be read.
// Once a page is known readable, the text in it is read here directly. Where
// that answer cannot be trusted (checked once, on an address that can never
// be read), process_vm_readv on our own process copies what is readable and
// reports EFAULT for the rest; where that is refused too (a seccomp filter,
// an old kernel), a path lookup of the text (faccessat, which has no effect)
// tells the same for texts.
#include "core/user_memory.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include "core/internal.h"

namespace qel {

constinit int g_mask_probe = 0;

namespace {

// 0 unknown, 1 process_vm_readv works, 2 it is refused; atomic (relaxed).
constinit int g_vm_read = 0;

constexpr size_t kPage = 4096;
constexpr size_t kChunk = 256;

// The raw question for the page holding p: 0 readable, -EFAULT not, or
// another negative errno when the answer is not the expected one.
long ask_mask(const void* p) {
  uintptr_t at = reinterpret_cast<uintptr_t>(p) & ~uintptr_t{kKernelSigset - 1};
  long r = syscall(SYS_rt_sigprocmask, kNoSuchHow, reinterpret_cast<void*>(at), nullptr, kKernelSigset);
  if (r == 0) return -EIO;  // an effect was possible: never trust it again
  return errno == EINVAL ? 0 : -errno;
}

// True when the signal-mask question can be trusted here: it refuses an
// address that can never be read and passes one that surely can.
bool mask_probe_works() {
  int state = __atomic_load_n(&g_mask_probe, __ATOMIC_RELAXED);
  if (state != 0) return state == 1;
  static const char kReadable[kKernelSigset] = {0};
  bool works = ask_mask(reinterpret_cast<const void*>(uintptr_t{1} << 47)) == -EFAULT && ask_mask(kReadable) == 0;
  __atomic_store_n(&g_mask_probe, works ? 1 : 2, __ATOMIC_RELAXED);
  return works;
}

// 1 when the page holding p can be read, 0 when not, -1 when the question
// cannot be asked this way.
int page_readable(const void* p) {
  if (!mask_probe_works()) return -1;
  long r = ask_mask(p);
  if (r == 0) return 1;
  if (r == -EFAULT) return 0;
  __atomic_store_n(&g_mask_probe, 2, __ATOMIC_RELAXED);
  return -1;
}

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

uintptr_t page_of(const void* p) { return reinterpret_cast<uintptr_t>(p) & ~uintptr_t{kPage - 1}; }

// The pages one probe has found readable, so that the texts of a vector,
// which usually share a few pages, cost one question per page.
struct KnownPages {
  static constexpr int kSlots = 8;
  uintptr_t page[kSlots] = {};
  int next = 0;
  bool has(uintptr_t pg) const {
    for (uintptr_t q : page)
      if (q == pg && pg != 0) return true;
    return false;
  }
  void add(uintptr_t pg) {
    page[next] = pg;
    next = (next + 1) % kSlots;
  }
};

// 1 when every page of [p, p + n) can be read, 0 when one cannot, -1 when
// the question cannot be asked this way.
int range_readable(const void* p, size_t n, KnownPages* known) {
  uintptr_t first = page_of(p);
  uintptr_t last = page_of(static_cast<const char*>(p) + n - 1);
  for (uintptr_t pg = first;; pg += kPage) {
    if (known == nullptr || !known->has(pg)) {
      // The page's first question is asked at p itself in the first page,
      // which lies in it whatever the alignment.
      int r = page_readable(pg == first ? p : reinterpret_cast<const void*>(pg));
      if (r != 1) return r;
      if (known != nullptr) known->add(pg);
    }
    if (pg == last) return 1;
  }
}

// Whether the text at p can be read by pages: 1 readable, 0 not, -1 when
// the question cannot be asked this way.
int text_readable_by_pages(const char* p, KnownPages* known) {
  const char* at = p;
  size_t seen = 0;
  while (seen <= PATH_MAX) {
    if (known == nullptr || !known->has(page_of(at))) {
      int r = page_readable(at);
      if (r != 1) return r;
      if (known != nullptr) known->add(page_of(at));
    }
    size_t to_page = kPage - (reinterpret_cast<uintptr_t>(at) & (kPage - 1));
    if (memchr(at, '\0', to_page) != nullptr) return 1;
    at += to_page;
    seen += to_page;
  }
  return 1;  // longer than a path: the kernel's own ENAMETOOLONG
}

bool unreadable_text_by_copy(const char* p) {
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

}  // namespace

void user_memory_force_copy(bool copy) { __atomic_store_n(&g_mask_probe, copy ? 2 : 0, __ATOMIC_RELAXED); }

bool unreadable_text(const char* p) {
  if (p == nullptr) return false;
  if (impossible_user_address(p)) return true;
  ErrnoSaver keep;
  int r = text_readable_by_pages(p, nullptr);
  if (r >= 0) return r == 0;
  return unreadable_text_by_copy(p);
}

bool unreadable_bytes(const void* p, size_t n) {
  if (p == nullptr || n == 0) return false;
  if (impossible_user_address(p)) return true;
  ErrnoSaver keep;
  int by_pages = range_readable(p, n, nullptr);
  if (by_pages >= 0) return by_pages == 0;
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

namespace {

bool unreadable_vector_by_copy(const char* const* v) {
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

// Whether the vector at v and its texts can be read by pages: 1 readable,
// 0 not, -1 when the question cannot be asked this way. Each pointer is
// read only once its page is known readable, and none past the terminator.
int vector_readable_by_pages(const char* const* v, KnownPages* known) {
  for (size_t i = 0;; ++i) {
    const char* const* slot = v + i;
    if (impossible_user_address(slot)) return 0;
    int r = range_readable(slot, sizeof *slot, known);
    if (r != 1) return r;
    const char* text = *slot;
    if (text == nullptr) return 1;
    if (impossible_user_address(text)) return 0;
    r = text_readable_by_pages(text, known);
    if (r != 1) return r;
  }
}

}  // namespace

bool unreadable_vector(const char* const* v) {
  if (v == nullptr) return false;
  if (impossible_user_address(v)) return true;
  ErrnoSaver keep;
  KnownPages known;
  int r = vector_readable_by_pages(v, &known);
  if (r >= 0) return r == 0;
  return unreadable_vector_by_copy(v);
}

// The copies go through process_vm_readv alone: a program may unmap the
// memory from another thread between a question about a page and a read of
// it, and a copy must never fault.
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
