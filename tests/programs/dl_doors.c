/* Reaches open by the dynamic linker's doors and reads the file it is given:
 *   dl_doors HOW PATH [MODULE]
 * HOW is one of
 *   libc         dlsym of the C library's handle
 *   vsym         dlvsym of the C library's handle, the old version
 *   next         dlsym(RTLD_NEXT) from the program
 *   default      dlsym(RTLD_DEFAULT)
 *   libc_dlsym   dlsym of the C library's own dlsym, then open through it
 *   libc_fopen   dlsym of the C library's fopen, read through the stream
 *   module_next  MODULE opened, its function that takes open with RTLD_NEXT
 *   deep         MODULE opened with RTLD_DEEPBIND, its function calling open
 *   errors       no read: what dlsym and dlerror say for a missing name and
 *                then for open, as "missing=<found> error=<set> after=<set>"
 * and prints "read <first line>" or "errno=<n>". */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

typedef int (*open_fn)(const char*, int, ...);
typedef void* (*dlsym_fn)(void*, const char*);
typedef FILE* (*fopen_fn)(const char*, const char*);
typedef int (*module_fn)(const char*);

static void* libc(void) {
  void* h = dlopen("libc.so.6", RTLD_NOW);
  if (h == NULL) {
    printf("dlopen: %s\n", dlerror());
    _exit(2);
  }
  return h;
}

static void* module_fn_of(const char* path, int mode, const char* name) {
  void* m = dlopen(path, mode);
  if (m == NULL) {
    printf("dlopen: %s\n", dlerror());
    _exit(2);
  }
  void* f = dlsym(m, name);
  if (f == NULL) {
    printf("dlsym: %s\n", dlerror());
    _exit(2);
  }
  return f;
}

static int report(int fd) {
  if (fd < 0) {
    printf("errno=%d\n", errno);
    return 0;
  }
  char buf[256] = {0};
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  printf("read %s", n > 0 ? buf : "\n");
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const char* how = argv[1];
  const char* path = argv[2];
  open_fn f = NULL;
  if (strcmp(how, "libc") == 0) {
    f = (open_fn)dlsym(libc(), "open");
  } else if (strcmp(how, "vsym") == 0) {
    f = (open_fn)dlvsym(libc(), "open", "GLIBC_2.2.5");
  } else if (strcmp(how, "next") == 0) {
    f = (open_fn)dlsym(RTLD_NEXT, "open");
  } else if (strcmp(how, "default") == 0) {
    f = (open_fn)dlsym(RTLD_DEFAULT, "open");
  } else if (strcmp(how, "libc_dlsym") == 0) {
    dlsym_fn d = (dlsym_fn)dlsym(libc(), "dlsym");
    f = (open_fn)d(libc(), "open");
  } else if (strcmp(how, "libc_fopen") == 0) {
    fopen_fn fo = (fopen_fn)dlsym(libc(), "fopen");
    FILE* s = fo(path, "r");
    if (s == NULL) {
      printf("errno=%d\n", errno);
      return 0;
    }
    char line[256] = {0};
    printf("read %s", fgets(line, sizeof line, s) != NULL ? line : "\n");
    fclose(s);
    return 0;
  } else if (strcmp(how, "module_next") == 0 && argc > 3) {
    return report(((module_fn)module_fn_of(argv[3], RTLD_NOW, "next_open"))(path));
  } else if (strcmp(how, "deep") == 0 && argc > 3) {
    return report(((module_fn)module_fn_of(argv[3], RTLD_NOW | RTLD_DEEPBIND, "plain_open"))(path));
  } else if (strcmp(how, "errors") == 0) {
    void* h = libc();
    dlerror();
    void* missing = dlsym(h, "no_such_function_here");
    int error = dlerror() != NULL;
    void* found = dlsym(h, "open");
    int after = dlerror() != NULL;
    printf("missing=%d error=%d after=%d\n", missing != NULL, error, after || found == NULL);
    return 0;
  } else {
    return 2;
  }
  if (f == NULL) {
    printf("lookup: %s\n", dlerror());
    return 2;
  }
  return report(f(path, O_RDONLY));
}
