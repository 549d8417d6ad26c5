// Process-creation interposers: the exec family, posix_spawn, system, popen
// and fork, and the decisions they offer the syscall instrumentation.
//
// Every exec road judges the file that will actually run: the path resolved
// by the kernel itself (an O_PATH descriptor read back through /proc), the
// PATH search of the C library for the searching forms, the link text for a
// descriptor that names an anonymous file. A child that shares memory with
// its parent (vfork, a posix_spawn helper) gets the restricted decision and
// allocates nothing on its way.
#include <fcntl.h>
#include <linux/kcmp.h>
#include <linux/sched.h>
#include <sys/uio.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/env_access.h"
#include "core/environment.h"
#include "engine/deps.h"
#include "engine/exec_internal.h"
#include "core/locks.h"
#include "engine/reentrant.h"
#include "hooks/change.h"
#include "hooks/hook.h"
#include "qellib/engine.h"
#include "systrace/internal.h"

extern char** environ;

using namespace qel;

namespace {

// Process id of the child our fork interposer created last in this process
// image (0 when none): together with the start-up pid it tells a process of
// its own from a child that shares memory with it.
int g_fork_child_pid;

long raw_getpid() { return syscall(SYS_getpid); }

// True in a child that runs on its parent's memory (vfork, a clone with a
// shared address space): a process other than the one start-up saw, not
// created through the fork interposer, that the kernel says shares its
// parent's memory. When the kernel cannot say, the child counts as sharing.
bool in_shared_child() {
  long pid = raw_getpid();
  if (pid == g_ctx.saved_pid) return false;
  if (g_ctx.call_by_fork && pid == g_fork_child_pid) return false;
  // A child of a fork made inside the C library (daemon, for one) has its
  // own memory and gets the full decision.
  long ppid = syscall(SYS_getppid);
  int saved = errno;
  long same = syscall(SYS_kcmp, pid, ppid, KCMP_VM, 0, 0);
  errno = saved;
  return same != 1 && same != 2;
}

// True when this exec takes the allocation-free road: in a child that
// shares its parent's memory, or from a signal handler that interrupted the
// library's own work on this thread (the interrupted code may hold the
// allocator's and the library's locks).
bool allocation_free_road() { return judging_now() || in_shared_child(); }

// The restricted decision of the allocation-free road; `reentered` when the
// call interrupted our own work on this thread.
int restricted_verdict(bool reentered, const char* name, const char* epath, const char* invoked,
                       char* const argv[]) {
  return reentered ? reentrant_exec_verdict(name, epath, invoked, argv)
                   : exec_vfork_decision(name, epath, invoked, argv);
}

// Copies src into out (kPathBuf bytes), empty when it is null or does not
// fit (a cut name would be judged as another file).
void copy_path(char* out, const char* src) { (void)copy_bounded(out, kPathBuf, src != nullptr ? src : ""); }

// Reads the link text of a descriptor into out (kPathBuf bytes); false when
// it cannot be read whole.
bool fd_link_text(int fd, char* out) { return qel::fd_link_text(fd, out, kPathBuf); }

// Resolves what `path` (relative to dirfd) names, links followed, the way
// the kernel will: an O_PATH descriptor and its link text. A descriptor that
// names an anonymous file gives that file's link text ("/memfd:..."). When
// the name cannot be opened, the library's resolution (not in a shared
// child) or the name itself is used.
void resolve_program_at(int dirfd, const char* path, int at_flags, bool shared, char* out) {
  out[0] = '\0';
  if (path == nullptr) return;
  int oflags = O_PATH | O_CLOEXEC;
  if ((at_flags & AT_SYMLINK_NOFOLLOW) != 0) oflags |= O_NOFOLLOW;
  if (path[0] == '\0') {
    if ((at_flags & AT_EMPTY_PATH) != 0 && dirfd >= 0) fd_link_text(dirfd, out);
    return;
  }
  int fd = static_cast<int>(syscall(SYS_openat, dirfd, path, oflags));
  if (fd >= 0) {
    bool ok = fd_link_text(fd, out);
    syscall(SYS_close, fd);
    if (ok) return;
  }
  if (!shared && dirfd == AT_FDCWD && qellib_realpath(path, out, 1) != nullptr) return;
  copy_path(out, path);
}

void resolve_program(const char* path, bool shared, char* out) {
  resolve_program_at(AT_FDCWD, path, 0, shared, out);
}

// True when the file at path is one the C library's search would execute:
// a regular file the caller may execute.
bool runnable(const char* path) {
  struct stat st;
  if (syscall(SYS_stat, path, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return syscall(SYS_access, path, X_OK) == 0;
}

// The file the searching forms (execvp, execlp, execvpe, posix_spawnp) will
// run: the name itself when it holds a '/', else the first runnable file in
// the directories of PATH (the C library's default when PATH is unset; an
// empty entry is the working directory). Writes into out (kPathBuf bytes);
// allocates nothing. Returns 0, or, when no directory holds a runnable file
// of that name, the errno the C library's search ends with (EACCES when some
// candidate exists but may not be run, else ENOENT); out is then the name.
int search_program(const char* file, char* out) {
  out[0] = '\0';
  if (file == nullptr || file[0] == '\0') return 0;
  if (strchr(file, '/') != nullptr) {
    copy_path(out, file);
    return 0;
  }
  const char* path_env = env_value("PATH");
  const char* p = path_env != nullptr ? path_env : "/bin:/usr/bin";
  size_t flen = strlen(file);
  bool refused = false;
  for (;;) {
    const char* colon = strchr(p, ':');
    size_t dlen = colon != nullptr ? static_cast<size_t>(colon - p) : strlen(p);
    if (dlen + 1 + flen < kPathBuf) {
      char cand[kPathBuf];
      size_t n = 0;
      if (dlen > 0) {
        memcpy(cand, p, dlen);
        n = dlen;
        cand[n++] = '/';
      }
      memcpy(cand + n, file, flen + 1);
      if (runnable(cand)) {
        copy_path(out, cand);
        return 0;
      }
      struct stat st;
      if (syscall(SYS_stat, cand, &st) == 0) refused = true;
    }
    if (colon == nullptr) break;
    p = colon + 1;
  }
  copy_path(out, file);
  return refused ? EACCES : ENOENT;
}

// The errno with which the kernel refuses to run `path` because there is no
// such file (ENOENT, ENOTDIR), else 0. Such a call is answered without a
// decision: there is nothing to judge, and a program that tries candidates
// (a shell or an interpreter walking PATH itself) would otherwise see a
// denial, and cause an event, for every directory that lacks the file. The
// call is not forwarded either, so a file created after this test is never
// run unjudged.
int missing_program_errno(const char* path) {
  if (path == nullptr || path[0] == '\0') return 0;
  struct stat st;
  if (syscall(SYS_stat, path, &st) == 0) return 0;
  return errno == ENOENT || errno == ENOTDIR ? errno : 0;
}

// Logs the entry of an interposer; in a shared child without formatting.
void enter(const char* name, bool shared) {
  if (!marker_is_set()) return;
  if (shared)
    vfork_log("<<< ", name, " >>>");
  else
    hook_enter(name);
}

// The environment the real exec passes on: rebuilt so that the new program
// loads the library again, either on the heap (released here when the exec
// returns, that is when it failed) or, in a child that shares its parent's
// memory, inside the room on this stack.
class ChildEnv {
 public:
  ChildEnv() = default;
  ~ChildEnv() {
    if (heap_ == nullptr) return;
    int e = errno;
    free_child_env(heap_);
    errno = e;
  }
  ChildEnv(const ChildEnv&) = delete;
  ChildEnv& operator=(const ChildEnv&) = delete;

  // The rebuilt array, or `unchanged` when nothing was rebuilt (fnwarden mode).
  char* const* get(char* const* unchanged) const { return env_ != nullptr ? env_ : unchanged; }

  // The array built on the heap, which the caller now owns (null when it
  // was built on the stack or not at all).
  char** take_heap() {
    char** h = heap_;
    heap_ = nullptr;
    return h;
  }

  // Builds the shared child's environment from base; 0, or E2BIG when it
  // does not fit the room.
  int build_on_stack(const char* name, char* const* base, const char* program) {
    ChildEnvSettings s = current_child_env_settings();
    if (s.fnwarden) return 0;
    env_ = build_child_env_on_stack(base, program, s, room_);
    if (env_ != nullptr) return 0;
    vfork_log(name, ", child environment does not fit, exec refused");
    return E2BIG;
  }
  // Builds on the heap from envp when `given`, else from the process
  // environment; 0, or ENOMEM when it could not be built.
  int build_on_heap(const char* name, bool given, char* const* envp, const char* program,
                    const char* digest) {
    heap_ = given ? qellib_set_environment(const_cast<char**>(envp), program, digest)
                  : build_child_env_from_environ(program, digest);
    env_ = heap_;
    if (env_ != nullptr || g_ctx.fnwarden) return 0;
    qellib_debug("PID=%d, %s, no memory for the child environment, exec refused", current_pid(), name);
    return ENOMEM;
  }

 private:
  char** env_ = nullptr;
  char** heap_ = nullptr;
  StackEnv room_;
};

// The decision of one exec in this process, and the environment the new
// program gets: from `envp` when `given`, else from the process environment.
// In a shared child only the restricted decision runs and the environment is
// built on the stack. Returns 0 when the exec may go on, else the errno of
// the refusal (EACCES denied; ENOMEM or E2BIG: no environment that carries
// the library could be built, and the program must not run without it).
int judge_exec(const char* name, const char* epath, const char* invoked, char* const argv[], bool shared,
               bool given, char* const* envp, ChildEnv& child) {
  const bool reentered = judging_now();
  JudgingScope judging;
  if (shared) {
    if (restricted_verdict(reentered, name, epath, invoked, argv) == kVerdictDeny) {
      vfork_log(name, ", check vfork common, deny abspath=", epath);
      return EACCES;
    }
    return child.build_on_stack(name, given ? envp : environ, epath);
  }
  char* digest = nullptr;
  int v = qellib_exec_common(name, epath, invoked, argv, &digest);
  if (v == kVerdictDeny) {
    free(digest);
    return EACCES;
  }
  int err = child.build_on_heap(name, given, envp, epath, digest);
  free(digest);
  return err;
}

// Argument vector of a list-form exec, counted up to its terminating null
// and gathered on the stack (no allocation: it may run in a shared child);
// an exceptionally long list is taken from the heap instead.
class ListArgs {
 public:
  static constexpr size_t kOnStack = 256;

  // Counts the arguments after `first` up to the null; returns the count.
  static size_t count(const char* first, va_list ap) {
    size_t n = 1;
    if (first == nullptr) return 0;
    va_list cp;
    va_copy(cp, ap);
    while (va_arg(cp, const char*) != nullptr) ++n;
    va_end(cp);
    return n;
  }

  ListArgs(size_t n, char** stack) : argv_(n + 1 <= kOnStack ? stack : nullptr) {
    if (argv_ == nullptr) {
      argv_ = static_cast<char**>(malloc((n + 1) * sizeof(char*)));
      heap_ = argv_ != nullptr;
    }
  }
  ~ListArgs() {
    if (heap_) free(argv_);
  }
  ListArgs(const ListArgs&) = delete;
  ListArgs& operator=(const ListArgs&) = delete;

  char** get() { return argv_; }

 private:
  char** argv_;
  bool heap_ = false;
};

// Gathers the arguments of a list-form exec (`first` and the rest of the list
// up to its null, then the environment when `takes_env`) and returns
// call(argv, envp). -1 with ENOMEM when a long list cannot be gathered.
template <typename Call>
int with_list_args(const char* first, va_list ap, bool takes_env, Call call) {
  size_t n = ListArgs::count(first, ap);
  char* stack[ListArgs::kOnStack];
  ListArgs args(n, stack);
  if (args.get() == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  char** argv = args.get();
  if (n > 0) {
    argv[0] = const_cast<char*>(first);
    for (size_t i = 1; i < n; ++i) argv[i] = va_arg(ap, char*);
    (void)va_arg(ap, char*);  // the terminating null
  }
  argv[n] = nullptr;
  char* const* envp = takes_env ? va_arg(ap, char* const*) : nullptr;
  return call(argv, envp);
}

using ExecveFn = int (*)(const char*, char* const[], char* const[]);

// The road of execve, execle and execveat's plain case: judge `path`, then
// the real execve with the rebuilt environment.
int execve_road(const char* name, ExecveFn real, const char* path, char* const argv[],
                char* const envp[], int saved) {
  bool shared = allocation_free_road();
  if (refuse_unreadable_exec(path, argv, envp)) return -1;
  if (!shared) qellib_debug("filename='%s'", path != nullptr ? path : "null");
  if (int missing = missing_program_errno(path); missing != 0) {
    errno = missing;
    return -1;
  }
  char epath[kPathBuf];
  resolve_program(path, shared, epath);
  ChildEnv env;
  if (int err = judge_exec(name, epath, path, argv, shared, true, envp, env); err != 0) {
    errno = err;
    return -1;
  }
  if (!shared)
    qellib_debug3("PID=%d, %s, fn=%s newenv=%p call _execve\n", current_pid(), name,
                  path != nullptr ? path : "", static_cast<const void*>(env.get(nullptr)));
  errno = saved;
  return real(path, argv, env.get(envp));
}

// The road of execv and execl: judge `path`, then the real execve with an
// environment built from the process's own (which stays as it was if the
// exec fails).
int execv_road(const char* name, const char* path, char* const argv[], int saved) {
  bool shared = allocation_free_road();
  if (refuse_unreadable_exec(path, argv, nullptr)) return -1;
  if (!shared) qellib_debug("path='%s'", path != nullptr ? path : "null");
  if (int missing = missing_program_errno(path); missing != 0) {
    errno = missing;
    return -1;
  }
  char epath[kPathBuf];
  resolve_program(path, shared, epath);
  ChildEnv env;
  if (int err = judge_exec(name, epath, path, argv, shared, false, nullptr, env); err != 0) {
    errno = err;
    return -1;
  }
  if (!shared)
    qellib_debug3("PID=%d, %s, path=%s abspath=%s res=%d\n", current_pid(), name,
                  path != nullptr ? path : "", epath, kVerdictAllow);
  auto real = hook_next<ExecveFn>(Next::execve);
  if (real == nullptr) return -1;
  errno = saved;
  return real(path, argv, env.get(environ));
}

// The road of execvp, execlp and execvpe: the PATH search decides which file
// is judged; the real execvpe runs with the rebuilt environment (from
// `envp` when `given`, else the process's own).
int execvp_road(const char* name, const char* file, char* const argv[], bool given, char* const envp[],
                int saved) {
  bool shared = allocation_free_road();
  if (refuse_unreadable_exec(file, argv, given ? envp : nullptr)) return -1;
  if (!shared) qellib_debug("file='%s'", file != nullptr ? file : "null");
  char found[kPathBuf];
  int missing = search_program(file, found);
  if (missing == 0) missing = missing_program_errno(found);
  if (missing != 0) {
    errno = missing;
    return -1;
  }
  char epath[kPathBuf];
  resolve_program(found, shared, epath);
  ChildEnv env;
  if (int err = judge_exec(name, epath, file, argv, shared, given, envp, env); err != 0) {
    errno = err;
    return -1;
  }
  auto real = hook_next<decltype(&execvpe)>(Next::execvpe);
  if (real == nullptr) return -1;
  errno = saved;
  return real(file, argv, env.get(given ? envp : environ));
}

// The decision of system and popen: the shell with "sh -c command"; in a
// child that shares its parent's memory, the restricted decision.
bool judge_shell(const char* name, const char* command, bool shared) {
  const bool reentered = judging_now();
  JudgingScope judging;
  char epath[kPathBuf];
  resolve_program("/bin/sh", shared, epath);
  char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(command),
                  nullptr};
  if (shared) return restricted_verdict(reentered, name, epath, "/bin/sh", argv) != kVerdictDeny;
  char* digest = nullptr;
  int v = qellib_exec_common(name, epath, "/bin/sh", argv, &digest);
  free(digest);
  return v != kVerdictDeny;
}

using SpawnFn = int (*)(pid_t*, const char*, const posix_spawn_file_actions_t*,
                        const posix_spawnattr_t*, char* const[], char* const[]);

// The road of posix_spawn and posix_spawnp: the exec decision on the file
// that will run, the child's environment rebuilt as for execve. Errors are
// the return value; errno is left as the caller had it on a refusal.
int spawn_road(const char* name, SpawnFn real, bool search, pid_t* pid, const char* file,
               const posix_spawn_file_actions_t* actions, const posix_spawnattr_t* attr,
               char* const argv[], char* const envp[], int saved) {
  bool shared = allocation_free_road();
  if (refuse_unreadable_exec(file, argv, envp)) {
    errno = saved;
    return EFAULT;
  }
  if (!shared) qellib_debug("file='%s'", file != nullptr ? file : "null");
  char found[kPathBuf];
  int missing = 0;
  if (search)
    missing = search_program(file, found);
  else
    copy_path(found, file);
  if (missing == 0) missing = missing_program_errno(found);
  if (missing != 0) {
    errno = saved;
    return missing;
  }
  char epath[kPathBuf];
  resolve_program(found, shared, epath);
  // The files the child opens before it runs the program are judged on
  // their names as they stand now (by the allocation-free decisions in a
  // child sharing memory and from a signal handler inside our own work).
  if (actions != nullptr && spawn_actions_verdict(actions, shared) == kVerdictDeny) {
    errno = saved;
    return EPERM;
  }
  ChildEnv env;
  if (int err = judge_exec(name, epath, file, argv, shared, true, envp, env); err != 0) {
    errno = saved;
    return err;
  }
  errno = saved;
  return real(pid, file, actions, attr, argv, env.get(envp));
}

}  // namespace

extern "C" {

QEL_API pid_t fork(void) {
  int saved = errno;
  QEL_HOOK_ENTER("fork");
  QEL_HOOK_NEXT(fork, -1);
  if (!may_judge() || g_ctx.fnwarden || in_shared_child()) {
    errno = saved;
    return next();
  }
  int verdict;
  {
    JudgingScope judging;
    verdict = qellib_fork_common();
  }
  if (verdict == kVerdictDeny) {
    qellib_debug("PID=%d, fork, process limit reached", current_pid());
    errno = EAGAIN;
    return -1;
  }
  // The path cache keeps itself across the fork (the core's fork handlers):
  // intact in the parent for its other threads, new and empty in the child.
  errno = saved;
  pid_t pid = next();
  int e = errno;
  if (pid == 0) {
    qellib_reset_policy_spinlock();
    qellib_set_call_by_fork();
    g_fork_child_pid = static_cast<int>(raw_getpid());
  }
  errno = e;
  return pid;
}

QEL_API int execve(const char* path, char* const argv[], char* const envp[]) {
  int saved = errno;
  enter("execve", in_shared_child());
  QEL_HOOK_NEXT(execve, -1);
  if (!marker_is_set()) {
    errno = saved;
    return next(path, argv, envp);
  }
  return execve_road("execve", next, path, argv, envp, saved);
}

QEL_API int execv(const char* path, char* const argv[]) {
  int saved = errno;
  enter("execv", in_shared_child());
  QEL_HOOK_NEXT(execv, -1);
  if (!marker_is_set()) {
    errno = saved;
    return next(path, argv);
  }
  return execv_road("execv", path, argv, saved);
}

QEL_API int execvp(const char* file, char* const argv[]) {
  int saved = errno;
  enter("execvp", in_shared_child());
  QEL_HOOK_NEXT(execvp, -1);
  if (!marker_is_set()) {
    errno = saved;
    return next(file, argv);
  }
  return execvp_road("execvp", file, argv, false, nullptr, saved);
}

QEL_API int execvpe(const char* file, char* const argv[], char* const envp[]) {
  int saved = errno;
  enter("execvpe", in_shared_child());
  QEL_HOOK_NEXT(execvpe, -1);
  if (!marker_is_set()) {
    errno = saved;
    return next(file, argv, envp);
  }
  return execvp_road("execvpe", file, argv, true, envp, saved);
}

QEL_API int execveat(int dirfd, const char* path, char* const argv[], char* const envp[],
                     int flags) {
  int saved = errno;
  bool shared = allocation_free_road();
  enter("execveat", shared);
  QEL_HOOK_NEXT(execveat, -1);
  if (!marker_is_set()) {
    errno = saved;
    return next(dirfd, path, argv, envp, flags);
  }
  const char* given = opaque(path);
  if (refuse_unreadable_exec(given, argv, envp)) return -1;
  if (!shared) qellib_debug("dirfd=%d pathname='%s'", dirfd, given != nullptr ? given : "null");
  char epath[kPathBuf];
  resolve_program_at(dirfd, given, flags, shared, epath);
  ChildEnv env;
  if (int err = judge_exec("execveat", epath, given != nullptr ? given : "", argv, shared, true, envp, env);
      err != 0) {
    errno = err;
    return -1;
  }
  errno = saved;
  return next(dirfd, path, argv, env.get(envp), flags);
}

QEL_API int fexecve(int fd, char* const argv[], char* const envp[]) {
  int saved = errno;
  bool shared = allocation_free_road();
  enter("fexecve", shared);
  QEL_HOOK_NEXT(fexecve, -1);
  if (!marker_is_set()) {
    errno = saved;
    return next(fd, argv, envp);
  }
  // The descriptor's link text names the program: a file's path, or the
  // name of an anonymous memory file.
  char epath[kPathBuf];
  if (!fd_link_text(fd, epath)) epath[0] = '\0';
  ChildEnv env;
  if (int err = judge_exec("fexecve", epath, epath, argv, shared, true, envp, env); err != 0) {
    errno = err;
    return -1;
  }
  errno = saved;
  return next(fd, argv, env.get(envp));
}

QEL_API int execl(const char* path, const char* arg, ...) {
  int saved = errno;
  enter("execl", in_shared_child());
  auto own = hook_next<decltype(&execv)>(Next::execv);
  if (hook_next<void*>(Next::execl) == nullptr || own == nullptr) return -1;
  va_list ap;
  va_start(ap, arg);
  int rc = with_list_args(arg, ap, false, [&](char** argv, char* const*) {
    if (!marker_is_set()) {
      errno = saved;
      return own(path, argv);
    }
    return execv_road("execl", path, argv, saved);
  });
  va_end(ap);
  return rc;
}

QEL_API int execlp(const char* file, const char* arg, ...) {
  int saved = errno;
  enter("execlp", in_shared_child());
  auto own = hook_next<decltype(&execvp)>(Next::execvp);
  if (hook_next<void*>(Next::execlp) == nullptr || own == nullptr) return -1;
  va_list ap;
  va_start(ap, arg);
  int rc = with_list_args(arg, ap, false, [&](char** argv, char* const*) {
    if (!marker_is_set()) {
      errno = saved;
      return own(file, argv);
    }
    return execvp_road("execlp", file, argv, false, nullptr, saved);
  });
  va_end(ap);
  return rc;
}

QEL_API int execle(const char* path, const char* arg, ...) {
  int saved = errno;
  enter("execle", in_shared_child());
  auto real = hook_next<decltype(&execve)>(Next::execve);
  if (hook_next<void*>(Next::execle) == nullptr || real == nullptr) return -1;
  va_list ap;
  va_start(ap, arg);
  int rc = with_list_args(arg, ap, true, [&](char** argv, char* const* envp) {
    if (!marker_is_set()) {
      errno = saved;
      return real(path, argv, envp);
    }
    return execve_road("execle", real, path, argv, envp, saved);
  });
  va_end(ap);
  return rc;
}

QEL_API int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                        const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
  int saved = errno;
  enter("posix_spawn", in_shared_child());
  auto next = hook_next<SpawnFn>(Next::posix_spawn);
  if (next == nullptr) {
    errno = saved;
    return ENOSYS;
  }
  if (!marker_is_set()) {
    errno = saved;
    return next(pid, path, actions, attr, argv, envp);
  }
  return spawn_road("posix_spawn", next, false, pid, path, actions, attr, argv, envp, saved);
}

QEL_API int posix_spawnp(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
                         const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
  int saved = errno;
  enter("posix_spawnp", in_shared_child());
  auto next = hook_next<SpawnFn>(Next::posix_spawnp);
  if (next == nullptr) {
    errno = saved;
    return ENOSYS;
  }
  if (!marker_is_set()) {
    errno = saved;
    return next(pid, file, actions, attr, argv, envp);
  }
  return spawn_road("posix_spawnp", next, true, pid, file, actions, attr, argv, envp, saved);
}

QEL_API int system(const char* command) {
  int saved = errno;
  enter("system", in_shared_child());
  QEL_HOOK_NEXT(system, -1);
  // A null command only asks whether a shell exists.
  if (!marker_is_set() || command == nullptr) {
    errno = saved;
    return next(command);
  }
  if (!judge_shell("system", command, allocation_free_road())) {
    errno = EACCES;
    return -1;
  }
  errno = saved;
  return next(command);
}

QEL_API FILE* popen(const char* command, const char* type) {
  int saved = errno;
  enter("popen", in_shared_child());
  QEL_HOOK_NEXT(popen, nullptr);
  if (!marker_is_set() || command == nullptr) {
    errno = saved;
    return next(command, type);
  }
  if (!judge_shell("popen", command, allocation_free_road())) {
    errno = EACCES;
    return nullptr;
  }
  errno = saved;
  return next(command, type);
}

QEL_API int prepare_fork(void) {
  ErrnoSaver keep;
  QEL_HOOK_ENTER("prepare_fork");
  if (!may_judge()) return 0;
  JudgingScope judging;
  return qellib_fork_common() == kVerdictDeny ? -1 : 0;
}

QEL_API int prepare_execve(const char* path, char* const argv[], char** out_path, char** digest) {
  ErrnoSaver keep;
  QEL_HOOK_ENTER("prepare_execve");
  if (out_path != nullptr) *out_path = nullptr;
  if (!may_judge()) return 0;
  JudgingScope judging;
  char epath[kPathBuf];
  resolve_program(path, false, epath);
  if (qellib_exec_common("prepare_execve", epath, path, argv, digest) == kVerdictDeny) return -1;
  if (out_path != nullptr) *out_path = dup_text(epath);
  return 0;
}

}  // extern "C"

// ---- Process creation through the program's own syscall instructions ----

namespace qel::trace {
namespace {

// Process id the raw-fork check last saw (0: none yet).
int g_trace_seen_pid;

// A copy of the program's argument vector read without faulting: pointers
// into one text area, both on the caller's stack. Longer vectors are cut
// (the vector only feeds the command text of events).
struct ArgsCopy {
  static constexpr size_t kMaxArgs = 256;
  static constexpr size_t kText = 32 * 1024;
  char* argv[kMaxArgs + 1];
  char text[kText];
  // False when the vector itself is unreadable.
  bool read(char* const* src) {
    size_t used = 0, n = 0;
    argv[0] = nullptr;
    if (src == nullptr) return true;
    for (; n < kMaxArgs; ++n) {
      char* p;
      if (!copy_user_bytes(&p, src + n, sizeof p)) return false;
      if (p == nullptr) break;
      if (used >= kText || !copy_user_text(text + used, kText - used, p)) {
        // Unreadable text fails the exec in the kernel; a long one is cut here.
        char probe;
        if (!copy_user_bytes(&probe, p, 1)) return false;
        break;
      }
      argv[n] = text + used;
      used += strlen(text + used) + 1;
    }
    argv[n] = nullptr;
    return true;
  }
};

void trace_log(bool shared, const char* what) {
  if (shared)
    vfork_log("qellibtrace: syscall: ", what);
  else
    qellib_debug("qellibtrace: syscall: %s!", what);
}

int judge_fork(bool shared, const char* what) {
  trace_log(shared, what);
  // A child on its parent's memory must not change what they share; the
  // fork interposer lets such a fork go too.
  if (shared || g_ctx.fnwarden) return 0;
  JudgingScope judging;
  if (qellib_fork_common() != kVerdictDeny) return 0;
  qellib_debug("PID=%d, qellibtrace, process limit reached", current_pid());
  return -EAGAIN;
}

// The exec decision on a raw execve or execveat; *env_reg receives the
// rebuilt environment when there is one.
int judge_exec_call(bool shared, const char* what, int dirfd, const char* path, char* const* argv,
                    uint64_t* env_reg, int at_flags) {
  trace_log(shared, what);
  char name[kPathBuf];
  ArgsCopy args;
  char* const* envp = reinterpret_cast<char* const*>(*env_reg);
  // What the kernel would refuse with EFAULT is refused here, so that no
  // other thread can make it readable between the decision and the call.
  if (!copy_user_text(name, sizeof name, path) || !args.read(argv) ||
      (!shared && unreadable_vector(envp)))
    return -EFAULT;
  if (!shared) qellib_debug("qellibtrace: filename: %s argv: %p env: %p", name, static_cast<const void*>(argv),
                            static_cast<const void*>(envp));
  char epath[kPathBuf];
  resolve_program_at(dirfd, name, at_flags, shared, epath);
  ChildEnv child;
  if (int err = judge_exec(what, epath, name, args.argv, shared, true, envp, child); err != 0) return -err;
  // The rebuilt environment must outlive this handler: the call is made
  // after it returns. A failed exec leaves it behind. A child on its
  // parent's memory keeps the environment it passed, because the room on
  // this stack is given back before the call.
  if (char** env = child.take_heap(); env != nullptr) *env_reg = reinterpret_cast<uint64_t>(env);
  return 0;
}

}  // namespace

int judge_syscall(uint32_t nr, GateRegs* regs) {
  if (!marker_is_set()) return 0;
  // A raw call from a signal handler that interrupted our own work on this
  // thread is judged on the allocation-free road, as in a child on its
  // parent's memory.
  bool shared = in_shared_child() || judging_now();
  if (!shared) {
    // A process of its own that no fork interposer made (a raw fork): the
    // parent's other threads may have held the library's locks.
    int pid = static_cast<int>(raw_getpid());
    if (pid != g_ctx.saved_pid && pid != g_fork_child_pid && pid != g_trace_seen_pid) {
      reset_locks_in_child();
      g_trace_seen_pid = pid;
    }
  }
  switch (nr) {
    case SYS_clone:
      // A new thread is not a new process: the process limit does not apply.
      if ((regs->rdi & CLONE_THREAD) != 0) return 0;
      return judge_fork(shared, "clone");
    case SYS_clone3: {
      uint64_t flags;
      if (!copy_user_bytes(&flags, reinterpret_cast<const void*>(regs->rdi), sizeof flags)) return -EFAULT;
      if ((flags & CLONE_THREAD) != 0) return 0;
      return judge_fork(shared, "clone3");
    }
    case SYS_fork:
      return judge_fork(shared, "fork");
    case SYS_vfork:
      return judge_fork(shared, "vfork");
    case SYS_execve:
      return judge_exec_call(shared, "execve", AT_FDCWD, reinterpret_cast<const char*>(regs->rdi),
                             reinterpret_cast<char* const*>(regs->rsi), &regs->rdx, 0);
    case SYS_execveat:
      return judge_exec_call(shared, "execveat", static_cast<int>(regs->rdi),
                             reinterpret_cast<const char*>(regs->rsi), reinterpret_cast<char* const*>(regs->rdx),
                             &regs->r10, static_cast<int>(regs->r8));
    default:
      return 0;
  }
}

}  // namespace qel::trace
