// Process-creation interposers.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "hooks/hook.h"

using namespace qel;

namespace {

// Argument vector of a list-form exec, counted up to its terminating null and
// gathered on the stack (no allocation: it may run in a vfork child); an
// implausibly long list is taken from the heap instead.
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

}  // namespace

extern "C" {

QEL_API pid_t fork(void) {
  QEL_HOOK_ENTER("fork");
  QEL_HOOK_NEXT(fork, -1);
  return next();
}

QEL_API int execve(const char* path, char* const argv[], char* const envp[]) {
  QEL_HOOK_ENTER("execve");
  QEL_HOOK_NEXT(execve, -1);
  return next(path, argv, envp);
}

QEL_API int execv(const char* path, char* const argv[]) {
  QEL_HOOK_ENTER("execv");
  QEL_HOOK_NEXT(execv, -1);
  return next(path, argv);
}

QEL_API int execvp(const char* file, char* const argv[]) {
  QEL_HOOK_ENTER("execvp");
  QEL_HOOK_NEXT(execvp, -1);
  return next(file, argv);
}

QEL_API int execvpe(const char* file, char* const argv[], char* const envp[]) {
  QEL_HOOK_ENTER("execvpe");
  QEL_HOOK_NEXT(execvpe, -1);
  return next(file, argv, envp);
}

QEL_API int execveat(int dirfd, const char* path, char* const argv[], char* const envp[],
                     int flags) {
  QEL_HOOK_ENTER("execveat");
  QEL_HOOK_NEXT(execveat, -1);
  return next(dirfd, path, argv, envp, flags);
}

QEL_API int fexecve(int fd, char* const argv[], char* const envp[]) {
  QEL_HOOK_ENTER("fexecve");
  QEL_HOOK_NEXT(fexecve, -1);
  return next(fd, argv, envp);
}

QEL_API int execl(const char* path, const char* arg, ...) {
  QEL_HOOK_ENTER("execl");
  if (hook_next<void*>(Next::execl) == nullptr) return -1;
  auto real = hook_next<decltype(&execv)>(Next::execv);
  if (real == nullptr) return -1;
  va_list ap;
  va_start(ap, arg);
  int rc = with_list_args(arg, ap, false, [&](char** argv, char* const*) { return real(path, argv); });
  va_end(ap);
  return rc;
}

QEL_API int execlp(const char* file, const char* arg, ...) {
  QEL_HOOK_ENTER("execlp");
  if (hook_next<void*>(Next::execlp) == nullptr) return -1;
  auto real = hook_next<decltype(&execvp)>(Next::execvp);
  if (real == nullptr) return -1;
  va_list ap;
  va_start(ap, arg);
  int rc = with_list_args(arg, ap, false, [&](char** argv, char* const*) { return real(file, argv); });
  va_end(ap);
  return rc;
}

QEL_API int execle(const char* path, const char* arg, ...) {
  QEL_HOOK_ENTER("execle");
  if (hook_next<void*>(Next::execle) == nullptr) return -1;
  auto real = hook_next<decltype(&execve)>(Next::execve);
  if (real == nullptr) return -1;
  va_list ap;
  va_start(ap, arg);
  int rc = with_list_args(arg, ap, true,
                          [&](char** argv, char* const* envp) { return real(path, argv, envp); });
  va_end(ap);
  return rc;
}

QEL_API int system(const char* command) {
  QEL_HOOK_ENTER("system");
  QEL_HOOK_NEXT(system, -1);
  return next(command);
}

QEL_API FILE* popen(const char* command, const char* type) {
  QEL_HOOK_ENTER("popen");
  QEL_HOOK_NEXT(popen, nullptr);
  return next(command, type);
}

}  // extern "C"
