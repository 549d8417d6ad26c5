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

// Largest password file read.
constexpr size_t kMaxPasswdFile = 64u << 20;

// Calls fn with each entry of the password file at path until fn returns
// false; false, with errno set, when the file cannot be read. The file is
// read whole and unchanged (a FIFO or device in its place, a bind mount over
// the file say, is not read), then parsed from memory: no system call per
// entry or per buffer.
template <typename Fn>
bool each_passwd_entry(const char* path, Fn fn) {
  if (ensure_native(_C_fgetpwent, "fgetpwent") == nullptr || ensure_native(_C_fclose, "fclose") == nullptr)
    return false;
  char* text = nullptr;
  size_t size = 0;
  if (read_own_file(path, kMaxPasswdFile, OwnLink::kFollow, &text, &size, nullptr) != OwnRead::kOk) return false;
  if (size == 0) {  // no entries (and POSIX lets fmemopen refuse a size of 0)
    free(text);
    return true;
  }
  FILE* f = fmemopen(text, size, "r");
  if (f == nullptr) {
    free(text);
    return false;
  }
  {
    UniqueFile file(f);
    while (struct passwd* pw = _C_fgetpwent(f))
      if (!fn(pw)) break;
  }
  free(text);
  return true;
}

}  // namespace

int passwd_load_from(const char* path) {
  ErrnoSaver keep;
  if (!ensure_table()) {
    qellib_debug("Failed to create the passwd table");
    return 1;
  }
  size_t added = 0, skipped = 0;
  // fgetpwent itself skips lines it cannot parse (no uid, comments).
  bool read = each_passwd_entry(path, [&](struct passwd* pw) {
    qellib_passwd* r = copy_record(*pw);
    if (r == nullptr) {
      ++skipped;
      return true;
    }
    qellib_passwd_add(r->pw_uid, r);
    ++added;
    return true;
  });
  if (!read) {
    qellib_debug("Failed to open %s, error = %d", path, errno);
    return 1;
  }
  qellib_debug2("passwd: %zu entries from %s, %zu skipped", added, path, skipped);
  return 0;
}

struct passwd* passwd_lookup_in(const char* path, uid_t uid) {
  ErrnoSaver keep;
  // The entry lives in fgetpwent's own storage, which outlasts the stream.
  struct passwd* found = nullptr;
  (void)each_passwd_entry(path, [&](struct passwd* pw) {
    if (pw->pw_uid == uid) found = pw;
    return found == nullptr;
  });
  return found;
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
