// The audit program of serverless-function mode: the function enforcer's
// "audit" executable, run with the event as its one argument. It is started
// with posix_spawn, which runs no fork handlers of the host program while our
// locks are held, passes no descriptor but the standard three, and needs no
// shell.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "audit/internal.h"
#include "core/internal.h"
#include "core/native.h"

extern char** environ;

namespace qel {
namespace {

using SpawnFn = int (*)(pid_t*, const char*, const posix_spawn_file_actions_t*,
                        const posix_spawnattr_t*, char* const[], char* const[]);

// Reached in the C library by name, so that an interposer of our own for
// posix_spawn never judges the library's own program.
SpawnFn g_spawn;

constexpr size_t kProgramBuf = 1024;

// The program's environment: the host's, without LD_PRELOAD, so that the
// enforcer's own program does not run under this library (whose events would
// start the program again). New array of borrowed entries, caller frees.
char** program_environment() {
  size_t n = 0;
  if (environ != nullptr)
    while (environ[n] != nullptr) ++n;
  char** env = static_cast<char**>(calloc(n + 1, sizeof(char*)));
  if (env == nullptr) return nullptr;
  size_t w = 0;
  for (size_t i = 0; i < n; ++i)
    if (strncmp(environ[i], "LD_PRELOAD=", 11) != 0) env[w++] = environ[i];
  env[w] = nullptr;
  return env;
}

void log_outcome(pid_t pid, int status) {
  if (WIFSIGNALED(status) && WCOREDUMP(status))
    qellib_debug("child process %d was abnormally terminated", static_cast<int>(pid));
  else
    qellib_debug("child process %d was terminated", static_cast<int>(pid));
}

}  // namespace

int run_audit_program(const char* dir, const char* message) {
  ErrnoSaver keep;
  char path[kProgramBuf];
  if (dir == nullptr || message == nullptr ||
      !format_bounded(path, sizeof path, "%s/%s", dir, "audit")) {
    qellib_debug("error: failed running audit binary: %s", "no program path");
    return -EINVAL;
  }
  qellib_debug3("running audit binary in %s", path);
  SpawnFn spawn = ensure_native(g_spawn, "posix_spawn");
  char** env = program_environment();
  if (spawn == nullptr || env == nullptr) {
    int err = spawn == nullptr ? ENOSYS : ENOMEM;
    free(env);
    qellib_debug("error: failed running audit binary: %s", error_text(err));
    return -err;
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // Only the standard descriptors reach the program.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // The program starts with a clean signal state, not the host's.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  char* argv[] = {path, const_cast<char*>(message), nullptr};
  pid_t pid = -1;
  int rc = spawn(&pid, path, &actions, &attr, argv, env);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  free(env);
  if (rc != 0) {
    qellib_debug("error: failed running audit binary: %s", error_text(rc));
    return -rc;
  }

  int status = 0;
  for (;;) {
    pid_t w = waitpid(pid, &status, 0);
    if (w == pid) {
      log_outcome(pid, status);
      return 0;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno == ECHILD) {
      // The host reaped it (SIGCHLD ignored, or its own handler).
      qellib_debug("child process %d was terminated", static_cast<int>(pid));
      return 0;
    }
    int err = errno;
    qellib_debug("error: failed to wait for child process %d: %s", static_cast<int>(pid),
                 error_text(err));
    return -err;
  }
}

}  // namespace qel
