/* A host program that defines, and exports (it is linked with -rdynamic),
 * functions under names a preloaded library might leave for other code to
 * provide: the reverse-shell detector's and the trace agent's entry points,
 * and the pointers the library keeps to the C library's own functions, which
 * main() points at functions of its own. Each function says on standard
 * error that it ran. The program then does what
 * reaches those points in the library: opens a file for writing, duplicates
 * the descriptor, and starts /bin/true through execve in a child. A library
 * that binds any of its own references to these definitions runs the host's
 * code inside its decisions; the output shows it. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <stdarg.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

static void say(const char* name) {
  char line[128];
  int n = snprintf(line, sizeof line, "host %s called\n", name);
  if (n > 0) (void)!write(STDERR_FILENO, line, (size_t)n);
}

struct qellib_policy;

/* A policy-shaped block the host would hand to the library's decision. */
static char g_fake_policy[4096];

int qellib_get_shell_list(void) {
  say("qellib_get_shell_list");
  return 0;
}
int qellib_check_if_revshell(const char* epath, const char* path) {
  (void)epath;
  (void)path;
  say("qellib_check_if_revshell");
  return 1;
}
struct qellib_policy* qellib_get_block_reverse_shell_policy(int selector, int fd, const char* process) {
  (void)selector;
  (void)fd;
  (void)process;
  say("qellib_get_block_reverse_shell_policy");
  return (struct qellib_policy*)g_fake_policy;
}
int qellib_check_qeltrace_enabled(void) {
  say("qellib_check_qeltrace_enabled");
  return 1;
}
int qel_exec_prepare(const char* path) {
  (void)path;
  say("qel_exec_prepare");
  return 0;
}
void qellib_add_reverse_shell_fd(int fd, const char* path) {
  (void)fd;
  (void)path;
  say("qellib_add_reverse_shell_fd");
}

/* Pointers named as the library's pointers to the C library's functions.
 * The replacements do the work with raw system calls, so the program runs
 * the same whichever pointer a call goes through. */
int (*_C_open)(const char*, int, ...);
ssize_t (*_C_read)(int, void*, size_t);
int (*_C_close)(int);
pid_t (*_C_fork)(void);
pid_t (*_C_getpid)(void);
ssize_t (*_C_readlink)(const char*, char*, size_t);

static int host_open(const char* path, int flags, ...) {
  say("_C_open");
  va_list ap;
  va_start(ap, flags);
  int mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(ap, int) : 0;
  va_end(ap);
  return (int)syscall(SYS_openat, AT_FDCWD, path, flags, mode);
}
static ssize_t host_read(int fd, void* buf, size_t n) {
  say("_C_read");
  return syscall(SYS_read, fd, buf, n);
}
static int host_close(int fd) {
  say("_C_close");
  return (int)syscall(SYS_close, fd);
}
static pid_t host_fork(void) {
  say("_C_fork");
  return (pid_t)syscall(SYS_fork);
}
static pid_t host_getpid(void) {
  say("_C_getpid");
  return (pid_t)syscall(SYS_getpid);
}
static ssize_t host_readlink(const char* path, char* buf, size_t n) {
  say("_C_readlink");
  return syscall(SYS_readlinkat, AT_FDCWD, path, buf, n);
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s FILE-TO-WRITE\n", argv[0]);
    return 2;
  }
  _C_open = host_open;
  _C_read = host_read;
  _C_close = host_close;
  _C_fork = host_fork;
  _C_getpid = host_getpid;
  _C_readlink = host_readlink;
  int fd = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) {
    perror("open");
    return 1;
  }
  int copy = dup2(fd, 10);
  int copy2 = fcntl(fd, F_DUPFD, 20);
  if (copy < 0 || copy2 < 0) {
    perror("dup");
    return 1;
  }
  FILE* f = fopen(argv[1], "a");
  if (f != NULL) fclose(f);
  close(copy2);
  close(copy);
  close(fd);

  pid_t pid = fork();
  if (pid < 0) {
    perror("fork");
    return 1;
  }
  if (pid == 0) {
    char* const args[] = {(char*)"/bin/true", NULL};
    execve("/bin/true", args, environ);
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return 1;
  printf("child exit %d\n", WEXITSTATUS(status));
  return 0;
}
