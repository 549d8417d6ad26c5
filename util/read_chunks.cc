// Reads a whole regular file in fixed chunks through the native open and
// read, so that the library's own open interposers never see or judge these
// reads.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "core/native.h"
#include "qellib/core.h"
#include "util/internal.h"

namespace qel {

FileReadStatus read_file_chunks(const char* path, ChunkSink sink, void* state, int* err) {
  if (path == nullptr) return FileReadStatus::kNullPath;
  auto open_fn = ensure_native(_C_open, "open");
  auto read_fn = ensure_native(_C_read, "read");
  auto close_fn = ensure_native(_C_close, "close");
  if (open_fn == nullptr || read_fn == nullptr || close_fn == nullptr) {
    if (err != nullptr) *err = errno;
    return FileReadStatus::kOpenFailed;
  }
  // O_NONBLOCK: opening a FIFO must not wait for a writer. Only regular files
  // are hashed; a FIFO or a device would block or never end.
  int fd = open_fn(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (err != nullptr) *err = errno;
    return FileReadStatus::kOpenFailed;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    if (err != nullptr) *err = errno;
    close_fn(fd);
    return FileReadStatus::kReadFailed;
  }
  if (!S_ISREG(st.st_mode)) {
    if (err != nullptr) *err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    close_fn(fd);
    return FileReadStatus::kReadFailed;
  }
  auto* chunk = static_cast<uint8_t*>(malloc(kDigestChunk));
  if (chunk == nullptr) {
    close_fn(fd);
    return FileReadStatus::kNoMemory;
  }
  FileReadStatus status = FileReadStatus::kOk;
  size_t filled = 0;
  for (;;) {
    ssize_t n = read_fn(fd, chunk + filled, kDigestChunk - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (err != nullptr) *err = errno;
      status = FileReadStatus::kReadFailed;
      break;
    }
    filled += static_cast<size_t>(n);
    // Whole chunks go to the sink, as the digests expect; the rest at the end.
    if (filled == kDigestChunk || (n == 0 && filled > 0)) {
      sink(state, chunk, filled);
      filled = 0;
    }
    if (n == 0) break;
  }
  // The chunk held file content, possibly secret: wipe it before free.
  explicit_bzero(chunk, kDigestChunk);
  free(chunk);
  close_fn(fd);
  return status;
}

}  // namespace qel
