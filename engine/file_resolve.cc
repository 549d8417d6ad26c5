// Which file a path names for the kernel: relative names against the
// directory descriptor, links in the directory part, and the last
// component's link when the call follows it, also when it dangles.
#include <fcntl.h>
#include <linux/magic.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "core/internal.h"
#include "core/native.h"
#include "engine/file_internal.h"

namespace qel {
namespace {

constexpr int kMaxLinkHops = 40;

char* native_realpath(const char* path, char* out) {
  auto fn = ensure_native(_C_realpath, "realpath");
  return fn != nullptr ? fn(path, out) : nullptr;
}

// Raw system calls: the library's own stat interposers stay out.
bool raw_lstat(const char* path, struct stat* st) {
  return syscall(SYS_newfstatat, AT_FDCWD, path, st, AT_SYMLINK_NOFOLLOW) == 0;
}

ssize_t raw_readlink(const char* path, char* out, size_t size) {
  return syscall(SYS_readlinkat, AT_FDCWD, path, out, size);
}

// Joins base and name into out; false when it does not fit.
bool join(char* out, size_t size, const char* base, const char* name) {
  size_t n = strlen(base);
  if (n > 0 && base[n - 1] == '/') return format_bounded(out, size, "%s%s", base, name);
  return format_bounded(out, size, "%s/%s", base, name);
}

// Absolute form of (dirfd, path) without resolving anything; false when the
// base directory is unknown or the result does not fit.
bool absolute_of(int dirfd, const char* path, char* out, size_t size) {
  if (path[0] == '/') return copy_bounded(out, size, path);
  char base[kPathBuf];
  if (dirfd == AT_FDCWD) {
    if (getcwd(base, sizeof base) == nullptr) return false;
  } else if (!fd_path(dirfd, base, sizeof base) || base[0] != '/') {
    return false;
  }
  return join(out, size, base, path);
}

}  // namespace

bool is_under_dir(const char* path, const char* dir) {
  if (path == nullptr || dir == nullptr || dir[0] == '\0') return false;
  size_t n = strlen(dir);
  while (n > 1 && dir[n - 1] == '/') --n;
  if (strncmp(path, dir, n) != 0) return false;
  return path[n] == '\0' || path[n] == '/' || (n == 1 && dir[0] == '/');
}

bool is_runtime_path(const char* path) { return is_under_dir(path, kRuntimeRoot); }

bool fd_path(int fd, char* out, size_t size) { return fd_link_text(fd, out, size); }

bool fd_on_procfs(int fd) {
  struct statfs s;
  if (syscall(SYS_fstatfs, fd, &s) != 0) return false;
  return s.f_type == PROC_SUPER_MAGIC;
}

bool is_plain_absolute(const char* path) {
  if (path == nullptr || path[0] != '/') return false;
  if (path[1] == '\0') return true;
  // Only the first characters of each component can make it empty, "." or
  // "..": those are looked at, and the C library's search jumps to the next
  // slash (asked on every judged open, of texts with few components).
  for (const char* p = path;;) {
    const char* c = p + 1;
    if (*c == '\0' || *c == '/') return false;  // a trailing slash or "//"
    if (c[0] == '.') {
      size_t dots = c[1] == '.' ? 2 : 1;
      if (c[dots] == '\0' || c[dots] == '/') return false;
    }
    p = strchr(c, '/');
    if (p == nullptr) return true;
  }
}

bool resolve_at(int dirfd, const char* path, Follow follow, char* out, size_t size) {
  if (path == nullptr || size == 0) return false;
  char abs[kPathBuf];
  if (path[0] == '\0' || !absolute_of(dirfd, path, abs, sizeof abs)) {
    if (!copy_bounded(out, size, path)) out[0] = '\0';
    return false;
  }
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    size_t n = strlen(abs);
    // A trailing slash makes the kernel resolve the last component as a directory.
    bool trailing = n > 1 && abs[n - 1] == '/';
    while (n > 1 && abs[n - 1] == '/') abs[--n] = '\0';
    char real[kPathBuf];
    if ((follow == Follow::kYes || trailing) && native_realpath(abs, real) != nullptr)
      return copy_bounded(out, size, real);
    char* slash = strrchr(abs, '/');
    const char* last = slash + 1;
    if (*last == '\0') return copy_bounded(out, size, "/");
    if (strcmp(last, ".") == 0 || strcmp(last, "..") == 0) {
      if (native_realpath(abs, real) != nullptr) return copy_bounded(out, size, real);
      break;
    }
    char dir[kPathBuf];
    if (slash == abs) {
      dir[0] = '/';
      dir[1] = '\0';
    } else {
      *slash = '\0';
      bool ok = native_realpath(abs, dir) != nullptr;
      *slash = '/';
      if (!ok) break;  // the call will fail on the missing directory anyway
    }
    char candidate[kPathBuf];
    if (!join(candidate, sizeof candidate, dir, last)) break;
    struct stat st;
    if (follow == Follow::kYes && raw_lstat(candidate, &st) && S_ISLNK(st.st_mode)) {
      // A dangling link: the call would act on (create) its target.
      char target[kPathBuf];
      ssize_t t = raw_readlink(candidate, target, sizeof target - 1);
      if (t <= 0 || static_cast<size_t>(t) >= sizeof target - 1) break;
      target[t] = '\0';
      if (target[0] == '/') {
        if (!copy_bounded(abs, sizeof abs, target)) break;
      } else if (!join(abs, sizeof abs, dir, target)) {
        break;
      }
      continue;
    }
    return copy_bounded(out, size, candidate);
  }
  // Unresolvable: judge the absolute text.
  if (!copy_bounded(out, size, abs)) out[0] = '\0';
  return false;
}

}  // namespace qel
