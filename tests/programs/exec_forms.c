/* Starts a program through every process-creation function the C library
 * offers, one after the other, and reports how each one went. With an
 * argument, only the named forms run. The child is "sh -c 'echo FORM'",
 * so the output shows that each form really ran its program. */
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
  char cmd[64];
  snprintf(cmd, sizeof cmd, "echo %s ran", form);
  char* args[] = {"sh", "-c", cmd, NULL};
  if (strcmp(form, "execl") == 0) execl("/bin/sh", "sh", "-c", cmd, (char*)NULL);
  else if (strcmp(form, "execlp") == 0) execlp("sh", "sh", "-c", cmd, (char*)NULL);
  else if (strcmp(form, "execle") == 0) execle("/bin/sh", "sh", "-c", cmd, (char*)NULL, environ);
  else if (strcmp(form, "execv") == 0) execv("/bin/sh", args);
  else if (strcmp(form, "execvp") == 0) execvp("sh", args);
  else if (strcmp(form, "execvpe") == 0) execvpe("sh", args, environ);
  else if (strcmp(form, "execve") == 0) execve("/bin/sh", args, environ);
  else if (strcmp(form, "execveat") == 0) execveat(AT_FDCWD, "/bin/sh", args, environ, 0);
  else if (strcmp(form, "fexecve") == 0) {
    int fd = open("/bin/sh", O_RDONLY | O_CLOEXEC);
    fexecve(fd, args, environ);
  }
  printf("%s: returned: %s\n", form, strerror(errno));
  fflush(stdout);
  _exit(127);
}

int main(int argc, char** argv) {
  static const char* const kExecs[] = {"execl", "execlp", "execle", "execv", "execvp",
                                       "execvpe", "execve", "execveat", "fexecve"};
  for (size_t i = 0; i < sizeof kExecs / sizeof kExecs[0]; ++i)
    if (wanted(argc, argv, kExecs[i])) in_child(kExecs[i]);
  if (wanted(argc, argv, "system")) {
    fflush(stdout);
    int st = system("echo system ran");
    printf("system: status %d\n", WIFEXITED(st) ? WEXITSTATUS(st) : -1);
  }
  if (wanted(argc, argv, "popen")) {
    FILE* p = popen("echo popen ran", "r");
    char line[64] = {0};
    if (p == NULL) {
      printf("popen: failed: %s\n", strerror(errno));
    } else {
      if (fgets(line, sizeof line, p) != NULL) fputs(line, stdout);
      printf("popen: status %d\n", WEXITSTATUS(pclose(p)));
    }
  }
  char* args[] = {"sh", "-c", "echo posix_spawn ran", NULL};
  if (wanted(argc, argv, "posix_spawn")) {
    pid_t pid;
    fflush(stdout);
    int rc = posix_spawn(&pid, "/bin/sh", NULL, NULL, args, environ);
    if (rc != 0) errno = rc;
    report("posix_spawn", rc == 0 ? pid : -1);
  }
  if (wanted(argc, argv, "posix_spawnp")) {
    char* pargs[] = {"sh", "-c", "echo posix_spawnp ran", NULL};
    pid_t pid;
    fflush(stdout);
    int rc = posix_spawnp(&pid, "sh", NULL, NULL, pargs, environ);
    if (rc != 0) errno = rc;
    report("posix_spawnp", rc == 0 ? pid : -1);
  }
  if (wanted(argc, argv, "vfork")) {
    fflush(stdout);
    pid_t pid = vfork();
    if (pid == 0) {
      execve("/bin/sh", (char*[]){"sh", "-c", "echo vfork ran", NULL}, environ);
      _exit(127);
    }
    report("vfork", pid);
  }
  if (wanted(argc, argv, "missing")) {
    /* A program that does not exist: the error must be the C library's own. */
    in_child("missing-execv");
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
