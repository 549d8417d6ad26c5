// The serverless function's audit program, run from a child that shares its
// memory with the parent (vfork, posix_spawn): nothing is allocated and no
// memory of the process is changed. The program runs in a process of its
// own, cloned with the memory shared, which closes every descriptor but the
// standard three, clears its signal mask and replaces itself with the
// program; this child waits until it has finished.
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include "core/internal.h"
#include "engine/exec_internal.h"

extern char** environ;

namespace qel {
namespace {

// Longest environment handed to the program; further entries are left out.
constexpr size_t kMaxEnvironment = 1024;

struct AuditRun {
  const char* path;
  char* const* argv;
  char* const* envp;
};

int exec_audit_program(void* arg) {
  const auto* run = static_cast<const AuditRun*>(arg);
  syscall(SYS_close_range, 3U, ~0U, 0U);
  sigset_t none;
  sigemptyset(&none);
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof(uint64_t));
  syscall(SYS_execve, run->path, run->argv, run->envp);
  syscall(SYS_exit, 127);
  return 127;
}

}  // namespace

bool vfork_run_audit_program(const char* dir, char* message) {
  char path[1024];
  if (dir == nullptr || message == nullptr) return false;
  size_t n = strnlen(dir, sizeof path);
  if (n + sizeof "/audit" > sizeof path) {
    vfork_log("vfork alert: audit program path too long");
    return false;
  }
  memcpy(path, dir, n);
  memcpy(path + n, "/audit", sizeof "/audit");
  // The host's environment without LD_PRELOAD: the enforcer's own program
  // does not run under this library.
  char* envp[kMaxEnvironment + 1];
  size_t w = 0;
  for (char** e = environ; e != nullptr && *e != nullptr && w < kMaxEnvironment; ++e)
    if (strncmp(*e, "LD_PRELOAD=", 11) != 0) envp[w++] = *e;
  envp[w] = nullptr;
  char* argv[] = {path, message, nullptr};
  AuditRun run{path, argv, envp};
  alignas(16) char stack[16384];
  pid_t pid = clone(exec_audit_program, stack + sizeof stack, CLONE_VM | CLONE_VFORK | SIGCHLD, &run);
  if (pid < 0) {
    vfork_log("vfork alert: failed running audit binary");
    return false;
  }
  int status = 0;
  for (;;) {
    long r = syscall(SYS_wait4, pid, &status, 0, nullptr);
    if (r == pid) return true;
    if (r < 0 && errno == EINTR) continue;
    return false;
  }
}

}  // namespace qel
