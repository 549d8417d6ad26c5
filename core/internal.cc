// Helpers shared by the subsystems: bounded formatting, text ownership,
// descriptors and streams released through the native table.
#include <fcntl.h>
#include <sys/syscall.h>

#include "core/internal.h"

#include <sys/stat.h>

#include "core/gate.h"
#include "core/native.h"

namespace qel {

// Holds the shared context and gate objects and the small helpers built around two habits. Bounded
// text functions return false and leave an empty text when the result does not fit a usable
// buffer, so no cut-off path is passed on. Closing a descriptor or asking for a user id goes
// through a native function pointer, with a direct call as the fallback when that pointer is null.
constinit Context g_ctx{};
constinit Gate g_gate{kGateClosed, 0};

void close_native(int fd) {
  // One load into a local, so the null test and the call use the same pointer even if the slot
  // changes in between.
  auto fn = __atomic_load_n(&_C_close, __ATOMIC_RELAXED);
  if (fn != nullptr)
    fn(fd);
  else
    qellib_direct_close(fd);
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) close_native(fd_);
  fd_ = fd;
}

UniqueFile::~UniqueFile() {
  if (f_ != nullptr && _C_fclose != nullptr) _C_fclose(f_);
}

bool format_bounded(char* buf, size_t size, const char* fmt, ...) {
  if (buf == nullptr || size == 0) return false;
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, size, fmt, ap);
  va_end(ap);
  // vsnprintf returns the length the full text needs without its terminator, so n == size is
  // already cut: 8 bytes hold at most 7 characters.
  if (n < 0 || static_cast<size_t>(n) >= size) {
    buf[0] = '\0';
    return false;
  }
  return true;
}

bool copy_bounded(char* buf, size_t size, const char* src) {
  if (buf == nullptr || size == 0) return false;
  size_t n = strlen(src);
  if (n >= size) {
    buf[0] = '\0';
    return false;
  }
  memcpy(buf, src, n + 1);
  return true;
}

char* dup_text(const char* text) {
  if (text == nullptr) return nullptr;
  size_t n = strlen(text) + 1;
  char* out = static_cast<char*>(malloc(n));
  if (out != nullptr) memcpy(out, text, n);
  return out;
}

void set_text(char*& slot, const char* text) {
  // Copy before freeing, because text may point into the old slot value. If memory runs out, the
  // slot becomes null and the old text is still freed.
  char* copy = dup_text(text);
  free(slot);
  slot = copy;
}

uid_t real_uid() {
  auto fn = ensure_native(_C_getuid, "getuid");
  return fn != nullptr ? fn() : static_cast<uid_t>(syscall(SYS_getuid));
}

uid_t effective_uid() {
  auto fn = ensure_native(_C_geteuid, "geteuid");
  return fn != nullptr ? fn() : static_cast<uid_t>(syscall(SYS_geteuid));
}

bool is_regular_file(const char* path) {
  if (path == nullptr || path[0] == '\0') return false;
  struct stat st;
  return qellib_internal_stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

int current_pid() {
  // getpid has no lock and no cache to go stale after vfork or clone.
  return static_cast<int>(syscall(SYS_getpid));
}

void write_all(int fd, const char* buf, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, buf, len);
    if (n < 0) {
      // Nothing was written, so the same range is tried again; any other error drops the rest
      // silently.
      if (errno == EINTR) continue;
      return;
    }
    buf += n;
    len -= static_cast<size_t>(n);
  }
}

void fd_link_name(int fd, char* buf) {
  static const char kPrefix[] = "/proc/self/fd/";
  memcpy(buf, kPrefix, sizeof kPrefix - 1);
  char* p = buf + sizeof kPrefix - 1;
  if (fd < 0) *p++ = '-';
  // Widened first, since negating INT_MIN as an int would overflow.
  int64_t v = fd;
  size_t n = write_decimal(p, static_cast<uint64_t>(v < 0 ? -v : v));
  p[n] = '\0';
}

bool fd_link_text(int fd, char* out, size_t size) {
  if (size == 0) return false;
  out[0] = '\0';
  if (fd < 0 || size < 2) return false;
  char link[kFdLinkName];
  fd_link_name(fd, link);
  long n = syscall(SYS_readlinkat, AT_FDCWD, link, out, size - 1);
  // readlinkat cuts long text without an error, so a completely filled buffer counts as cut: with
  // size 8, 7 bytes read is refused and 6 is accepted.
  if (n <= 0 || static_cast<size_t>(n) >= size - 1) {
    out[0] = '\0';
    return false;
  }
  out[n] = '\0';
  return true;
}

}  // namespace qel
