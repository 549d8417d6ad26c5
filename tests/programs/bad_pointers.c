/* Calls that take a name, a vector or an address, each given pointers the
 * kernel refuses to read: the first page, a non-canonical address, a page
 * that was unmapped, a page with no access, and a text that runs from a
 * readable page into one with no access. Prints "<call> <pointer>
 * errno=N" per attempt (the kernel answers EFAULT, 14) and "done" at the
 * end, which a crash never reaches. Usage: qeltest_bad_pointers.
 *
 * qeltest_bad_pointers mode <pointer> opens /etc/hostname with that pointer
 * (one of the names below) as the stream mode and prints "opened" or the
 * error: the C library reads the mode text itself, so natively this ends
 * the program with a signal. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

static const char* g_what;

static void report(const char* call, int rc) {
  printf("%s %s %s\n", call, g_what, rc == -1 ? (errno == EFAULT ? "errno=14" : strerror(errno)) : "succeeded");
}

int main(int argc, char** argv) {
  long page = sysconf(_SC_PAGESIZE);
  char* gone = mmap(NULL, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  char* none = mmap(NULL, page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  /* A readable page followed by one with no access: a text that starts in
   * the first and has no terminator before the second. */
  char* edge = mmap(NULL, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (gone == MAP_FAILED || none == MAP_FAILED || edge == MAP_FAILED) return 2;
  munmap(gone, page);
  memset(edge + page - 16, 'a', 16);
  if (mprotect(edge + page, page, PROT_NONE) != 0) return 2;
  struct {
    const char* what;
    char* p;
  } kPointers[] = {
      {"first-page", (char*)16},
      {"non-canonical", (char*)0xdead000000000000ull},
      {"unmapped", gone + 8},
      {"no-access", none},
      {"runs-off-its-page", edge + page - 16},
  };
  size_t count = sizeof kPointers / sizeof kPointers[0];
  if (argc == 3 && strcmp(argv[1], "mode") == 0) {
    struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);  // the expected crash leaves no core file
    for (size_t i = 0; i < count; ++i) {
      if (strcmp(argv[2], kPointers[i].what) != 0) continue;
      fflush(stdout);
      FILE* f = fopen("/etc/hostname", kPointers[i].p);
      printf("%s\n", f != NULL ? "opened" : strerror(errno));
      return 0;
    }
    return 2;
  }
  struct stat st;
  for (size_t i = 0; i < count; ++i) {
    char* p = kPointers[i].p;
    g_what = kPointers[i].what;
    char* argv[] = {(char*)"true", NULL};
    char* bad_vector[] = {(char*)"x", p, NULL};
    report("open", open(p, O_RDONLY));
    report("open-write", open(p, O_WRONLY | O_CREAT, 0644));
    report("openat", openat(AT_FDCWD, p, O_RDONLY));
    report("creat", creat(p, 0644));
    report("fopen", fopen(p, "w") == NULL ? -1 : 0);
    report("fopen-read", fopen(p, "r") == NULL ? -1 : 0);
    report("stat", stat(p, &st));
    report("lstat", lstat(p, &st));
    report("fstatat", fstatat(AT_FDCWD, p, &st, 0));
    report("unlink", unlink(p));
    report("unlinkat", unlinkat(AT_FDCWD, p, 0));
    report("mkdir", mkdir(p, 0755));
    report("rmdir", rmdir(p));
    report("rename-from", rename(p, "/tmp/x"));
    report("rename-to", rename("/tmp/x", p));
    report("link", link(p, "/tmp/x"));
    report("symlink", symlink("/tmp/x", p));
    report("chmod", chmod(p, 0644));
    report("chown", chown(p, 0, 0));
    report("truncate", truncate(p, 0));
    report("utimensat", utimensat(AT_FDCWD, p, NULL, 0));
    report("mkfifo", mkfifo(p, 0644));
    report("execve", execve(p, argv, NULL));
    report("execve-argv", execve("/bin/true", (char**)p, NULL));
    report("execve-envp", execve("/bin/true", argv, (char**)p));
    report("execve-env-entry", execve("/bin/true", argv, bad_vector));
    report("execve-arg-entry", execve("/bin/true", bad_vector, NULL));
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    report("bind", bind(s, (struct sockaddr*)p, sizeof(struct sockaddr_un)));
    close(s);
  }
  puts("done");
  return 0;
}
