/* Runs printenv LD_PRELOAD with an environment holding one large entry,
 * after making every large allocation of the process fail (this program's
 * malloc family stands in for the C library's, for the library too). The
 * library cannot copy the entry into the child's environment: the exec must
 * be refused with ENOMEM, never performed with an environment that lacks
 * the library. Prints how the exec ended and exits 0.
 * Usage: qeltest_exec_nomem execve|execv */
#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);
extern void __libc_free(void*);

enum { kLarge = 96 * 1024, kEntry = 120 * 1024 };
static volatile int g_fail_large;

void* malloc(size_t n) {
  if (g_fail_large && n >= kLarge) {
    errno = ENOMEM;
    return NULL;
  }
  return __libc_malloc(n);
}

void* calloc(size_t count, size_t size) {
  if (g_fail_large && size != 0 && count >= kLarge / size) {
    errno = ENOMEM;
    return NULL;
  }
  return __libc_calloc(count, size);
}

void* realloc(void* p, size_t n) {
  if (g_fail_large && n >= kLarge) {
    errno = ENOMEM;
    return NULL;
  }
  return __libc_realloc(p, n);
}

void free(void* p) { __libc_free(p); }

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s execve|execv\n", argv[0]);
    return 2;
  }
  /* Below the kernel's limit for one entry, above the failing size. */
  char* big = __libc_malloc(kEntry);
  if (big == NULL) return 3;
  memcpy(big, "BIG=", 4);
  memset(big + 4, 'x', kEntry - 5);
  big[kEntry - 1] = '\0';
  char* args[] = {"printenv", "LD_PRELOAD", NULL};
  char* envp[] = {"A=1", big, NULL};
  if (strcmp(argv[1], "execv") == 0 && putenv(big) != 0) return 4;
  fflush(stdout);
  g_fail_large = 1;
  if (strcmp(argv[1], "execv") == 0)
    execv("/usr/bin/printenv", args);
  else
    execve("/usr/bin/printenv", args, envp);
  int e = errno;
  g_fail_large = 0;
  printf("exec refused: %s\n", strerror(e));
  return 0;
}
