// Reads a whole file in fixed chunks through the native stdio functions, so
// that the library's own open interposers never see or judge these reads.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/native.h"
#include "qellib/core.h"
#include "util/internal.h"

namespace qel {

FileReadStatus read_file_chunks(const char* path, ChunkSink sink, void* state, int* err) {
  if (path == nullptr) return FileReadStatus::kNullPath;
  auto open_fn = ensure_native(_C_fopen, "fopen");
  auto read_fn = ensure_native(_C_fread, "fread");
  auto close_fn = ensure_native(_C_fclose, "fclose");
  if (open_fn == nullptr || read_fn == nullptr || close_fn == nullptr) {
    if (err != nullptr) *err = errno;
    return FileReadStatus::kOpenFailed;
  }
  FILE* f = open_fn(path, "rb");
  if (f == nullptr) {
    if (err != nullptr) *err = errno;
    return FileReadStatus::kOpenFailed;
  }
  auto* chunk = static_cast<uint8_t*>(malloc(kDigestChunk));
  if (chunk == nullptr) {
    close_fn(f);
    return FileReadStatus::kNoMemory;
  }
  FileReadStatus status = FileReadStatus::kOk;
  for (;;) {
    size_t n = read_fn(chunk, 1, kDigestChunk, f);
    if (n > 0) sink(state, chunk, n);
    if (n == kDigestChunk) continue;
    // A short count is the end of the file or an error (a directory opens
    // but cannot be read): an error must not pass for a digest of the bytes
    // read so far.
    if (ferror(f)) {
      if (err != nullptr) *err = errno;
      status = FileReadStatus::kReadFailed;
    }
    break;
  }
  // The chunk held file content, possibly secret: wipe it before free.
  explicit_bzero(chunk, kDigestChunk);
  free(chunk);
  close_fn(f);
  return status;
}

}  // namespace qel
