// Interposers that create files by other roads than open and mkdir: the
// temporary-name family (mkstemp and its forms, mkdtemp), device and FIFO
// nodes (mknod, mkfifo and their *at and old versioned forms), the socket
// file of a bind to a UNIX path, and the open actions that posix_spawn
// performs in its child. Each is judged as the creation or open it is.
#include <fcntl.h>
#include <spawn.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include "engine/file_internal.h"
#include "hooks/change.h"
#include "hooks/hook.h"

using namespace qel;

// Entries of the C library that its current headers no longer declare.
extern "C" {
int __xmknod(int ver, const char* path, mode_t mode, dev_t* dev);
int __xmknodat(int ver, int dirfd, const char* path, mode_t mode, dev_t* dev);
int mkstemp64(char* tmpl);
int mkostemp64(char* tmpl, int flags);
int mkstemps64(char* tmpl, int suffixlen);
int mkostemps64(char* tmpl, int suffixlen, int flags);
}

namespace {

constexpr int kTempFlags = O_RDWR | O_CREAT | O_EXCL;

// Judges a temporary file named by the template (before the call: the
// directory it goes into) or by its final name (after). True when allowed;
// false with errno EPERM.
bool allow_temp_file(const char* action, const char* name, int flags) {
  if (judging_reentered())
    return allow_reentered(reentrant_open_write_verdict(action, AT_FDCWD, name, kTempFlags | flags));
  if (!judging()) return true;
  JudgingScope scope;
  bool judged;
  file_reload_if_needed();
  if (decide_open_write(action, AT_FDCWD, name, kTempFlags | flags, &judged) != kVerdictDeny) return true;
  errno = EPERM;
  return false;
}

// The common road of the mkstemp forms: the template is judged first, so a
// refused directory sees no file at all; the name the C library chose is
// judged again, and a refused one is removed before the refusal returns.
template <typename Call>
int temp_file(const char* action, char* tmpl, int flags, int saved, Call call) {
  tmpl = opaque(tmpl);
  if (refuse_unreadable(tmpl)) return -1;
  if (tmpl == nullptr || !allow_temp_file(action, tmpl, flags)) {
    if (tmpl == nullptr) {
      errno = saved;
      return call();
    }
    return -1;
  }
  errno = saved;
  int fd = call();
  if (fd < 0) return fd;
  int err = errno;
  if (!allow_temp_file(action, tmpl, flags)) {
    syscall(SYS_unlinkat, AT_FDCWD, tmpl, 0);
    close_native(fd);
    errno = EPERM;
    return -1;
  }
  errno = err;
  return fd;
}

// The path of a bind to a UNIX socket (none for other families and for the
// abstract name space) into out, sizeof(sun_path) + 1 bytes.
bool unix_bind_path(const struct sockaddr* addr, socklen_t len, char* out) {
  addr = opaque(addr);
  constexpr size_t kPathAt = offsetof(struct sockaddr_un, sun_path);
  if (addr == nullptr || len <= kPathAt || addr->sa_family != AF_UNIX) return false;
  const auto* un = reinterpret_cast<const struct sockaddr_un*>(addr);
  size_t n = static_cast<size_t>(len) - kPathAt;
  if (n > sizeof un->sun_path) n = sizeof un->sun_path;
  if (un->sun_path[0] == '\0') return false;  // abstract: no file
  size_t i = 0;
  while (i < n && un->sun_path[i] != '\0') {
    out[i] = un->sun_path[i];
    ++i;
  }
  out[i] = '\0';
  return true;
}

// The C library's record of one file action of posix_spawn. Its layout has
// been the same since the actions were introduced; the walk below reads only
// what it checks for sense first.
struct SpawnAction {
  enum Tag { kClose, kDup2, kOpen, kChdir, kFchdir, kClosefrom, kTcsetpgrp } tag;
  union {
    struct {
      int fd;
      char* path;
      int oflag;
      mode_t mode;
    } open;
    struct {
      char* path;
    } chdir;
    struct {
      int fd;
    } fchdir;
  } u;
};

struct SpawnActions {
  int allocated;
  int used;
  SpawnAction* actions;
};
static_assert(sizeof(SpawnActions) <= sizeof(posix_spawn_file_actions_t));

constexpr int kMaxSpawnActions = 1 << 16;

const SpawnActions* spawn_actions(const posix_spawn_file_actions_t* fa) {
  const auto* a = reinterpret_cast<const SpawnActions*>(opaque(fa));
  if (a == nullptr || a->used <= 0 || a->used > a->allocated || a->used > kMaxSpawnActions ||
      a->actions == nullptr)
    return nullptr;
  return a;
}

// The working directory the child has when it reaches action i: absolute
// text in out, or false when a change of directory cannot be followed.
bool spawn_dir_before(const SpawnActions* a, int upto, char* out, size_t size) {
  if (getcwd(out, size) == nullptr) return false;
  for (int i = 0; i < upto; ++i) {
    const SpawnAction& act = a->actions[i];
    if (act.tag == SpawnAction::kChdir) {
      const char* p = act.u.chdir.path;
      if (p == nullptr) return false;
      char next[kPathBuf];
      if (p[0] == '/') {
        if (!copy_bounded(next, sizeof next, p)) return false;
      } else if (!format_bounded(next, sizeof next, "%s/%s", out, p)) {
        return false;
      }
      if (!copy_bounded(out, size, next)) return false;
    } else if (act.tag == SpawnAction::kFchdir) {
      if (!fd_path(act.u.fchdir.fd, out, size) || out[0] != '/') return false;
    }
  }
  return true;
}

// Verdict on an open of `path` by name that the spawn child will perform;
// `inside` when the call interrupted our own work on this thread (the
// allocation-free decisions).
int open_by_name(const char* action, const char* path, int oflag, bool inside) {
  if (!inside) return decide_open_by_name(action, AT_FDCWD, path, oflag);
  if (open_flags_write(oflag)) return reentrant_open_write_verdict(action, AT_FDCWD, path, oflag);
  return reentrant_name_read_verdict(action, AT_FDCWD, path, (oflag & O_NOFOLLOW) ? Follow::kNo : Follow::kYes);
}

// Verdict on an open the spawn child will perform at action i.
int judge_spawn_open(const char* action, const SpawnActions* a, int i, const char* path, int oflag,
                     bool inside) {
  if (path == nullptr) return kVerdictAllow;
  if (path[0] == '/' || a == nullptr) return open_by_name(action, path, oflag, inside);
  char dir[kPathBuf];
  char full[kPathBuf];
  // A name relative to a directory that cannot be followed is judged as the
  // text it is, against the working directory: never skipped.
  if (!spawn_dir_before(a, i, dir, sizeof dir) || !format_bounded(full, sizeof full, "%s/%s", dir, path))
    return open_by_name(action, path, oflag, inside);
  return open_by_name(action, full, oflag, inside);
}

}  // namespace

