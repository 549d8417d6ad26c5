#define _GNU_SOURCE
/* A library, preloaded ahead of qellib, that stands in for the C library's
 * mmap and mprotect: after every change of protection it reads
 * /proc/self/maps and reports each mapping that is writable and executable
 * at that moment. At exit it prints a summary line on standard error:
 *   "wxwatch: C changes, E to executable, W wx"
 * Only raw system calls are used, so it works before any constructor. */
#include <fcntl.h>
#include <stdint.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

static unsigned long g_changes, g_to_exec, g_wx;
static int g_lock;
static char g_buf[1 << 20];

static void put(const char* s, size_t n) { syscall(SYS_write, 2, s, n); }

static size_t slen(const char* s) {
  size_t n = 0;
  while (s[n] != '\0') ++n;
  return n;
}

static void put_number(unsigned long v) {
  char d[24];
  int i = sizeof d;
  do {
    d[--i] = (char)('0' + v % 10);
    v /= 10;
  } while (v != 0 && i > 0);
  put(d + i, sizeof d - (size_t)i);
}

/* Reads the mappings and reports every "?wx" one; caller holds g_lock. */
static void scan(const char* after) {
  long fd = syscall(SYS_openat, AT_FDCWD, "/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    put("wxwatch: cannot read the mappings\n", 34);
    ++g_wx;  // unknown counts as a failure: the watch must see
    return;
  }
  size_t len = 0;
  for (;;) {
    long n = syscall(SYS_read, fd, g_buf + len, sizeof g_buf - 1 - len);
    if (n <= 0) break;
    len += (size_t)n;
    if (len == sizeof g_buf - 1) break;
  }
  syscall(SYS_close, fd);
  size_t start = 0;
  for (size_t i = 0; i < len; ++i) {
    if (g_buf[i] != '\n') continue;
    /* "lo-hi perms ...": the permissions follow the first space. */
    size_t p = start;
    while (p < i && g_buf[p] != ' ') ++p;
    if (p + 3 < i && g_buf[p + 2] == 'w' && g_buf[p + 3] == 'x') {
      ++g_wx;
      put("wxwatch: wx after ", 18);
      put(after, slen(after));
      put(": ", 2);
      put(g_buf + start, i + 1 - start);
    }
    start = i + 1;
  }
}

static void lock(void) {
  while (__atomic_exchange_n(&g_lock, 1, __ATOMIC_ACQUIRE) != 0) {
  }
}
static void unlock(void) { __atomic_store_n(&g_lock, 0, __ATOMIC_RELEASE); }

static void changed(int prot, const char* what) {
  lock();
  ++g_changes;
  if (prot & PROT_EXEC) ++g_to_exec;
  scan(what);
  unlock();
}

void* mmap(void* addr, size_t len, int prot, int flags, int fd, off_t off) {
  long rc = syscall(SYS_mmap, addr, len, prot, flags, fd, off);
  if (rc == -1) return MAP_FAILED; /* errno is set */
  changed(prot, "mmap");
  return (void*)rc;
}

int mprotect(void* addr, size_t len, int prot) {
  long rc = syscall(SYS_mprotect, addr, len, prot);
  if (rc != 0) return -1;
  changed(prot, "mprotect");
  return 0;
}

__attribute__((destructor)) static void summary(void) {
  lock();
  scan("exit");
  put("wxwatch: ", 9);
  put_number(g_changes);
  put(" changes, ", 10);
  put_number(g_to_exec);
  put(" to executable, ", 16);
  put_number(g_wx);
  put(" wx\n", 4);
  unlock();
}
