// Exported containers of the library: string-keyed hash table with iterator,
// doubly linked list of untyped pointers, the wildcard matchers and the LRU
// cache the decision caches are built on.
#pragma once

#include <stdint.h>

#include "qellib/export.h"

QEL_EXTERN_C_BEGIN

typedef struct LIST_node {
  void* data;
  struct LIST_node* next;
  struct LIST_node* prv;
} LIST_node;

typedef uint64_t (*HASH_hash_fn)(const char* key, uint64_t modulus);
typedef int (*HASH_equals_fn)(const char* stored, const char* searched);
typedef void (*HASH_free_fn)(void* data);
typedef void (*HASH_do_fn)(void* data, void* arg);
typedef int (*LIST_cmp_fn)(const void* key, const void* data);

typedef struct HASH_entry {
  char* key;
  void* data;
} HASH_entry;

typedef struct HASH_table {
  uint32_t size;
  HASH_hash_fn hash;
  HASH_equals_fn equals;
  LIST_node** buckets;
} HASH_table;

typedef struct HASHITER {
  HASH_table* table;
  LIST_node* node;
  uint32_t bucket;
} HASHITER;

QEL_API HASH_table* HASH_init(uint32_t size, HASH_hash_fn hash, HASH_equals_fn equals);
QEL_API uint64_t HASH_hash(const char* key, uint64_t modulus);
QEL_API int HASH_equals(const char* a, const char* b);
QEL_API void HASH_add(HASH_table* table, const char* key, void* data);
QEL_API void HASH_delete(HASH_table* table, const char* key, HASH_free_fn free_fn);
QEL_API void* HASH_search(HASH_table* table, const char* key);
QEL_API void HASH_doAll(HASH_table* table, HASH_do_fn fn, void* arg);
QEL_API void HASH_freeAll(HASH_table* table, HASH_free_fn free_fn);
QEL_API uint32_t HASH_size(HASH_table* table);
QEL_API void HASH_term(HASH_table* table);

QEL_API HASHITER* HASHITER_init(HASH_table* table);
QEL_API void* HASHITER_first(HASHITER* it);
QEL_API void* HASHITER_next(HASHITER* it);
QEL_API void HASHITER_term(HASHITER* it);

QEL_API LIST_node* LIST_add(LIST_node* list, void* data);
QEL_API LIST_node* LIST_del(LIST_node* node);
QEL_API LIST_node* LIST_next(LIST_node* node);
QEL_API LIST_node* LIST_prv(LIST_node* node);
QEL_API void* LIST_data(LIST_node* node);
QEL_API LIST_node* LIST_insertAfter(LIST_node* node, void* data);
QEL_API LIST_node* LIST_insertBefore(LIST_node* node, void* data);
QEL_API LIST_node* LIST_merge(LIST_node* a, LIST_node* b);
QEL_API LIST_node* LIST_search(LIST_node* list, const void* key, LIST_cmp_fn cmp);
QEL_API void LIST_doAll(LIST_node* list, HASH_do_fn fn, void* arg);
QEL_API void LIST_freeAll(LIST_node* list, HASH_free_fn free_fn);
QEL_API uint32_t LIST_size(LIST_node* list);

QEL_API int UTLS_match(const char* text, const char* pattern);
QEL_API int UTLS_imatch(const char* text, const char* pattern);

// ---- LRU cache ----
//
// An intrusive cache: the user's record embeds a qellib_lrucache_entry, and
// the cache links records without copying or owning them until it drops
// one, which it hands to free_entry. The cache takes no lock and sets no
// errno.

// A link of a circular list; an empty list is a head pointing at itself.
typedef struct qellib_lrucache_link {
  struct qellib_lrucache_link* next;
  struct qellib_lrucache_link* prev;
} qellib_lrucache_link;

// Header that a user record embeds; key is owned by that record.
typedef struct qellib_lrucache_entry {
  char* key;
  qellib_lrucache_link bucket;
  qellib_lrucache_link recency;
} qellib_lrucache_entry;

typedef uint64_t (*qellib_lrucache_hash_fn)(const char* key);
typedef int (*qellib_lrucache_equals_fn)(const char* stored, const char* searched);
typedef void (*qellib_lrucache_free_fn)(qellib_lrucache_entry* entry);
typedef void (*qellib_lrucache_enum_fn)(qellib_lrucache_entry* entry, void* arg);

// The cache record; the user allocates it zero-filled.
typedef struct qellib_lrucache {
  qellib_lrucache_hash_fn hash;
  qellib_lrucache_equals_fn equals;
  qellib_lrucache_free_fn free_entry;
  uint64_t count;
  uint64_t capacity;
  uint64_t nbuckets;
  qellib_lrucache_link* buckets;
  qellib_lrucache_link recency;  // most recently used first
} qellib_lrucache;

// qellib_lrucache_init() prepares a zero-filled record with nbuckets
// buckets and room for capacity entries (null hash or equals: the defaults
// below); always 0. Without memory for the buckets the cache stays unusable
// (buckets is null) and every operation returns at once.
QEL_API int qellib_lrucache_init(qellib_lrucache* cache, qellib_lrucache_hash_fn hash,
                                 qellib_lrucache_equals_fn equals, qellib_lrucache_free_fn free_entry,
                                 uint64_t nbuckets, uint64_t capacity);
// qellib_lrucache_term() frees the bucket array (clear the entries first);
// always 0.
QEL_API int qellib_lrucache_term(qellib_lrucache* cache);
// qellib_lrucache_add() links entry as the most recently used and drops the
// least recently used one beyond the capacity; always 0. Equal keys are not
// searched: the caller looks first.
QEL_API int qellib_lrucache_add(qellib_lrucache* cache, qellib_lrucache_entry* entry);
// qellib_lrucache_get() finds key and makes it the most recently used: 0
// with *out borrowing the entry, or 1 when absent.
QEL_API int qellib_lrucache_get(qellib_lrucache* cache, const char* key, qellib_lrucache_entry** out);
// qellib_lrucache_remove() drops the entry of key: 0 when one was dropped,
// else 1.
QEL_API int qellib_lrucache_remove(qellib_lrucache* cache, const char* key);
// qellib_lrucache_clear() drops every entry: 0, or 1 for an unusable cache.
QEL_API int qellib_lrucache_clear(qellib_lrucache* cache);
// qellib_lrucache_enum() calls fn(entry, arg) for every entry, most
// recently used first; fn must not add or drop entries.
QEL_API void qellib_lrucache_enum(qellib_lrucache* cache, qellib_lrucache_enum_fn fn, void* arg);
// qellib_lrucache_count() returns the number of entries (0 for null).
QEL_API uint64_t qellib_lrucache_count(const qellib_lrucache* cache);
// qellib_lrucache_hash() is the default hash: it folds the upper-cased
// bytes of key, so keys that differ only in letter case share a bucket.
QEL_API uint64_t qellib_lrucache_hash(const char* key);
// qellib_lrucache_equals() is the default comparison: 0 when the texts are
// equal (two nulls included), else non-zero.
QEL_API int qellib_lrucache_equals(const char* a, const char* b);

QEL_EXTERN_C_END
