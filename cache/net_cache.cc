// The network decision cache: the verdict on an incoming connection from a
// client address to a local address and port, flushed by age and size.
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "cache/decision_cache.h"
#include "core/internal.h"
#include "core/locks.h"
#include "qellib/cache.h"
#include "qellib/caches.h"

namespace qel {
namespace {

constexpr uint32_t kBuckets = 251;
constexpr int64_t kMaxAge = 3600;
constexpr size_t kMaxRecords = 1000;

// The key (client, local address and port) says what a record is about.
struct NetRecord {
  uint32_t verdict;
  uint32_t second;
};

pthread_mutex_t g_mu = PTHREAD_MUTEX_INITIALIZER;
pthread_once_t g_register_once = PTHREAD_ONCE_INIT;
HASH_table* g_table;
size_t g_count;
int64_t g_flush_time;

int64_t now() { return static_cast<int64_t>(time(nullptr)); }

// Frees every record; the caller holds g_mu.
void flush_locked() {
  if (g_table != nullptr) HASH_freeAll(g_table, free);
  g_count = 0;
  g_flush_time = now();
}

void register_mutex() { register_fork_mutex(&g_mu); }

}  // namespace

bool network_cache_key(char* buf, size_t size, const char* client, const char* local, uint32_t port) {
  // Every cached accept builds this key twice or more: no formatting call.
  return BoundedText(buf, size).add(client).add('$').add(local).add(':').add_decimal(port).ok();
}

void network_cache_age_flush(int64_t seconds) {
  MutexGuard g(&g_mu);
  g_flush_time -= seconds;
}

size_t network_cache_count() {
  MutexGuard g(&g_mu);
  return g_count;
}

}  // namespace qel

using namespace qel;

extern "C" {

QEL_API int qellib_network_auth_cache_init(void) {
  if (env_switches_off("TAVIK_IP_CACHE")) {
    qellib_debug("network decision cache is off (TAVIK_IP_CACHE)");
    return 0;
  }
  pthread_once(&g_register_once, register_mutex);
  MutexGuard g(&g_mu);
  if (g_table == nullptr) g_table = HASH_init(kBuckets, HASH_hash, HASH_equals);
  flush_locked();
  return 0;
}

QEL_API int qellib_network_auth_cache_term(void) {
  MutexGuard g(&g_mu);
  if (g_table != nullptr) {
    HASH_freeAll(g_table, free);
    HASH_term(g_table);
    g_table = nullptr;
  }
  g_count = 0;
  return 0;
}

QEL_API int qellib_network_auth_cache_clear(void) {
  MutexGuard g(&g_mu);
  flush_locked();
  return 0;
}

QEL_API int qellib_network_auth_cache_add(const char* client, const char* local, uint32_t port,
                                          uint32_t verdict, uint32_t second) {
  if (client == nullptr || local == nullptr) return 0;
  char key[kNetworkKeySize];
  if (!network_cache_key(key, sizeof key, client, local, port)) return 0;  // cut: never cached
  MutexGuard g(&g_mu);
  if (g_table == nullptr) return 0;
  auto* r = static_cast<NetRecord*>(HASH_search(g_table, key));
  if (r != nullptr) {
    r->verdict = verdict;
    r->second = second;
    return 0;
  }
  r = static_cast<NetRecord*>(calloc(1, sizeof(NetRecord)));
  if (r == nullptr) return 0;
  r->verdict = verdict;
  r->second = second;
  HASH_add(g_table, key, r);
  if (HASH_search(g_table, key) != r) {  // the table could not take it
    free(r);
    return 0;
  }
  ++g_count;
  return 0;
}

QEL_API int qellib_network_auth_cache_get(const char* client, const char* local, uint32_t port,
                                          uint32_t* verdict, uint32_t* second) {
  if (client == nullptr || local == nullptr) return 1;
  char key[kNetworkKeySize];
  if (!network_cache_key(key, sizeof key, client, local, port)) return 1;
  MutexGuard g(&g_mu);
  if (g_table == nullptr) return 1;
  if (now() - g_flush_time > kMaxAge) flush_locked();
  if (g_count > kMaxRecords) flush_locked();
  auto* r = static_cast<NetRecord*>(HASH_search(g_table, key));
  if (r == nullptr) return 1;
  if (verdict != nullptr) *verdict = r->verdict;
  if (second != nullptr) *second = r->second;
  return 0;
}

}  // extern "C"
