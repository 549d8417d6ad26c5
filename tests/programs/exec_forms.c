/* Starts a program through every process-creation function the C library
 * offers, one after the other, and reports how each one went. With an
 * argument, only the named forms run. The child is "sh -c 'echo FORM ran'",
 * so the output shows that each form really ran its program; the child also
 * prints "FORM preloaded" when the library is mapped into it. QEL_FORMS_SH
 * names the shell the exec forms start (default /bin/sh; system and popen
 * always use the C library's). */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

/* The program's own allocator entry points, in front of the C library's for
 * every object of the process (the library's too): they count allocations
 * while g_counting is set, so the "vfork-alloc" form can tell whether
 * anything allocated in a vfork child, which shares this memory. A
 * sanitizer's runtime owns the allocator itself, so sanitizer builds go
 * without them (and without the count). */
static volatile int g_counting;
static volatile long g_allocs;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);
extern void __libc_free(void*);
void* malloc(size_t n) {
  if (g_counting) g_allocs++;
  return __libc_malloc(n);
}
void* calloc(size_t n, size_t m) {
  if (g_counting) g_allocs++;
  return __libc_calloc(n, m);
}
void* realloc(void* p, size_t n) {
  if (g_counting) g_allocs++;
  return __libc_realloc(p, n);
}
void free(void* p) { __libc_free(p); }
#endif

static const char* shell_path(void) {
  const char* sh = getenv("QEL_FORMS_SH");
  return sh != NULL && *sh != '\0' ? sh : "/bin/sh";
}

/* The child's command: it reports that it ran and whether the library is in it. */
static void child_command(char* cmd, size_t size, const char* form) {
  snprintf(cmd, size, "echo %s ran; grep -q qellib /proc/$$/maps && echo %s preloaded", form, form);
}

static int wanted(int argc, char** argv, const char* form) {
  if (argc < 2) return 1;
  for (int i = 1; i < argc; ++i)
    if (strcmp(argv[i], form) == 0) return 1;
  return 0;
}

static void report(const char* form, pid_t pid) {
  int st = 0;
  if (pid < 0) {
    printf("%s: failed: %s\n", form, strerror(errno));
  } else {
    waitpid(pid, &st, 0);
    printf("%s: status %d\n", form, WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st));
  }
  fflush(stdout);
}

/* Runs one exec form in a forked child; the child exits 127 if it returns. */
static void in_child(const char* form) {
  fflush(stdout);
  pid_t pid = fork();
  if (pid != 0) {
    report(form, pid);
    return;
  }
  char cmd[256];
  child_command(cmd, sizeof cmd, form);
  const char* sh = shell_path();
  /* The searching forms find the shell by name when it is /bin/sh, and are
   * given the full path otherwise. */
  const char* name = strcmp(sh, "/bin/sh") == 0 ? "sh" : sh;
  char* args[] = {"sh", "-c", cmd, NULL};
  char** env_before = environ;
  const char* missing = "/nonexistent-qel/prog";
  if (strcmp(form, "missing-execv") == 0) execv(missing, args);
  else if (strcmp(form, "missing-execl") == 0) execl(missing, "prog", (char*)NULL);
  else if (strcmp(form, "missing-execvp") == 0) execvp("qel-no-such-program", args);
  else if (strcmp(form, "missing-execlp") == 0) execlp("qel-no-such-program", "prog", (char*)NULL);
  else if (strcmp(form, "execl") == 0) execl(sh, "sh", "-c", cmd, (char*)NULL);
  else if (strcmp(form, "execlp") == 0) execlp(name, "sh", "-c", cmd, (char*)NULL);
  else if (strcmp(form, "execle") == 0) execle(sh, "sh", "-c", cmd, (char*)NULL, environ);
  else if (strcmp(form, "execv") == 0) execv(sh, args);
  else if (strcmp(form, "execvp") == 0) execvp(name, args);
  else if (strcmp(form, "execvpe") == 0) execvpe(name, args, environ);
  else if (strcmp(form, "execve") == 0) execve(sh, args, environ);
  else if (strcmp(form, "execveat") == 0) execveat(AT_FDCWD, sh, args, environ, 0);
  else if (strcmp(form, "execveat-fd") == 0) {
    /* The program named by a descriptor alone. */
    int fd = open(sh, O_PATH | O_CLOEXEC);
    execveat(fd, "", args, environ, AT_EMPTY_PATH);
  }
  else if (strcmp(form, "fexecve") == 0) {
    int fd = open(sh, O_RDONLY | O_CLOEXEC);
    fexecve(fd, args, environ);
  }
  printf("%s: returned: %s\n", form, strerror(errno));
  /* A failed exec leaves the process's environment as it was. */
  printf("%s: environ %s\n", form, environ == env_before ? "unchanged" : "replaced");
  fflush(stdout);
  _exit(127);
}

