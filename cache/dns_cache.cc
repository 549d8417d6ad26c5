// The name-resolution cache: which host name an IPv4 address was resolved
// from, so that network checks can match a destination against name
// patterns. Bounded by LRU eviction.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

#include "cache/decision_cache.h"
#include "core/internal.h"
#include "core/locks.h"
#include "qellib/cache.h"
#include "qellib/caches.h"
#include "qellib/policy.h"

namespace qel {
namespace {

struct DnsRecord {
  qellib_lrucache_entry entry;  // first: the free function casts back
  char* address;                // also the key
  char* name;                   // lower-cased
  int64_t added;
};

pthread_mutex_t g_mu = PTHREAD_MUTEX_INITIALIZER;
pthread_once_t g_register_once = PTHREAD_ONCE_INIT;
qellib_lrucache g_lru;
bool g_created;
bool g_disabled;

void free_record(qellib_lrucache_entry* e) {
  auto* r = reinterpret_cast<DnsRecord*>(e);
  free(r->address);
  free(r->name);
  free(r);
}

void register_mutex() { register_fork_mutex(&g_mu); }

// Adds one pair unless the address is known already (it keeps its first
// name); the caller holds g_mu.
void add_pair_locked(const char* address, const char* name) {
  if (!g_created || strcmp(address, "0.0.0.0") == 0) return;
  qellib_lrucache_entry* e = nullptr;
  if (qellib_lrucache_get(&g_lru, address, &e) == 0) return;
  auto* r = static_cast<DnsRecord*>(calloc(1, sizeof(DnsRecord)));
  if (r == nullptr) return;
  r->address = strdup(address);
  r->name = strdup(name);
  if (r->address == nullptr || r->name == nullptr) {
    free_record(&r->entry);
    return;
  }
  qellib_strlower(r->name);
  r->added = static_cast<int64_t>(time(nullptr));
  r->entry.key = r->address;
  qellib_lrucache_add(&g_lru, &r->entry);
  qellib_debug("Adding %s -> %s to DNS cache\n", r->address, r->name);
}

}  // namespace

bool dns_find_into(const char* address, char* buf, size_t size) {
  if (size == 0) return false;
  buf[0] = '\0';
  if (g_disabled || address == nullptr) return false;
  MutexGuard g(&g_mu);
  if (!g_created) return false;
  qellib_lrucache_entry* e = nullptr;
  if (qellib_lrucache_get(&g_lru, address, &e) != 0) return false;
  auto* r = reinterpret_cast<DnsRecord*>(e);
  // A name that does not fit is not used: a cut name could match a pattern
  // the whole name does not.
  return r->name != nullptr && copy_bounded(buf, size, r->name);
}

size_t dns_cache_count() {
  MutexGuard g(&g_mu);
  return static_cast<size_t>(qellib_lrucache_count(&g_lru));
}

}  // namespace qel

using namespace qel;

extern "C" {

QEL_API int qellib_dns_init(void) {
  g_disabled = env_switches_off("TAVIK_NETWORK_CHECK_DNS");
  qellib_debug2("<<< %s >>>\n", "qellib_dns_init");
  if (g_disabled) return 0;
  pthread_once(&g_register_once, register_mutex);
  MutexGuard g(&g_mu);
  if (!g_created) {
    qellib_lrucache_init(&g_lru, qellib_lrucache_hash, qellib_lrucache_equals, free_record,
                         kDnsBuckets, kDnsCapacity);
    g_created = g_lru.buckets != nullptr;
  }
  return 0;
}

QEL_API int qellib_dns_term(void) {
  MutexGuard g(&g_mu);
  if (g_created) {
    qellib_lrucache_clear(&g_lru);
    qellib_lrucache_term(&g_lru);
    g_created = false;
  }
  return 0;
}

QEL_API int qellib_dns_add1(const char* name, const struct addrinfo* list) {
  if (g_disabled || name == nullptr || list == nullptr) return 0;
  MutexGuard g(&g_mu);
  for (const struct addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    // Only IPv4 answers: an IPv6 address has no place in an IPv4 key.
    if (ai->ai_family != AF_INET || ai->ai_addr == nullptr ||
        ai->ai_addrlen < sizeof(struct sockaddr_in))
      continue;
    const auto* sin = reinterpret_cast<const struct sockaddr_in*>(ai->ai_addr);
    if (sin->sin_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) == nullptr) continue;
    add_pair_locked(text, name);
  }
  return 0;
}

QEL_API int qellib_dns_add2(const char* name, const struct hostent* entry) {
  if (g_disabled || name == nullptr || entry == nullptr || entry->h_addr_list == nullptr) return 0;
  // gethostbyname2 with AF_INET6 answers 16-byte addresses: not IPv4.
  if (entry->h_addrtype != AF_INET || entry->h_length != 4) return 0;
  MutexGuard g(&g_mu);
  for (char** a = entry->h_addr_list; *a != nullptr; ++a) {
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, *a, text, sizeof text) == nullptr) continue;
    add_pair_locked(text, name);
  }
  return 0;
}

QEL_API char* qellib_dns_find(const char* address) {
  if (g_disabled || address == nullptr) return nullptr;
  MutexGuard g(&g_mu);
  if (!g_created) return nullptr;
  qellib_lrucache_entry* e = nullptr;
  if (qellib_lrucache_get(&g_lru, address, &e) != 0) return nullptr;
  auto* r = reinterpret_cast<DnsRecord*>(e);
  if (r->name == nullptr) return nullptr;
  qellib_debug("Found %s -> %s in DNS cache\n", r->address, r->name);
  return strdup(r->name);
}

}  // extern "C"
