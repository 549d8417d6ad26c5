// The path decision cache: resolved paths that the file checks allowed, one
// bit per access class, bounded by LRU eviction. Every clear starts a new
// generation, and an allow judged in an older generation is never added.
// Records come from a pool made once at start-up, so adding one allocates
// nothing: a decision may be reached from a signal handler that interrupted
// the program's own malloc.
//
// A lookup takes no mutex when it can: every holder of the cache mutex makes
// a sequence count odd for as long as it holds it, and a lookup walks a
// second, singly linked index of the records with atomic loads only, then
// trusts what it read when the count was even and unchanged around the walk.
// Records live in the pool for the life of the process, so a walk that races
// a change reads stale records, never freed memory, and then falls back to
// the mutex. Every field such a walk reads is written with atomic stores, so
// the thread sanitizer sees no plain access race with it. A hit without the
// mutex cannot move its record in the recency list; it marks the record
// instead, and an eviction gives a marked record a second turn.
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "core/env_access.h"
#include "cache/decision_cache.h"
#include "core/internal.h"
#include "core/locks.h"
#include "qellib/cache.h"
#include "qellib/caches.h"

namespace qel {
namespace {

constexpr uint64_t kBuckets = 251;
constexpr uint64_t kCapacity = 1000;
// Longest path a record holds, terminator included; longer ones are judged
// every time.
constexpr size_t kRecordPath = 512;

// What a lookup reads comes first, so that for paths of up to a line's
// worth of text a hit touches two cache lines of its record: the lookup
// follows a system call that leaves little of ours in the first-level cache.
struct alignas(64) PathRecord {
  PathRecord* chain;  // atomic: next record of the same index bucket
  uint64_t hash;      // atomic: path_hash of path
  uint64_t len;       // atomic: strlen of path
  uint64_t mask;      // atomic stores
  FileId id;          // the file the bits were judged on, when known (atomic stores)
  uint32_t touched;   // atomic: hit without the mutex since its last turn
  alignas(8) char path[kRecordPath];  // written eight bytes at a time, atomically
  qellib_lrucache_entry entry;        // the LRU cache's handle (see record_of)
  PathRecord* next;                   // in the pool's free list
};

// The record whose LRU handle is e.
PathRecord* record_of(qellib_lrucache_entry* e) {
  return reinterpret_cast<PathRecord*>(reinterpret_cast<char*>(e) - offsetof(PathRecord, entry));
}

// Static storage, never freed while the process lives: a lookup racing with
// a term finds an empty, disabled cache rather than freed memory.
struct PathCache {
  pthread_mutex_t mu;
  qellib_lrucache lru;
  PathRecord* pool;  // kCapacity + 1 records (an add evicts after linking)
  uint64_t pool_used;  // records of the pool handed out at least once
  PathRecord* free_records;
  uint32_t enabled;     // atomic: 1 between init and term
  uint32_t mu_ready;    // the mutex has been initialised
  uint64_t generation;  // atomic: bumped by every clear
  uint64_t seq;         // atomic: odd while a thread holds the mutex
  PathRecord* index[kBuckets];  // atomic: chains of the records by path_hash
};

PathCache g_cache;
pthread_once_t g_atfork_once = PTHREAD_ONCE_INIT;

// Hash of a path eight bytes at a time: the cache is asked on every open
// and stat, and the byte-serial text hash costs more than the rest of the
// lookup for typical path lengths.
uint64_t path_hash_n(const char* key, size_t n) {
  uint64_t h = 0x9E3779B97F4A7C15ull ^ n;
  const char* p = key;
  for (; n >= 8; n -= 8, p += 8) {
    uint64_t w;
    memcpy(&w, p, 8);
    h = (h ^ w) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 29;
  }
  uint64_t tail = 0;
  memcpy(&tail, p, n);
  h = (h ^ tail) * 0xC4CEB9FE1A85EC53ull;
  return h ^ (h >> 32);
}

uint64_t path_hash(const char* key) { return path_hash_n(key, strlen(key)); }

// Every field a lookup without the mutex reads is stored with release and
// loaded with acquire (plain moves on x86): a lookup that read anything a
// holder wrote also sees that holder's odd count, and the count it reads
// last cannot be read before the fields. No standalone fence is needed,
// which the thread sanitizer could not follow.
template <typename T>
T load_acq(const T* p) {
  return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}
template <typename T>
void store_rel(T* p, T v) {
  __atomic_store_n(p, v, __ATOMIC_RELEASE);
}

// Opens and closes the mutex holder's section of the sequence count. An
// owner that died inside one left the count odd; the next holder's close
// makes it even again.
void section_begin() {
  uint64_t s = load_acq(&g_cache.seq);
  store_rel(&g_cache.seq, s | 1);
}
void section_end() {
  uint64_t s = load_acq(&g_cache.seq);
  __atomic_store_n(&g_cache.seq, (s | 1) + 1, __ATOMIC_RELEASE);
}

PathRecord** index_head(uint64_t hash) { return &g_cache.index[hash % kBuckets]; }

// Puts a record holding `n` bytes of `path` into the index; the mutex is held.
void index_insert(PathRecord* r, const char* path, size_t n) {
  // Whole words, the last one padded with zeros past the terminator, so
  // that a lookup compares words.
  size_t words = n / 8 + 1;
  for (size_t w = 0; w < words; ++w) {
    uint64_t v = 0;
    size_t off = w * 8;
    size_t take = off + 8 <= n ? 8 : n - off;
    memcpy(&v, path + off, take);
    store_rel(reinterpret_cast<uint64_t*>(r->path) + w, v);
  }
  uint64_t h = path_hash_n(path, n);
  store_rel(&r->hash, h);
  store_rel(&r->len, static_cast<uint64_t>(n));
  store_rel(&r->touched, 0u);
  PathRecord** head = index_head(h);
  store_rel(&r->chain, load_acq(head));
  store_rel(head, r);
}

// Takes a record out of the index; the mutex is held.
void index_remove(PathRecord* r) {
  for (PathRecord** p = index_head(load_acq(&r->hash)); load_acq(p) != nullptr;
       p = &load_acq(p)->chain) {
    if (load_acq(p) == r) {
      store_rel(p, load_acq(&r->chain));
      store_rel(&r->chain, static_cast<PathRecord*>(nullptr));
      return;
    }
  }
}

void index_reset() {
  for (PathRecord*& head : g_cache.index) store_rel(&head, static_cast<PathRecord*>(nullptr));
}

// True when record r holds the n bytes of key (r may be changing under us:
// the caller checks the sequence count afterwards).
bool same_text(const PathRecord* r, const char* key, size_t n) {
  const auto* words = reinterpret_cast<const uint64_t*>(r->path);
  size_t w = 0;
  for (; (w + 1) * 8 <= n; ++w) {
    uint64_t k;
    memcpy(&k, key + w * 8, 8);
    if (load_acq(words + w) != k) return false;
  }
  uint64_t k = 0;
  memcpy(&k, key + w * 8, n - w * 8);
  return load_acq(words + w) == k;
}

enum class Unlocked { kHit, kMiss, kUnsure };

// The lookup without the mutex: kUnsure when a mutex holder was at work
// (then the caller asks under the mutex).
Unlocked lookup_unlocked(const char* path, uint64_t* mask, FileId* id) {
  size_t n = strnlen(path, kRecordPath);
  if (n >= kRecordPath) return Unlocked::kMiss;  // never cached
  uint64_t h = path_hash_n(path, n);
  uint64_t s = __atomic_load_n(&g_cache.seq, __ATOMIC_ACQUIRE);
  if (s & 1) return Unlocked::kUnsure;
  PathRecord* found = nullptr;
  uint64_t steps = 0;
  for (PathRecord* r = load_acq(index_head(h)); r != nullptr; r = load_acq(&r->chain)) {
    // A chain that a change made circular under us ends here.
    if (++steps > kCapacity + 1) return Unlocked::kUnsure;
    if (load_acq(&r->hash) == h && load_acq(&r->len) == n && same_text(r, path, n)) {
      *mask = load_acq(&r->mask);
      id->dev = load_acq(&r->id.dev);
      id->ino = load_acq(&r->id.ino);
      found = r;
      break;
    }
  }
  if (load_acq(&g_cache.seq) != s) return Unlocked::kUnsure;
  if (found == nullptr) return Unlocked::kMiss;
  if (load_acq(&found->touched) == 0) store_rel(&found->touched, 1u);
  return Unlocked::kHit;
}

// Back to the pool; called by the LRU cache under the cache mutex.
void free_record(qellib_lrucache_entry* e) {
  PathRecord* r = record_of(e);
  index_remove(r);
  r->next = g_cache.free_records;
  g_cache.free_records = r;
}

// A record given back, else one never used: the pool's untouched pages stay
// untouched, so a process pays in memory only for the records it uses.
PathRecord* take_record() {
  PathRecord* r = g_cache.free_records;
  if (r != nullptr) {
    g_cache.free_records = r->next;
    return r;
  }
  if (g_cache.pool == nullptr || g_cache.pool_used >= kCapacity + 1) return nullptr;
  return &g_cache.pool[g_cache.pool_used++];
}

// Every record of the pool free again (the cache holds none).
void refill_pool() {
  g_cache.free_records = nullptr;
  g_cache.pool_used = 0;
}

// Makes the pool once (at start-up, under the cache mutex); false when it
// cannot be had, and then nothing is cached.
bool make_pool() {
  if (g_cache.pool != nullptr) return true;
  // calloc of a block this large maps fresh zero pages without writing
  // them, so a process keeps resident only the records it hands out (a
  // memset would make the whole pool resident in every process). The block
  // is rounded up to the records' alignment by hand, and never freed.
  void* p = calloc(1, (kCapacity + 1) * sizeof(PathRecord) + alignof(PathRecord));
  if (p == nullptr) return false;
  uintptr_t at = (reinterpret_cast<uintptr_t>(p) + alignof(PathRecord) - 1) & ~(uintptr_t{alignof(PathRecord)} - 1);
  g_cache.pool = reinterpret_cast<PathRecord*>(at);
  return true;
}

bool is_enabled() { return __atomic_load_n(&g_cache.enabled, __ATOMIC_ACQUIRE) != 0; }

void bump_generation() { __atomic_add_fetch(&g_cache.generation, 1, __ATOMIC_ACQ_REL); }

// True when a circular list closes within `budget` links, each link's
// neighbours pointing back at it.
bool list_sane(qellib_lrucache_link* head, uint64_t* budget) {
  for (qellib_lrucache_link* l = head->next; l != head; l = l->next) {
    if (l == nullptr || l->next == nullptr || l->prev == nullptr || l->next->prev != l || *budget == 0)
      return false;
    --*budget;
  }
  return true;
}

// Empties the cache after an owner died holding the mutex: freed as usual
// when every list is intact; when one is half-linked (the owner died inside
// an operation) the lists are not walked: they are reset, and every record
// of the pool is free again.
void recover_entries() {
  qellib_lrucache& c = g_cache.lru;
  if (c.buckets == nullptr) return;
  uint64_t budget = c.count + 1;
  bool sane = list_sane(&c.recency, &budget);
  for (uint64_t i = 0; sane && i < c.nbuckets; ++i) {
    budget = c.count + 1;
    sane = list_sane(&c.buckets[i], &budget);
  }
  if (sane) {
    qellib_lrucache_clear(&c);
    return;
  }
  for (uint64_t i = 0; i < c.nbuckets; ++i) {
    c.buckets[i].next = &c.buckets[i];
    c.buckets[i].prev = &c.buckets[i];
  }
  c.recency.next = &c.recency;
  c.recency.prev = &c.recency;
  c.count = 0;
  index_reset();
  refill_pool();
}

// Takes the cache mutex; an owner that died while holding it may have left
// the cache half-changed, so recovery also empties it.
void lock_cache() {
  if (robust_mutex_lock(&g_cache.mu) == EOWNERDEAD) {
    qellib_debug("path cache lock owner died, emptying the cache");
    recover_entries();
    bump_generation();
  }
}

// Holds the cache mutex for the scope.
class CacheLock {
 public:
  CacheLock() {
    lock_cache();
    section_begin();
  }
  ~CacheLock() {
    section_end();
    pthread_mutex_unlock(&g_cache.mu);
  }
  CacheLock(const CacheLock&) = delete;
  CacheLock& operator=(const CacheLock&) = delete;
};

// Fork: the forking thread holds the cache lock across the fork, so the child
// inherits consistent lists; the parent just releases it, and the child gets a
// new mutex (the old one names a thread of the parent) and an empty cache.
void atfork_prepare() {
  if (!__atomic_load_n(&g_cache.mu_ready, __ATOMIC_ACQUIRE)) return;
  lock_cache();
  section_begin();
}
void atfork_parent() {
  if (!__atomic_load_n(&g_cache.mu_ready, __ATOMIC_ACQUIRE)) return;
  section_end();
  pthread_mutex_unlock(&g_cache.mu);
}
void atfork_child() {
  if (!__atomic_load_n(&g_cache.mu_ready, __ATOMIC_ACQUIRE)) return;
  robust_mutex_init(&g_cache.mu);
  qellib_lrucache_clear(&g_cache.lru);
  bump_generation();
  section_end();
}

// Gives records hit without the mutex since their last turn another turn
// at the front of the recency list before the least recent one is evicted;
// the mutex is held.
void second_chances() {
  qellib_lrucache& c = g_cache.lru;
  for (uint64_t turns = c.count; turns != 0 && c.count >= c.capacity; --turns) {
    qellib_lrucache_link* last = c.recency.prev;
    if (last == &c.recency) return;
    auto* e = reinterpret_cast<qellib_lrucache_entry*>(reinterpret_cast<char*>(last) -
                                                       offsetof(qellib_lrucache_entry, recency));
    PathRecord* r = record_of(e);
    if (load_acq(&r->touched) == 0) return;
    store_rel(&r->touched, 0u);
    qellib_lrucache_entry* moved = nullptr;
    (void)qellib_lrucache_get(&c, r->path, &moved);
  }
}
// Through the core's fork handlers, so the policy lock is taken before the
// cache lock, as everywhere else.
void install_atfork() { register_fork_handlers({atfork_prepare, atfork_parent, atfork_child}); }

uint64_t class_bit(int access_class) {
  if (access_class < 0 || access_class > 7) return 0;
  return uint64_t{1} << access_class;
}

}  // namespace

bool env_switches_off(const char* name) {
  const char* v = env_value(name);
  return v != nullptr && (strcmp(v, "false") == 0 || strcmp(v, "no") == 0);
}

bool path_cache_lookup(const char* path, uint64_t any_of, uint64_t* mask_out, FileId* id_out) {
  if (path == nullptr || !is_enabled()) return false;
  uint64_t mask = 0;
  FileId id{};
  switch (lookup_unlocked(path, &mask, &id)) {
    case Unlocked::kHit:
      if (mask_out != nullptr) *mask_out = mask;
      if (id_out != nullptr) *id_out = id;
      return (mask & any_of) != 0;
    case Unlocked::kMiss:
      return false;
    case Unlocked::kUnsure:
      break;
  }
  return path_cache_lookup_locked(path, any_of, mask_out, id_out);
}

bool path_cache_lookup_locked(const char* path, uint64_t any_of, uint64_t* mask_out, FileId* id_out) {
  if (path == nullptr || !is_enabled()) return false;
  CacheLock lock;
  qellib_lrucache_entry* e = nullptr;
  if (qellib_lrucache_get(&g_cache.lru, path, &e) != 0) return false;
  const PathRecord* r = record_of(e);
  if (mask_out != nullptr) *mask_out = r->mask;
  if (id_out != nullptr) *id_out = r->id;
  return (r->mask & any_of) != 0;
}

bool path_cache_add_bits(const char* path, uint64_t bits, uint64_t generation, const FileId* id) {
  if (path == nullptr || bits == 0 || !is_enabled()) return false;
  CacheLock lock;
  if (__atomic_load_n(&g_cache.generation, __ATOMIC_ACQUIRE) != generation) return false;
  if (!is_enabled()) return false;
  qellib_lrucache_entry* e = nullptr;
  if (qellib_lrucache_get(&g_cache.lru, path, &e) == 0) {
    PathRecord* r = record_of(e);
    if (id != nullptr && (r->id.dev != id->dev || r->id.ino != id->ino)) {
      // The name now reaches another file: what was judged on the old one
      // says nothing about it.
      store_rel(&r->mask, bits);
      store_rel(&r->id.dev, id->dev);
      store_rel(&r->id.ino, id->ino);
    } else {
      store_rel(&r->mask, r->mask | bits);
    }
    return true;
  }
  size_t n = strnlen(path, kRecordPath);
  if (n >= kRecordPath) return false;
  second_chances();
  PathRecord* r = take_record();
  if (r == nullptr) return false;
  store_rel(&r->mask, bits);
  store_rel(&r->id.dev, id != nullptr ? id->dev : uint64_t{0});
  store_rel(&r->id.ino, id != nullptr ? id->ino : uint64_t{0});
  r->next = nullptr;
  r->entry.key = r->path;
  index_insert(r, path, n);
  qellib_lrucache_add(&g_cache.lru, &r->entry);
  return true;
}

uint64_t path_cache_generation() { return __atomic_load_n(&g_cache.generation, __ATOMIC_ACQUIRE); }

size_t path_cache_count() {
  if (!__atomic_load_n(&g_cache.mu_ready, __ATOMIC_ACQUIRE)) return 0;
  CacheLock lock;
  return static_cast<size_t>(qellib_lrucache_count(&g_cache.lru));
}

void path_cache_test_take_lock_and_keep() {
  lock_cache();
  section_begin();
}

void path_cache_test_owner_died_recovery() {
  // Only the recovery branch of the lock: the caller arranged EOWNERDEAD.
  CacheLock lock;
}

pthread_mutex_t* path_cache_mutex() { return &g_cache.mu; }

}  // namespace qel