int main(int argc, char** argv) {
  static const char* const kExecs[] = {"execl",   "execlp",   "execle",      "execv",  "execvp",
                                       "execvpe", "execve",   "execveat",    "execveat-fd",
                                       "fexecve"};
  for (size_t i = 0; i < sizeof kExecs / sizeof kExecs[0]; ++i)
    if (wanted(argc, argv, kExecs[i])) in_child(kExecs[i]);
  char cmd[256];
  if (wanted(argc, argv, "system")) {
    fflush(stdout);
    child_command(cmd, sizeof cmd, "system");
    errno = 0;
    int st = system(cmd);
    if (st == -1)
      printf("system: failed: %s\n", strerror(errno));
    else
      printf("system: status %d\n", WIFEXITED(st) ? WEXITSTATUS(st) : -1);
  }
  if (wanted(argc, argv, "popen")) {
    child_command(cmd, sizeof cmd, "popen");
    FILE* p = popen(cmd, "r");
    char line[64] = {0};
    if (p == NULL) {
      printf("popen: failed: %s\n", strerror(errno));
    } else {
      while (fgets(line, sizeof line, p) != NULL) fputs(line, stdout);
      printf("popen: status %d\n", WEXITSTATUS(pclose(p)));
    }
  }
  const char* sh = shell_path();
  const char* name = strcmp(sh, "/bin/sh") == 0 ? "sh" : sh;
  char* args[] = {"sh", "-c", cmd, NULL};
  if (wanted(argc, argv, "posix_spawn")) {
    pid_t pid;
    fflush(stdout);
    child_command(cmd, sizeof cmd, "posix_spawn");
    int saved = errno = 0;
    int rc = posix_spawn(&pid, sh, NULL, NULL, args, environ);
    if (errno != saved) printf("posix_spawn: errno changed to %d\n", errno);
    if (rc != 0) errno = rc;
    report("posix_spawn", rc == 0 ? pid : -1);
  }
  if (wanted(argc, argv, "posix_spawnp")) {
    pid_t pid;
    fflush(stdout);
    child_command(cmd, sizeof cmd, "posix_spawnp");
    int saved = errno = 0;
    int rc = posix_spawnp(&pid, name, NULL, NULL, args, environ);
    if (errno != saved) printf("posix_spawnp: errno changed to %d\n", errno);
    if (rc != 0) errno = rc;
    report("posix_spawnp", rc == 0 ? pid : -1);
  }
  if (wanted(argc, argv, "vfork")) {
    fflush(stdout);
    child_command(cmd, sizeof cmd, "vfork");
    pid_t pid = vfork();
    if (pid == 0) {
      execve(sh, args, environ);
      /* Only async-signal-safe work here: the status tells a refusal apart. */
      _exit(errno == EACCES ? 126 : 127);
    }
    report("vfork", pid);
  }
  if (argc > 1 && wanted(argc, argv, "vfork-alloc")) {
    fflush(stdout);
    child_command(cmd, sizeof cmd, "vfork-alloc");
    /* The counter sees allocations made inside the C library. */
    g_allocs = 0;
    g_counting = 1;
    free(strdup("probe"));
    g_counting = 0;
    printf("vfork-alloc: counter %s\n", g_allocs > 0 ? "works" : "sees nothing");
    fflush(stdout);
    g_allocs = 0;
    g_counting = 1;
    pid_t pid = vfork();
    if (pid == 0) {
      execve(sh, args, environ);
      _exit(errno == EACCES ? 126 : 127);
    }
    g_counting = 0;
    long n = g_allocs;
    report("vfork-alloc", pid);
    printf("vfork-alloc: %ld allocations in the child\n", n);
  }
  if (wanted(argc, argv, "missing")) {
    /* A program that does not exist: the error must be the C library's own. */
    in_child("missing-execv");
    in_child("missing-execl");
    in_child("missing-execvp");
    in_child("missing-execlp");
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
      char* margs[] = {"nosuch", NULL};
      execvp("qel-no-such-program", margs);
      printf("execvp missing: %s\n", strerror(errno));
      fflush(stdout);
      _exit(127);
    }
    report("execvp-missing", pid);
  }
  return 0;
}
