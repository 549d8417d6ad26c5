/* The least an interposer can be: each call loads the next definition once
   and forwards to it with nothing else. The pass-through benchmark times the
   library's interposers against these, so what it reports beyond them is
   the library's own work. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/stat.h>

/* Declares the forwarding pointer of name and fetches it on first use. */
#define FORWARD(name, ret, params)                                   \
  static ret(*next_##name) params;                                   \
  if (next_##name == NULL) *(void**)&next_##name = dlsym(RTLD_NEXT, #name)

int open(const char* path, int flags, ...) {
  FORWARD(open, int, (const char*, int, ...));
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list ap;
    va_start(ap, flags);
    mode = (mode_t)va_arg(ap, int);
    va_end(ap);
  }
  return next_open(path, flags, mode);
}

int close(int fd) {
  FORWARD(close, int, (int));
  return next_close(fd);
}

int stat(const char* path, struct stat* st) {
  FORWARD(stat, int, (const char*, struct stat*));
  return next_stat(path, st);
}

int lstat(const char* path, struct stat* st) {
  FORWARD(lstat, int, (const char*, struct stat*));
  return next_lstat(path, st);
}

int statx(int dirfd, const char* path, int flags, unsigned mask, struct statx* stx) {
  FORWARD(statx, int, (int, const char*, int, unsigned, struct statx*));
  return next_statx(dirfd, path, flags, mask, stx);
}

FILE* fopen(const char* path, const char* mode) {
  FORWARD(fopen, FILE*, (const char*, const char*));
  return next_fopen(path, mode);
}

int fclose(FILE* f) {
  FORWARD(fclose, int, (FILE*));
  return next_fclose(f);
}
