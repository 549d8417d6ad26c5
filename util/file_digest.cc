// File digests of the checks and audit events: the SHA-256 that identifies an
// executable and the MD5 that drift events report, as new lower-case texts.
#include <string.h>

#include <string_view>

#include "qellib/core.h"
#include "qellib/digest.h"
#include "util/internal.h"

namespace qel {
namespace {

// Memory-backed files: a failed open there is routine (the segment or the
// anonymous file is already gone) and not worth a log line.
bool is_memory_backed(std::string_view path) {
  return path.starts_with("/memfd:") || path.starts_with("/dev/shm/");
}

struct DigestKind {
  const char* start_line;
  bool quiet_memory_backed;  // no open-failure line for memory-backed paths
};

// Logs why a file could not be hashed.
void log_failure(const DigestKind& kind, const char* path, FileReadStatus status, int err) {
  switch (status) {
    case FileReadStatus::kOk:
    case FileReadStatus::kNullPath:
      break;
    case FileReadStatus::kOpenFailed:
      if (kind.quiet_memory_backed && is_memory_backed(path)) break;
      qellib_debug("Failed to open file '%s', error = %d", path, err);
      break;
    case FileReadStatus::kNoMemory:
      qellib_debug("Failed to allocate %ld bytes", static_cast<long>(kDigestChunk));
      break;
    case FileReadStatus::kReadFailed:
      qellib_debug("Failed to read file '%s', error = %d", path, err);
      break;
  }
}

constexpr DigestKind kSha256Kind = {"calculating binary digest\n", true};
constexpr DigestKind kMd5Kind = {"calculating md5 digest\n", false};

// Digest text of a file's content with one of the streaming digests: new
// text, caller frees; null when the file cannot be hashed.
template <typename Ctx, size_t kLen, void (*Init)(Ctx*),
          void (*Update)(Ctx*, const uint8_t*, size_t), void (*Finish)(Ctx*, uint8_t*)>
char* file_digest_text(const DigestKind& kind, const char* path) {
  qellib_debug("%s", kind.start_line);
  if (path == nullptr) return nullptr;
  Ctx ctx;
  Init(&ctx);
  int err = 0;
  auto sink = [](void* state, const uint8_t* data, size_t len) {
    Update(static_cast<Ctx*>(state), data, len);
  };
  FileReadStatus status = read_file_chunks(path, sink, &ctx, &err);
  if (status != FileReadStatus::kOk) {
    log_failure(kind, path, status, err);
    return nullptr;
  }
  uint8_t digest[kLen];
  Finish(&ctx, digest);
  return hex_lower_dup(digest, kLen);
}

}  // namespace
}  // namespace qel

using namespace qel;

extern "C" {

QEL_API char* qellib_file_sha256(const char* path) {
  return file_digest_text<qel_sha256_ctx, 32, SHA256_init, SHA256_update, SHA256_final>(
      kSha256Kind, path);
}

QEL_API char* qellib_file_md5(const char* path) {
  return file_digest_text<qel_md5_ctx, 16, qel_md5_init, qel_md5_update, qel_md5_finish>(kMd5Kind,
                                                                                        path);
}

}  // extern "C"
