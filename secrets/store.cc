// The secret store: one record per file of the secrets directory, keyed by
// the percent-decoded file name, built once at start-up and read-only until
// shutdown. Values never reach the diagnostic log; only names and lengths do.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include "core/internal.h"
#include "core/locks.h"
#include "core/native.h"
#include "policy/internal.h"
#include "secrets/internal.h"

namespace qel {
namespace {

constexpr uint32_t kBuckets = 251;

// The store. Lookups take the mutex; building and freeing run at start-up
// and shutdown, before and after the program's threads.
struct Store {
  HASH_table* table;
  int count;
  char dir[kPathBuf];
};
constinit Store g_store{};
constinit pthread_mutex_t g_store_mutex = PTHREAD_MUTEX_INITIALIZER;

int hex_half(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
  return static_cast<int>(c) - 87;
}

// The whole content of the regular file name under dirfd, opened without
// following a link and without waiting (a FIFO or a device is refused
// before any read); taken only when it did not change during the read.
// New terminated buffer (caller frees) or null; *why names the failure.
char* read_secret_file(int dirfd, const char* name, struct stat* st, const char** why) {
  int fd = static_cast<int>(syscall(SYS_openat, dirfd, name,
                                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd < 0) {
    *why = strerror(errno);
    return nullptr;
  }
  UniqueFd owned(fd);
  if (syscall(SYS_fstat, fd, st) != 0) {
    *why = strerror(errno);
    return nullptr;
  }
  if (!S_ISREG(st->st_mode)) {
    *why = "not a regular file";
    return nullptr;
  }
  if (st->st_size < 0 || static_cast<uint64_t>(st->st_size) > kMaxPolicyFileSize) {
    *why = "larger than the file size limit";
    return nullptr;
  }
  auto read_fn = ensure_native(_C_read, "read");
  if (read_fn == nullptr) {
    *why = "read cannot be resolved";
    return nullptr;
  }
  size_t want = static_cast<size_t>(st->st_size);
  char* buf = static_cast<char*>(malloc(want + 2));
  if (buf == nullptr) {
    *why = "no memory";
    return nullptr;
  }
  // Room for one byte more than the size: a file that grew since the first
  // stat is seen as changed. Reading stops at the size, without the extra
  // read for the end of the file: the second stat catches any change.
  size_t got = 0;
  while (got < want + 1) {
    ssize_t n = read_fn(fd, buf + got, want + 1 - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
    if (got == want) break;
  }
  struct stat after;
  bool same = got == want && syscall(SYS_fstat, fd, &after) == 0 && after.st_size == st->st_size &&
              after.st_ino == st->st_ino && after.st_mtim.tv_sec == st->st_mtim.tv_sec &&
              after.st_mtim.tv_nsec == st->st_mtim.tv_nsec;
  if (!same) {
    explicit_bzero(buf, want + 2);
    free(buf);
    *why = "changed while it was read";
    return nullptr;
  }
  buf[got] = '\0';
  return buf;
}

void free_record(void* data) { free_secret(static_cast<qellib_secret*>(data)); }

void free_store() {
  if (g_store.table != nullptr) {
    HASH_freeAll(g_store.table, free_record);
    HASH_term(g_store.table);
  }
  g_store.table = nullptr;
  g_store.count = 0;
}

// A copy of a record, for the multi-value list: the caller may use it after
// the store lock is released. Null when there is no memory.
qellib_secret* copy_record(const qellib_secret* s) {
  auto* c = static_cast<qellib_secret*>(calloc(1, sizeof(qellib_secret)));
  if (c == nullptr) return nullptr;
  *c = *s;
  c->name = dup_text(s->name);
  c->path = dup_text(s->path);
  c->value = dup_text(s->value);
  c->multivalue_name = nullptr;
  c->member_name = nullptr;
  if (s->multivalue_name != nullptr) {
    size_t n = strlen(s->multivalue_name);
    size_t m = s->member_name != nullptr ? strlen(s->member_name) : 0;
    // The copy keeps the "multi\0member" layout of the original.
    c->multivalue_name = static_cast<char*>(malloc(n + m + 2));
    if (c->multivalue_name != nullptr) {
      memcpy(c->multivalue_name, s->multivalue_name, n + 1);
      if (s->member_name != nullptr) {
        memcpy(c->multivalue_name + n + 1, s->member_name, m + 1);
        c->member_name = c->multivalue_name + n + 1;
      }
    }
  }
  if (c->name == nullptr || c->path == nullptr || c->value == nullptr ||
      (s->multivalue_name != nullptr && c->multivalue_name == nullptr)) {
    free_secret(c);
    return nullptr;
  }
  return c;
}

}  // namespace

size_t percent_decode(std::string_view name, char* out) {
  size_t n = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] != '%') {
      out[n++] = name[i];
      continue;
    }
    if (name.size() - i < 3) continue;  // a '%' without two characters is dropped
    unsigned hi = static_cast<unsigned>(hex_half(static_cast<unsigned char>(name[i + 1])));
    unsigned lo = static_cast<unsigned>(hex_half(static_cast<unsigned char>(name[i + 2])));
    out[n++] = static_cast<char>((hi << 4) + lo);
    i += 2;
  }
  return n;
}

