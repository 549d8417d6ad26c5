// The exec lockdown list: executable paths and the exact digest each one
// must have.
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "core/internal.h"
#include "core/locks.h"
#include "qellib/cache.h"
#include "qellib/caches.h"

namespace qel {
namespace {

constexpr uint32_t kBuckets = 1009;

pthread_mutex_t g_mu = PTHREAD_MUTEX_INITIALIZER;
pthread_once_t g_register_once = PTHREAD_ONCE_INIT;
// Made by the first add after an init: a process that never adds a path
// never touches (or, at exit, walks) the table's buckets.
HASH_table* g_table;
bool g_open;  // between init and term: adds are kept
int g_count;  // paths held

void register_mutex() { register_fork_mutex(&g_mu); }

}  // namespace
}  // namespace qel

using namespace qel;

extern "C" {

QEL_API int qellib_lockdown_init(void) {
  pthread_once(&g_register_once, register_mutex);
  MutexGuard g(&g_mu);
  g_open = true;
  // A second init keeps the entries, so the count must stay theirs: a count
  // of 0 would admit every path.
  g_count = static_cast<int>(HASH_size(g_table));
  return 0;
}

QEL_API int qellib_lockdown_term(void) {
  MutexGuard g(&g_mu);
  if (g_table != nullptr) {
    HASH_freeAll(g_table, free);
    HASH_term(g_table);
    g_table = nullptr;
  }
  g_open = false;
  g_count = 0;
  return 0;
}

QEL_API int qellib_lockdown_add(const char* path, char* digest) {
  if (path == nullptr || digest == nullptr) {
    free(digest);
    return 0;
  }
  qellib_debug2("%s -> %s", path, digest);
  MutexGuard g(&g_mu);
  if (g_open && g_table == nullptr) g_table = HASH_init(kBuckets, HASH_hash, HASH_equals);
  if (!g_open || g_table == nullptr) {
    free(digest);
    return 0;
  }
  // A second add replaces the digest rather than hiding behind the first.
  auto* old = static_cast<char*>(HASH_search(g_table, path));
  if (old != nullptr) {
    HASH_delete(g_table, path, free);
    --g_count;
  }
  HASH_add(g_table, path, digest);
  if (HASH_search(g_table, path) != digest) {
    free(digest);
    return 0;
  }
  ++g_count;
  return 0;
}

QEL_API int qellib_lockdown_size(void) {
  MutexGuard g(&g_mu);
  return g_count;
}

QEL_API int qellib_lockdown_auth_bw(const char* path, const char* digest) {
  if (path == nullptr || digest == nullptr) return 0;
  MutexGuard g(&g_mu);
  if (g_table == nullptr || g_count == 0) return 0;
  qellib_debug("Path %s -> %s", path, digest);
  auto* stored = static_cast<const char*>(HASH_search(g_table, path));
  if (stored == nullptr) {
    qellib_debug("Path %s not found in table", path);
    return 1;
  }
  // Exact comparison: a stored prefix or an empty stored digest admits nothing.
  if (stored[0] == '\0' || strcmp(stored, digest) != 0) {
    qellib_debug("Path %s digest is not correct", path);
    return 1;
  }
  return 0;
}

}  // extern "C"