using namespace qel;

extern "C" {

QEL_API int qellib_path_auth_cache_init(void) {
  if (env_switches_off("TAVIK_PATH_CACHE")) {
    qellib_debug("path decision cache is off (TAVIK_PATH_CACHE)");
    return 0;
  }
  if (is_enabled()) return 0;
  if (!__atomic_load_n(&g_cache.mu_ready, __ATOMIC_ACQUIRE)) {
    robust_mutex_init(&g_cache.mu);
    __atomic_store_n(&g_cache.mu_ready, 1u, __ATOMIC_RELEASE);
    pthread_once(&g_atfork_once, install_atfork);
  }
  CacheLock lock;
  if (g_cache.lru.buckets == nullptr && make_pool())
    qellib_lrucache_init(&g_cache.lru, path_hash, qellib_lrucache_equals, free_record,
                         kBuckets, kCapacity);
  bump_generation();
  __atomic_store_n(&g_cache.enabled, g_cache.lru.buckets != nullptr ? 1u : 0u, __ATOMIC_RELEASE);
  return 0;
}

QEL_API int qellib_path_auth_cache_term(void) {
  if (!__atomic_load_n(&g_cache.mu_ready, __ATOMIC_ACQUIRE)) return 0;
  CacheLock lock;
  __atomic_store_n(&g_cache.enabled, 0u, __ATOMIC_RELEASE);
  qellib_lrucache_clear(&g_cache.lru);
  qellib_lrucache_term(&g_cache.lru);
  bump_generation();
  return 0;
}

QEL_API int qellib_path_auth_cache_clear(void) {
  if (!__atomic_load_n(&g_cache.mu_ready, __ATOMIC_ACQUIRE)) return 0;
  CacheLock lock;
  bump_generation();
  if (g_cache.lru.count != 0) qellib_lrucache_clear(&g_cache.lru);
  return 0;
}

QEL_API int qellib_path_auth_cache_is_allowed(const char* path, int access_class) {
  uint64_t bit = class_bit(access_class);
  if (bit == 0) return 0;
  bool ok = path_cache_lookup(path, bit, nullptr);
  if (ok) qellib_debug2("%s: Path '%s' is allowed\n", "qellib_path_auth_cache_is_allowed", path);
  return ok ? 1 : 0;
}

QEL_API int qellib_path_auth_cache_add(const char* path, int access_class) {
  path_cache_add_bits(path, class_bit(access_class), path_cache_generation());
  return 0;
}

QEL_API int qellib_path_auth_cache_add_gen(const char* path, int access_class, uint64_t generation) {
  return path_cache_add_bits(path, class_bit(access_class), generation) ? 0 : 1;
}

QEL_API uint64_t qellib_path_auth_cache_generation(void) { return path_cache_generation(); }

QEL_API int qellib_path_auth_cache_get(const char* path, uint32_t* mask) {
  // Every record holds at least one bit, so any bit finds every record.
  uint64_t m = 0;
  if (!path_cache_lookup(path, ~uint64_t{0}, &m)) return 1;
  if (mask != nullptr) *mask = static_cast<uint32_t>(m);
  return 0;
}

}  // extern "C"