void free_secret(qellib_secret* s) {
  if (s == nullptr) return;
  if (s->value != nullptr) {
    explicit_bzero(s->value, strlen(s->value));
    free(s->value);
  }
  free(s->name);
  free(s->path);
  free(s->multivalue_name);
  free(s);
}

int secrets_init_at(const char* dir) {
  static const char kFn[] = "qellib_secrets_init";
  ErrnoSaver keep;
  qellib_debug("%s: start.\n", kFn);
  free_store();
  g_store.table = HASH_init(kBuckets, HASH_hash, HASH_equals);
  if (dir == nullptr || !copy_bounded(g_store.dir, sizeof g_store.dir, dir)) return 0;
  auto open_dir = ensure_native(_C_opendir, "opendir");
  auto read_dir = ensure_native(_C_readdir, "readdir");
  auto close_dir = ensure_native(_C_closedir, "closedir");
  DIR* d = open_dir != nullptr && read_dir != nullptr && close_dir != nullptr ? open_dir(dir) : nullptr;
  if (d == nullptr) {
    qellib_debug("Failed to open %s directory", dir);
    return 0;
  }
  int dfd = dirfd(d);
  for (struct dirent* e = read_dir(d); e != nullptr; e = read_dir(d)) {
    if (e->d_type == DT_DIR) continue;
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0 ||
        strcmp(e->d_name, kSecretsReadyFlag) == 0)
      continue;
    qellib_secret* s = qellib_init_secret(e->d_name);
    if (s == nullptr) continue;  // logged by qellib_init_secret
    struct stat st;
    const char* why = nullptr;
    s->value = read_secret_file(dfd, e->d_name, &st, &why);
    if (s->value == nullptr) {
      qellib_debug("%s: skipped secret name=%s path=%s: %s", kFn, s->name, s->path, why);
      free_secret(s);
      continue;
    }
    s->inode = static_cast<uint32_t>(st.st_ino);
    s->size = static_cast<uint64_t>(st.st_size);
    s->mtime = static_cast<int64_t>(st.st_mtim.tv_sec);
    if (HASH_search(g_store.table, s->name) != nullptr) {
      qellib_debug("%s: skipped secret name=%s path=%s: the name is taken", kFn, s->name, s->path);
      free_secret(s);
      continue;
    }
    qellib_debug2("%s: adding secret name=%s path=%s value_len=%d subsecret=%s inode=%ld", kFn,
                  s->name, s->path, static_cast<int>(s->size),
                  s->member_name != nullptr ? s->member_name : "null", static_cast<long>(s->inode));
    HASH_add(g_store.table, s->name, s);
    // HASH_add reports no failure: only a record the table holds counts.
    if (HASH_search(g_store.table, s->name) != s) {
      qellib_debug("%s: failed allocate secret_t.", kFn);
      free_secret(s);
      continue;
    }
    ++g_store.count;
  }
  close_dir(d);
  qellib_debug("%s: secrets count=%d\n", kFn, g_store.count);
  return 0;
}

}  // namespace qel

using namespace qel;

