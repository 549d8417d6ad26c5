// The site store file: an LMDB environment in one file, keyed by the first
// characters of an executable's digest, each value a record text.
//
// The library only reads it, read-only and without a lock file (a write
// under the runtime directory is refused, and an LMDB handle must not cross
// a fork): it is opened and closed within one call. Writers replace the file
// by rename, so a reader sees the old store or the new one, never a mix.
#include <errno.h>
#include <fcntl.h>
#include <lmdb.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/internal.h"
#include "core/lazy_library.h"
#include "core/reentry.h"
#include "systrace/internal.h"

namespace qel::trace {
namespace {

// The store's functions: only a program that is instrumented, and the site
// tool, read or write a store, so the library is opened on first use.
#define QEL_STORE_FUNCTIONS(X)                                                                   \
  X(mdb_env_create) X(mdb_env_set_mapsize) X(mdb_env_open) X(mdb_env_close) X(mdb_env_get_fd)     \
  X(mdb_env_info) X(mdb_env_stat) X(mdb_env_sync) X(mdb_txn_begin) X(mdb_txn_commit) X(mdb_txn_abort) \
  X(mdb_dbi_open) X(mdb_get) X(mdb_put) X(mdb_cursor_open) X(mdb_cursor_get) X(mdb_cursor_close)

QEL_LAZY_LIBRARY(StoreLibrary, QEL_LMDB_SONAME, "the site store", QEL_STORE_FUNCTIONS);
#undef QEL_STORE_FUNCTIONS

using Store = LazyLibrary<StoreLibrary>::Table;

// Largest store a writer makes.
constexpr size_t kMapSize = size_t{256} << 20;

int lmdb_errno(int rc) {
  if (rc == 0) return 0;
  if (rc == MDB_NOTFOUND) return -ENOENT;
  return rc > 0 ? -rc : -EIO;
}

// An environment opened on path with flags, closed at scope exit.
class Env {
 public:
  // map_size 0: the size a writer makes. -ENOSYS when the store's library
  // cannot be opened: it is opened here, once a store is really there to be
  // read or written.
  int open(const char* path, unsigned flags, size_t map_size = 0) {
    db_ = LazyLibrary<StoreLibrary>::get();
    if (db_ == nullptr) return -ENOSYS;
    int rc = db_->mdb_env_create(&env_);
    if (rc != 0) {
      env_ = nullptr;
      return lmdb_errno(rc);
    }
    db_->mdb_env_set_mapsize(env_, map_size != 0 ? map_size : kMapSize);
    return lmdb_errno(db_->mdb_env_open(env_, path, flags | MDB_NOSUBDIR | MDB_NOLOCK | MDB_NOTLS, 0600));
  }
  ~Env() {
    if (env_ != nullptr) db_->mdb_env_close(env_);
  }
  MDB_env* get() const { return env_; }
  // The store's functions; only after a successful open().
  const Store* functions() const { return db_; }

