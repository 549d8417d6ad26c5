// The user database: the password file read once into a table keyed by the
// decimal user id, so that audit events and the file checks can name users
// without touching the file (or the name service) on every call.
#include "context/passwd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/internal.h"
#include "core/native.h"
#include "core/own_file.h"
#include "qellib/cache.h"

namespace qel {
namespace {

constexpr uint32_t kBuckets = 101;
constexpr size_t kKeyBuf = 56;

// Written only at start-up and by the destructor; lookups take no lock.
constinit HASH_table* g_passwd = nullptr;

// The table key of uid: its decimal digits. Async-signal-safe, so that a
// child sharing its parent's memory may look a user up.
void make_key(uint32_t uid, char (&key)[kKeyBuf]) {
  static_assert(kKeyBuf > kDecimalDigits);
  memset(key, 0, sizeof key);
  write_decimal(key, uid);
}

void free_record(void* data) {
  auto* r = static_cast<qellib_passwd*>(data);
  if (r == nullptr) return;
  free(r->pw_name);
  free(r->pw_passwd);
  free(r->pw_gecos);
  free(r->pw_dir);
  free(r->pw_shell);
  free(r);
}

// New record copied from the C library's entry, or null (no memory).
qellib_passwd* copy_record(const struct passwd& pw) {
  auto* r = static_cast<qellib_passwd*>(calloc(1, sizeof(qellib_passwd)));
  if (r == nullptr) return nullptr;
  r->pw_uid = pw.pw_uid;
  r->pw_gid = pw.pw_gid;
  const char* src[] = {pw.pw_name, pw.pw_passwd, pw.pw_gecos, pw.pw_dir, pw.pw_shell};
  char** dst[] = {&r->pw_name, &r->pw_passwd, &r->pw_gecos, &r->pw_dir, &r->pw_shell};
  for (size_t i = 0; i < sizeof src / sizeof src[0]; ++i) {
    if (src[i] == nullptr) continue;
    *dst[i] = dup_text(src[i]);
    if (*dst[i] == nullptr) {
      free_record(r);
      return nullptr;
    }
  }
  return r;
}

bool ensure_table() {
  if (g_passwd == nullptr) g_passwd = HASH_init(kBuckets, HASH_hash, HASH_equals);
  return g_passwd != nullptr;
}

// Opens path for reading through the native table; null with errno set.
// A FIFO or device in its place (a bind mount over the file, say) is not
// read: the descriptor is opened without blocking and must be a regular file.
FILE* open_passwd(const char* path) {
  if (ensure_native(_C_fgetpwent, "fgetpwent") == nullptr || ensure_native(_C_fclose, "fclose") == nullptr)
    return nullptr;
  struct stat st;
  int fd = open_own_file(path, OwnLink::kFollow, &st);
  if (fd < 0) return nullptr;
  // Back to blocking reads: a regular file never waits, and stdio treats
  // EAGAIN as an error.
  syscall(SYS_fcntl, fd, F_SETFL, 0);
  FILE* f = fdopen(fd, "r");
  if (f == nullptr) {
    close_native(fd);
    return nullptr;
  }
  // fgetpwent asks the stream for its position before every entry; a stream
  // that has been positioned once knows it without a system call each time.
  (void)fseeko(f, 0, SEEK_SET);
  return f;
}

}  // namespace

int passwd_load_from(const char* path) {
  ErrnoSaver keep;
  if (!ensure_table()) {
    qellib_debug("Failed to create the passwd table");
    return 1;
  }
  FILE* f = open_passwd(path);
  if (f == nullptr) {
    qellib_debug("Failed to open %s, error = %d", path, errno);
    return 1;
  }
  UniqueFile file(f);
  size_t added = 0, skipped = 0;
  // fgetpwent itself skips lines it cannot parse (no uid, comments).
  while (struct passwd* pw = _C_fgetpwent(f)) {
    qellib_passwd* r = copy_record(*pw);
    if (r == nullptr) {
      ++skipped;
      continue;
    }
    qellib_passwd_add(r->pw_uid, r);
    ++added;
  }
  qellib_debug2("passwd: %zu entries from %s, %zu skipped", added, path, skipped);
  return 0;
}

struct passwd* passwd_lookup_in(const char* path, uid_t uid) {
  ErrnoSaver keep;
  FILE* f = open_passwd(path);
  if (f == nullptr) return nullptr;
  UniqueFile file(f);
  while (struct passwd* pw = _C_fgetpwent(f))
    if (pw->pw_uid == uid) return pw;
  return nullptr;
}

}  // namespace qel

using namespace qel;

extern "C" {

QEL_API int qellib_passwd_init(void) {
  qellib_passwd_term();
  return passwd_load_from(kPasswdFile);
}

QEL_API int qellib_passwd_load(void) { return passwd_load_from(kPasswdFile); }

QEL_API int qellib_passwd_add(uint32_t uid, qellib_passwd* record) {
  qellib_debug3("Adding passwd entry uid %d user %s", static_cast<int>(uid),
                record != nullptr && record->pw_name != nullptr ? record->pw_name : "<null>");
  if (record == nullptr || !ensure_table()) {
    free_record(record);
    return 0;
  }
  char key[kKeyBuf];
  make_key(uid, key);
  // A second entry with the same id could never be found (lookups answer the
  // oldest one), so it is not kept; nor is a record the table failed to take.
  if (HASH_search(g_passwd, key) != nullptr) {
    free_record(record);
    return 0;
  }
  HASH_add(g_passwd, key, record);
  if (HASH_search(g_passwd, key) != record) free_record(record);
  return 0;
}

QEL_API qellib_passwd* qellib_findpwuid(uint32_t uid) {
  if (g_passwd == nullptr) return nullptr;
  char key[kKeyBuf];
  make_key(uid, key);
  return static_cast<qellib_passwd*>(HASH_search(g_passwd, key));
}

QEL_API int qellib_passwd_term(void) {
  if (g_passwd == nullptr) return 0;
  HASH_freeAll(g_passwd, free_record);
  HASH_term(g_passwd);
  g_passwd = nullptr;
  return 0;
}

QEL_API struct passwd* qellib_getpwuid(uid_t uid) { return passwd_lookup_in(kPasswdFile, uid); }

}  // extern "C"