extern "C" {

QEL_API int qellib_secrets_init(void) {
  static bool registered = false;
  if (!registered) {
    register_fork_mutex(&g_store_mutex);
    registered = true;
  }
  return secrets_init_at(kSecretsDir);
}

QEL_API int qellib_secrets_term(void) {
  free_store();
  return 0;
}

QEL_API int qellib_secrets_count(void) { return g_store.count; }

QEL_API void qellib_lock2(void) { pthread_mutex_lock(&g_store_mutex); }
QEL_API void qellib_unlock2(void) { pthread_mutex_unlock(&g_store_mutex); }

QEL_API qellib_secret* qellib_init_secret(const char* file_name) {
  if (file_name == nullptr) return nullptr;
  size_t len = strlen(file_name);
  auto* s = static_cast<qellib_secret*>(calloc(1, sizeof(qellib_secret)));
  char* name = static_cast<char*>(malloc(len + 1));
  char path[kPathBuf];
  const char* dir = g_store.dir[0] != '\0' ? g_store.dir : kSecretsDir;
  // Joined without a formatting call: a store of many secrets does this
  // once per file, at every start.
  bool path_ok = BoundedText(path, sizeof path).add(dir).add('/').add(file_name, len).ok();
  if (s == nullptr || name == nullptr || !path_ok) {
    qellib_debug("%s: failed allocate secret_t.", "qellib_secrets_init");
    free(s);
    free(name);
    return nullptr;
  }
  size_t n = percent_decode(file_name, name);
  name[n] = '\0';
  // A name cut short by a NUL byte would serve a secret under a name the
  // agent never gave it.
  if (memchr(name, '\0', n) != nullptr) {
    qellib_debug("%s: skipped secret file %s: its decoded name holds a NUL byte",
                 "qellib_secrets_init", path);
    free(s);
    free(name);
    return nullptr;
  }
  s->name = name;
  s->path = dup_text(path);
  if (s->path == nullptr || qellib_assign_multivalue(s) != 0) {
    qellib_debug("%s: failed allocate secret_t.", "qellib_secrets_init");
    free_secret(s);
    return nullptr;
  }
  return s;
}

QEL_API int qellib_assign_multivalue(qellib_secret* s) {
  if (s == nullptr || s->name == nullptr) return -1;
  const char* dot = strrchr(s->name, '.');
  if (dot == nullptr) return 0;
  char* copy = dup_text(s->name);
  if (copy == nullptr) return -1;
  size_t at = static_cast<size_t>(dot - s->name);
  copy[at] = '\0';
  free(s->multivalue_name);
  s->multivalue_name = copy;
  s->member_name = copy + at + 1;
  return 0;
}

QEL_API char* qellib_copy_envvar_if_secret(const char* entry) {
  if (entry == nullptr || strstr(entry, "={") == nullptr) return nullptr;
  return dup_text(entry);
}

QEL_API char* qellib_fetch_secret_token(char* copy) {
  if (copy == nullptr) return nullptr;
  char* open = strstr(copy, "={");
  if (open == nullptr) return nullptr;
  char* close = strchr(open + 2, '}');
  if (close == nullptr) return nullptr;
  *open = '\0';
  *close = '\0';
  return open + 2;
}

QEL_API char* qellib_secrets_find_single_value(const char* token) {
  if (token == nullptr) return nullptr;
  MutexGuard lock(&g_store_mutex);
  auto* s = static_cast<qellib_secret*>(HASH_search(g_store.table, token));
  return s != nullptr ? dup_text(s->value) : nullptr;
}

QEL_API LIST_node* qellib_secrets_find_multi_value(const char* token) {
  static const char kFn[] = "qellib_secrets_find_multi_value";
  if (token == nullptr) return nullptr;
  LIST_node* list = nullptr;
  int found = 0;
  {
    MutexGuard lock(&g_store_mutex);
    if (g_store.table != nullptr) {
      HASHITER* it = HASHITER_init(g_store.table);
      for (void* d = it != nullptr ? HASHITER_first(it) : nullptr; d != nullptr; d = HASHITER_next(it)) {
        auto* s = static_cast<qellib_secret*>(d);
        if (s->multivalue_name == nullptr) continue;
        int res = strcmp(token, s->multivalue_name);
        qellib_debug3("%s: compare token=%s and multivalue_name=%s res=%d", kFn, token,
                      s->multivalue_name, res);
        if (res != 0) continue;
        qellib_secret* c = copy_record(s);
        if (c == nullptr) continue;
        LIST_node* n = LIST_add(list, c);
        if (n == nullptr) {
          free_secret(c);
          continue;
        }
        if (list == nullptr) list = n;
        ++found;
        qellib_debug("%s: add multivalue_name=%s to list", kFn, s->multivalue_name);
      }
      HASHITER_term(it);
    }
  }
  qellib_debug("%s: find multivalue for token=%s, found count=%d", kFn, token, found);
  return list;
}

QEL_API void qellib_secret_multivalue_free(LIST_node* list) { LIST_freeAll(list, free_record); }

QEL_API char* qellib_build_multivalue_env_name(const char* name, LIST_node* node) {
  if (name == nullptr || node == nullptr || node->data == nullptr) return nullptr;
  auto* s = static_cast<qellib_secret*>(node->data);
  if (s->member_name == nullptr) return nullptr;
  size_t a = strlen(name), b = strlen(s->member_name);
  char* out = static_cast<char*>(malloc(a + b + 2));
  if (out == nullptr) return nullptr;
  memcpy(out, name, a);
  out[a] = '_';
  memcpy(out + a + 1, s->member_name, b + 1);
  return out;
}

QEL_API const char* qellib_get_secret_value_from_data(LIST_node* node) {
  if (node == nullptr || node->data == nullptr) return nullptr;
  return static_cast<qellib_secret*>(node->data)->value;
}

}  // extern "C"