 private:
  const Store* db_ = nullptr;
  MDB_env* env_ = nullptr;
};

// Opens the store at path read-only into env. The map is no larger than
// the file, and every page the store says it uses must lie in the file: a
// damaged (truncated) store would otherwise let a read run past the end of
// the file and fault. 0, -ENOENT (no regular file there), -EINVAL for a
// damaged store, or another negative errno; *size is the file's size.
int open_for_reading(Env* env, const char* path, uint64_t* size) {
  struct stat st;
  if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return -ENOENT;
  int rc = env->open(path, MDB_RDONLY, static_cast<size_t>(st.st_size));
  if (rc != 0) return rc;
  const Store* db = env->functions();
  // The file that was opened, which a rename may have replaced since the
  // stat: its own size is the one that counts.
  int fd = -1;
  struct stat opened;
  MDB_envinfo info;
  MDB_stat ms;
  if (db->mdb_env_get_fd(env->get(), &fd) != 0 || fstat(fd, &opened) != 0 ||
      db->mdb_env_info(env->get(), &info) != 0 || db->mdb_env_stat(env->get(), &ms) != 0)
    return -EIO;
  uint64_t used = (static_cast<uint64_t>(info.me_last_pgno) + 1) * ms.ms_psize;
  if (opened.st_size != st.st_size || ms.ms_psize == 0 || info.me_last_pgno > (uint64_t{1} << 40) ||
      used > static_cast<uint64_t>(opened.st_size))
    return -EINVAL;
  *size = static_cast<uint64_t>(opened.st_size);
  return 0;
}

}  // namespace

int store_fetch(const char* path, std::string_view key, TextBuffer* out) {
  // The store's own file work must not be judged as the program's.
  JudgingScope ours;
  Env env;
  uint64_t file_size = 0;
  int rc = open_for_reading(&env, path, &file_size);
  if (rc != 0) return rc;
  const Store* db = env.functions();
  MDB_txn* txn = nullptr;
  if ((rc = db->mdb_txn_begin(env.get(), nullptr, MDB_RDONLY, &txn)) != 0) return lmdb_errno(rc);
  MDB_dbi dbi;
  MDB_val k{key.size(), const_cast<char*>(key.data())}, v{0, nullptr};
  rc = db->mdb_dbi_open(txn, nullptr, 0, &dbi);
  if (rc == 0) rc = db->mdb_get(txn, dbi, &k, &v);
  if (rc == 0 && v.mv_size > file_size) rc = EINVAL;
  if (rc == 0 && !out->append(static_cast<const char*>(v.mv_data), v.mv_size)) rc = ENOMEM;
  db->mdb_txn_abort(txn);
  return lmdb_errno(rc);
}

int store_each(const char* path, void (*fn)(std::string_view, std::string_view, void*), void* arg) {
  JudgingScope ours;
  Env env;
  uint64_t file_size = 0;
  int rc = open_for_reading(&env, path, &file_size);
  if (rc != 0) return rc;
  const Store* db = env.functions();
  MDB_txn* txn = nullptr;
  if ((rc = db->mdb_txn_begin(env.get(), nullptr, MDB_RDONLY, &txn)) != 0) return lmdb_errno(rc);
  MDB_dbi dbi;
  MDB_cursor* cur = nullptr;
  rc = db->mdb_dbi_open(txn, nullptr, 0, &dbi);
  if (rc == 0) rc = db->mdb_cursor_open(txn, dbi, &cur);
  if (rc == 0) {
    MDB_val k, v;
    for (int op = MDB_FIRST; (rc = db->mdb_cursor_get(cur, &k, &v, static_cast<MDB_cursor_op>(op))) == 0;
         op = MDB_NEXT) {
      if (k.mv_size > file_size || v.mv_size > file_size) {
        rc = EINVAL;
        break;
      }
      fn(std::string_view(static_cast<const char*>(k.mv_data), k.mv_size),
         std::string_view(static_cast<const char*>(v.mv_data), v.mv_size), arg);
    }
    if (rc == MDB_NOTFOUND) rc = 0;
    db->mdb_cursor_close(cur);
  }
  db->mdb_txn_abort(txn);
  return lmdb_errno(rc);
}

namespace {

// Copies the file at from to to (created anew); 0 or a negative errno.
int copy_file(const char* from, const char* to) {
  UniqueFd in(open(from, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!in.valid()) return -errno;
  struct stat st;
  if (fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return -EINVAL;
  UniqueFd out(open(to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!out.valid()) return -errno;
  char buf[65536];
  for (;;) {
    ssize_t n = read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -errno;
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(out.get(), buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return -errno;
      done += w;
    }
  }
  return fsync(out.get()) == 0 ? 0 : -errno;
}

}  // namespace

int store_put(const char* path, std::string_view key, std::string_view value, const char** why) {
  auto fail = [&](const char* step, int rc) {
    if (why != nullptr) *why = step;
    return rc;
  };
  if (key.empty() || key.size() > 511) return fail("key", -EINVAL);
  char tmp[kPathBuf];
  if (!format_bounded(tmp, sizeof tmp, "%s.new.%d", path, static_cast<int>(getpid())))
    return fail("path", -ENAMETOOLONG);
  unlink(tmp);
  if (access(path, F_OK) == 0) {
    int rc = copy_file(path, tmp);
    if (rc != 0) {
      unlink(tmp);
      return fail("copy", rc);
    }
  }
  int rc;
  {
    Env env;
    rc = env.open(tmp, 0);
    if (rc != 0) {
      unlink(tmp);
      return fail("open", rc);
    }
    const Store* db = env.functions();
    MDB_txn* txn = nullptr;
    MDB_dbi dbi;
    MDB_val k{key.size(), const_cast<char*>(key.data())};
    MDB_val v{value.size(), const_cast<char*>(value.data())};
    rc = db->mdb_txn_begin(env.get(), nullptr, 0, &txn);
    if (rc == 0) rc = db->mdb_dbi_open(txn, nullptr, 0, &dbi);
    if (rc == 0) rc = db->mdb_put(txn, dbi, &k, &v, 0);
    if (rc == 0) {
      rc = db->mdb_txn_commit(txn);
    } else if (txn != nullptr) {
      db->mdb_txn_abort(txn);
    }
    if (rc == 0) rc = db->mdb_env_sync(env.get(), 1);
    rc = lmdb_errno(rc);
  }
  if (rc != 0) {
    unlink(tmp);
    return fail("write", rc);
  }
  if (rename(tmp, path) != 0) {
    rc = -errno;
    unlink(tmp);
    return fail("rename", rc);
  }
  return 0;
}

}  // namespace qel::trace
