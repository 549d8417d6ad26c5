// Whole, unchanged reads of the library's own files.
#include "core/own_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "core/internal.h"
#include "core/native.h"
#include "core/spare.h"

namespace qel {
namespace {

// Reads of a file that keeps changing before it is given up.
constexpr int kReadTries = 8;

bool raw_fstat(int fd, struct stat* st) { return syscall(SYS_fstat, fd, st) == 0; }

bool same_state(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// True when the file's last change is less than 250 ms old, by the clock
// the file system stamps times with: a writer that truncated it may not
// have written it yet.
bool changed_lately(const struct stat& st) {
  struct timespec now;
  if (clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0) return false;
  int64_t ns_now = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
  int64_t ns_file = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  // A coarse clock may trail the stamp by a tick: a stamp "ahead" is recent.
  return ns_now - ns_file < 250000000;
}

// Reads up to want bytes of a descriptor just opened; the count read, or -1.
// A read that ends short with exactly `expected` bytes in stops there: the
// file held what its size said, and a file that grows afterwards changes
// the state the caller compares after the read.
ssize_t read_all(int fd, char* buf, size_t want, size_t expected) {
  auto read_fn = ensure_native(_C_read, "read");
  if (read_fn == nullptr) return -1;
  size_t got = 0;
  while (got < want) {
    ssize_t n = read_fn(fd, buf + got, want - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<size_t>(n);
    if (got == expected) break;
  }
  return static_cast<ssize_t>(got);
}

}  // namespace

int open_own_file(const char* path, OwnLink link, struct stat* st) {
  auto open_fn = ensure_native(_C_open, "open");
  if (path == nullptr || open_fn == nullptr) return -1;
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (link == OwnLink::kRefuse ? O_NOFOLLOW : 0);
  int fd = open_fn(path, flags);
  if (fd < 0) {
    if (errno == ELOOP && link == OwnLink::kRefuse) qellib_debug("'%s' is a symbolic link, not read", path);
    return -1;
  }
  if (!raw_fstat(fd, st) || !S_ISREG(st->st_mode)) {
    qellib_debug("'%s' is not a regular file, not read", path);
    close_native(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

OwnRead read_own_file(const char* path, size_t limit, OwnLink link, char** data, size_t* size, bool* recent) {
  if (recent != nullptr) *recent = false;
  for (int attempt = 0; attempt < kReadTries; ++attempt) {
    struct stat before;
    UniqueFd fd(open_own_file(path, link, &before));
    if (!fd.valid()) return errno == EINVAL || errno == ELOOP ? OwnRead::kRefused : OwnRead::kMissing;
    if (before.st_size < 0 || static_cast<uint64_t>(before.st_size) > limit) {
      qellib_debug("'%s' holds %lld bytes, more than the %zu a policy file may, not read", path,
                   static_cast<long long>(before.st_size), limit);
      return OwnRead::kRefused;
    }
    size_t want = static_cast<size_t>(before.st_size);
    // One byte more than the size, to see a file that grew meanwhile.
    char* buf = static_cast<char*>(spare_take(want + 2));
    if (buf == nullptr) {
      qellib_debug("Failed to allocate %zu bytes for '%s'", want + 2, path);
      return OwnRead::kFailed;
    }
    ssize_t got = read_all(fd.get(), buf, want + 1, want);
    if (got < 0) {
      qellib_debug("Failed to read file '%s', error = %d", path, errno);
      free(buf);
      return OwnRead::kFailed;
    }
    struct stat after;
    if (raw_fstat(fd.get(), &after) && same_state(before, after) && static_cast<size_t>(got) == want) {
      buf[got] = '\0';
      *data = buf;
      *size = want;
      if (recent != nullptr) *recent = changed_lately(after);
      return OwnRead::kOk;
    }
    free(buf);
    sched_yield();
  }
  // A file that kept changing is one a writer is still at work on.
  if (recent != nullptr) *recent = true;
  qellib_debug("'%s' kept changing while it was read, not taken", path);
  return OwnRead::kUnsettled;
}

void own_file_pause() {
  struct timespec ts = {0, 2000000};  // 2 ms
  syscall(SYS_nanosleep, &ts, nullptr);
}

}  // namespace qel
