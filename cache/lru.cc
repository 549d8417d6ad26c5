// Bounded string-keyed cache with least-recently-used eviction. Entries are
// intrusive: the user's record embeds a qellib_lrucache_entry, and the
// cache's free function releases the whole record. No locking inside.
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "qellib/cache.h"

namespace qel {
namespace {

using Link = qellib_lrucache_link;

void list_init(Link* head) {
  head->next = head;
  head->prev = head;
}

void list_unlink(Link* l) {
  l->prev->next = l->next;
  l->next->prev = l->prev;
  l->next = l;
  l->prev = l;
}

void list_push_front(Link* head, Link* l) {
  l->next = head->next;
  l->prev = head;
  head->next->prev = l;
  head->next = l;
}

qellib_lrucache_entry* from_bucket(Link* l) {
  return reinterpret_cast<qellib_lrucache_entry*>(reinterpret_cast<char*>(l) -
                                                  offsetof(qellib_lrucache_entry, bucket));
}

qellib_lrucache_entry* from_recency(Link* l) {
  return reinterpret_cast<qellib_lrucache_entry*>(reinterpret_cast<char*>(l) -
                                                  offsetof(qellib_lrucache_entry, recency));
}

bool usable(const qellib_lrucache* c) { return c != nullptr && c->buckets != nullptr && c->nbuckets != 0; }

Link* bucket_of(qellib_lrucache* c, const char* key) { return &c->buckets[c->hash(key) % c->nbuckets]; }

qellib_lrucache_entry* find(qellib_lrucache* c, const char* key) {
  Link* head = bucket_of(c, key);
  for (Link* l = head->next; l != head; l = l->next) {
    qellib_lrucache_entry* e = from_bucket(l);
    if (c->equals(e->key, key) == 0) return e;
  }
  return nullptr;
}

void drop(qellib_lrucache* c, qellib_lrucache_entry* e) {
  list_unlink(&e->bucket);
  list_unlink(&e->recency);
  --c->count;
  if (c->free_entry != nullptr) c->free_entry(e);
}

}  // namespace
}  // namespace qel

using namespace qel;

extern "C" {

// qellib_lrucache_init prepares a zero-filled record; 0. Without memory for
// the buckets the cache stays unusable and every operation returns at once.
QEL_API int qellib_lrucache_init(qellib_lrucache* cache, qellib_lrucache_hash_fn hash,
                                 qellib_lrucache_equals_fn equals, qellib_lrucache_free_fn free_entry,
                                 uint64_t nbuckets, uint64_t capacity) {
  if (cache == nullptr) return 0;
  cache->hash = hash != nullptr ? hash : qellib_lrucache_hash;
  cache->equals = equals != nullptr ? equals : qellib_lrucache_equals;
  cache->free_entry = free_entry;
  cache->capacity = capacity;
  cache->nbuckets = nbuckets;
  cache->count = 0;
  list_init(&cache->recency);
  cache->buckets = nullptr;
  if (nbuckets == 0) return 0;
  auto* b = static_cast<Link*>(calloc(nbuckets, sizeof(Link)));
  if (b == nullptr) return 0;
  for (uint64_t i = 0; i < nbuckets; ++i) list_init(&b[i]);
  cache->buckets = b;
  return 0;
}

// qellib_lrucache_term frees the bucket array (entries must be cleared first); 0.
QEL_API int qellib_lrucache_term(qellib_lrucache* cache) {
  if (cache == nullptr) return 0;
  free(cache->buckets);
  cache->buckets = nullptr;
  cache->nbuckets = 0;
  cache->capacity = 0;
  list_init(&cache->recency);
  return 0;
}

// qellib_lrucache_add inserts entry at the front and evicts the least
// recently used entry beyond the capacity; 0. Equal keys are not searched.
QEL_API int qellib_lrucache_add(qellib_lrucache* cache, qellib_lrucache_entry* entry) {
  if (!usable(cache) || entry == nullptr || entry->key == nullptr) return 0;
  list_push_front(bucket_of(cache, entry->key), &entry->bucket);
  list_push_front(&cache->recency, &entry->recency);
  ++cache->count;
  if (cache->count > cache->capacity) {
    Link* last = cache->recency.prev;
    if (last != &cache->recency) drop(cache, from_recency(last));
  }
  return 0;
}

// qellib_lrucache_get finds key and makes it the most recently used; 0 with
// *out set, 1 when absent.
QEL_API int qellib_lrucache_get(qellib_lrucache* cache, const char* key, qellib_lrucache_entry** out) {
  if (!usable(cache) || key == nullptr) return 1;
  qellib_lrucache_entry* e = find(cache, key);
  if (e == nullptr) return 1;
  if (cache->recency.next != &e->recency) {
    list_unlink(&e->recency);
    list_push_front(&cache->recency, &e->recency);
  }
  if (out != nullptr) *out = e;
  return 0;
}

// qellib_lrucache_remove frees the entry of key; 0 when one was removed, else 1.
QEL_API int qellib_lrucache_remove(qellib_lrucache* cache, const char* key) {
  if (!usable(cache) || key == nullptr) return 1;
  qellib_lrucache_entry* e = find(cache, key);
  if (e == nullptr) return 1;
  drop(cache, e);
  return 0;
}

// qellib_lrucache_clear frees every entry, least recently used first; 0, or
// 1 for an unusable cache.
QEL_API int qellib_lrucache_clear(qellib_lrucache* cache) {
  if (!usable(cache)) return 1;
  // Every entry is on the recency list, so walking it costs what the cache
  // holds; walking the buckets would read every bucket head, which for a
  // cache holding a few entries costs far more than freeing them.
  while (cache->recency.prev != &cache->recency) {
    qellib_lrucache_entry* e = from_recency(cache->recency.prev);
    list_unlink(&e->bucket);
    list_unlink(&e->recency);
    if (cache->free_entry != nullptr) cache->free_entry(e);
  }
  cache->count = 0;
  return 0;
}

// qellib_lrucache_enum calls fn for every entry, most recently used first.
QEL_API void qellib_lrucache_enum(qellib_lrucache* cache, qellib_lrucache_enum_fn fn, void* arg) {
  if (!usable(cache) || fn == nullptr) return;
  for (Link* l = cache->recency.next; l != &cache->recency;) {
    Link* next = l->next;  // fn may not unlink, but reading ahead costs nothing
    fn(from_recency(l), arg);
    l = next;
  }
}

QEL_API uint64_t qellib_lrucache_count(const qellib_lrucache* cache) {
  return cache != nullptr ? cache->count : 0;
}

// qellib_lrucache_hash folds the upper-cased bytes of key, so keys that
// differ only in letter case share a bucket.
QEL_API uint64_t qellib_lrucache_hash(const char* key) {
  uint64_t h = 0;
  if (key == nullptr) return 0;
  for (const char* k = key; *k != '\0'; ++k) {
    int c = static_cast<signed char>(*k);
    if (c >= 'a' && c <= 'z') c -= 'a' - 'A';
    h += static_cast<uint64_t>(static_cast<int64_t>(c));
    h = (h << 8) | ((h >> 24) & 0xFF);
  }
  return h;
}

QEL_API int qellib_lrucache_equals(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return a == b ? 0 : 1;
  return strcmp(a, b);
}

}  // extern "C"