namespace qel {

bool allow_unix_bind(const struct sockaddr* addr, socklen_t len) {
  char path[sizeof(((struct sockaddr_un*)nullptr)->sun_path) + 1];
  if (refuse_unreadable_bytes(addr, len)) return false;
  if (!unix_bind_path(addr, len, path)) return true;
  return allow_path("bind", AT_FDCWD, path, Follow::kNo, false);
}

int spawn_actions_verdict(const posix_spawn_file_actions_t* fa, bool allocation_free) {
  const SpawnActions* a = spawn_actions(fa);
  const bool inside = judging_reentered() || (allocation_free && judging());
  if (a == nullptr || (!inside && !judging())) return kVerdictAllow;
  JudgingScope scope;
  for (int i = 0; i < a->used; ++i) {
    const SpawnAction& act = a->actions[i];
    if (act.tag != SpawnAction::kOpen) continue;
    if (judge_spawn_open("posix_spawn open", a, i, act.u.open.path, act.u.open.oflag, inside) == kVerdictDeny)
      return kVerdictDeny;
  }
  return kVerdictAllow;
}

}  // namespace qel

#define QEL_CREATE_ENTER(name, fail) \
  int saved = errno;                 \
  QEL_HOOK_ENTER(#name);             \
  QEL_HOOK_NEXT(name, fail)

extern "C" {

QEL_API int mkstemp(char* tmpl) {
  QEL_CREATE_ENTER(mkstemp, -1);
  return temp_file("mkstemp", tmpl, 0, saved, [&] { return next(tmpl); });
}

QEL_API int mkstemp64(char* tmpl) {
  QEL_CREATE_ENTER(mkstemp64, -1);
  return temp_file("mkstemp64", tmpl, 0, saved, [&] { return next(tmpl); });
}

QEL_API int mkostemp(char* tmpl, int flags) {
  QEL_CREATE_ENTER(mkostemp, -1);
  return temp_file("mkostemp", tmpl, flags, saved, [&] { return next(tmpl, flags); });
}

QEL_API int mkostemp64(char* tmpl, int flags) {
  QEL_CREATE_ENTER(mkostemp64, -1);
  return temp_file("mkostemp64", tmpl, flags, saved, [&] { return next(tmpl, flags); });
}

QEL_API int mkstemps(char* tmpl, int suffixlen) {
  QEL_CREATE_ENTER(mkstemps, -1);
  return temp_file("mkstemps", tmpl, 0, saved, [&] { return next(tmpl, suffixlen); });
}

QEL_API int mkstemps64(char* tmpl, int suffixlen) {
  QEL_CREATE_ENTER(mkstemps64, -1);
  return temp_file("mkstemps64", tmpl, 0, saved, [&] { return next(tmpl, suffixlen); });
}

QEL_API int mkostemps(char* tmpl, int suffixlen, int flags) {
  QEL_CREATE_ENTER(mkostemps, -1);
  return temp_file("mkostemps", tmpl, flags, saved, [&] { return next(tmpl, suffixlen, flags); });
}

QEL_API int mkostemps64(char* tmpl, int suffixlen, int flags) {
  QEL_CREATE_ENTER(mkostemps64, -1);
  return temp_file("mkostemps64", tmpl, flags, saved, [&] { return next(tmpl, suffixlen, flags); });
}

// Judged as the mkdir it is, by the template and then by the chosen name; a
// refused directory is removed again.
QEL_API char* mkdtemp(char* tmpl) {
  QEL_CREATE_ENTER(mkdtemp, nullptr);
  tmpl = opaque(tmpl);
  if (!allow_path("mkdtemp", AT_FDCWD, tmpl, Follow::kNo, true)) return nullptr;
  errno = saved;
  char* r = next(tmpl);
  if (r == nullptr) return r;
  int err = errno;
  if (!allow_path("mkdtemp", AT_FDCWD, r, Follow::kNo, true)) {
    syscall(SYS_unlinkat, AT_FDCWD, r, AT_REMOVEDIR);
    errno = EPERM;
    return nullptr;
  }
  errno = err;
  return r;
}

QEL_API int mknod(const char* path, mode_t mode, dev_t dev) {
  QEL_CREATE_ENTER(mknod, -1);
  return change_path("mknod", AT_FDCWD, path, Follow::kNo, false, Last::kName, saved,
                     [&](int, const char* p) { return next(p, mode, dev); });
}

QEL_API int mknodat(int dirfd, const char* path, mode_t mode, dev_t dev) {
  QEL_CREATE_ENTER(mknodat, -1);
  return change_path("mknodat", dirfd, path, Follow::kNo, false, Last::kName, saved,
                     [&](int fd, const char* p) { return next(fd, p, mode, dev); });
}

QEL_API int __xmknod(int ver, const char* path, mode_t mode, dev_t* dev) {
  QEL_CREATE_ENTER(__xmknod, -1);
  return change_path("mknod", AT_FDCWD, path, Follow::kNo, false, Last::kName, saved,
                     [&](int, const char* p) { return next(ver, p, mode, dev); });
}

QEL_API int __xmknodat(int ver, int dirfd, const char* path, mode_t mode, dev_t* dev) {
  QEL_CREATE_ENTER(__xmknodat, -1);
  return change_path("mknodat", dirfd, path, Follow::kNo, false, Last::kName, saved,
                     [&](int fd, const char* p) { return next(ver, fd, p, mode, dev); });
}

QEL_API int mkfifo(const char* path, mode_t mode) {
  QEL_CREATE_ENTER(mkfifo, -1);
  return change_path("mkfifo", AT_FDCWD, path, Follow::kNo, false, Last::kName, saved,
                     [&](int, const char* p) { return next(p, mode); });
}

QEL_API int mkfifoat(int dirfd, const char* path, mode_t mode) {
  QEL_CREATE_ENTER(mkfifoat, -1);
  return change_path("mkfifoat", dirfd, path, Follow::kNo, false, Last::kName, saved,
                     [&](int fd, const char* p) { return next(fd, p, mode); });
}

// An open action is judged when it is added, so the program learns of the
// refusal where it makes it, and again when the spawn runs (the name may
// lead elsewhere by then, or the policies may have changed). Errors are the
// return value, as for every posix_spawn function.
QEL_API int posix_spawn_file_actions_addopen(posix_spawn_file_actions_t* fa, int fd, const char* path,
                                             int oflag, mode_t mode) {
  QEL_CREATE_ENTER(posix_spawn_file_actions_addopen, ENOSYS);
  path = opaque(path);
  if (refuse_unreadable(path)) {
    errno = saved;
    return EFAULT;
  }
  const bool inside = judging_reentered();
  if (path != nullptr && (inside || judging())) {
    int v;
    {
      JudgingScope scope;
      const SpawnActions* a = spawn_actions(fa);
      v = judge_spawn_open("posix_spawn_file_actions_addopen", a, a != nullptr ? a->used : 0, path, oflag,
                           inside);
    }
    if (v == kVerdictDeny) {
      errno = saved;
      return EPERM;
    }
  }
  errno = saved;
  return next(fa, fd, path, oflag, mode);
}

}  // extern "C"
