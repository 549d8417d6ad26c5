// String-keyed hash table with separate chaining and its iterator.
// Each bucket is a list (cache/list.cc) of entries in insertion order; the
// table owns the key copies and the entries, the caller owns the data.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "cache/internal.h"
#include "qellib/cache.h"

namespace qel {
namespace {

// Bucket index of key; a foreign hash function that answers out of range is
// folded back rather than trusted with the bucket array.
uint32_t bucket_of(const HASH_table* table, const char* key) {
  uint64_t h = table->hash(key, table->size);
  return static_cast<uint32_t>(h < table->size ? h : h % table->size);
}

HASH_entry* entry_of(const LIST_node* node) { return static_cast<HASH_entry*>(node->data); }

void free_entry(HASH_entry* e) {
  free(e->key);
  free(e);
}

// Links node n, holding e, behind the last node of bucket b, as LIST_add does.
void append_node(HASH_table* table, uint32_t b, LIST_node* n, HASH_entry* e) {
  n->data = e;
  n->next = nullptr;
  n->prv = nullptr;
  LIST_node* last = table->buckets[b];
  if (last == nullptr) {
    table->buckets[b] = n;
    return;
  }
  while (last->next != nullptr) last = last->next;
  last->next = n;
  n->prv = last;
}

// Whether `room` has space left for the record of a key of `len` bytes.
bool room_fits(const HashRoom* room, size_t len) {
  return room != nullptr && room->next != nullptr &&
         static_cast<size_t>(room->end - room->next) >= hash_record_bytes(len);
}

// Carves the record of `key` (node, entry, key copy) out of `room`, which
// room_fits said can hold it, and links it behind the last node of bucket b.
void add_from_room(HASH_table* table, uint32_t b, const char* key, size_t len, void* data, HashRoom* room) {
  auto* n = reinterpret_cast<LIST_node*>(room->next);
  auto* e = reinterpret_cast<HASH_entry*>(room->next + sizeof(LIST_node));
  char* k = room->next + sizeof(LIST_node) + sizeof(HASH_entry);
  room->next += hash_record_bytes(len);
  memcpy(k, key, len);
  k[len] = '\0';
  e->key = k;
  e->data = data;
  append_node(table, b, n, e);
}

}  // namespace

bool hash_add_in(HASH_table* table, const char* key, void* data, HashRoom* room) {
  if (table == nullptr || key == nullptr) return false;
  size_t len = strlen(key);
  if (!room_fits(room, len)) return hash_add(table, key, data);
  add_from_room(table, bucket_of(table, key), key, len, data, room);
  return true;
}

void hash_keys(const char* const* keys, const size_t* lens, size_t n, uint64_t* out) {
  size_t i = 0;
  // Four keys at a time: one key's steps wait on each other, four keys'
  // steps do not, so the processor works on all four at once.
  for (; i + 4 <= n; i += 4) {
    const char* k0 = keys[i];
    const char* k1 = keys[i + 1];
    const char* k2 = keys[i + 2];
    const char* k3 = keys[i + 3];
    size_t common = lens[i];
    for (size_t j = 1; j < 4; ++j)
      if (lens[i + j] < common) common = lens[i + j];
    uint64_t h0 = 0, h1 = 0, h2 = 0, h3 = 0;
    for (size_t c = 0; c < common; ++c) {
      h0 = elf_step(h0, k0[c]);
      h1 = elf_step(h1, k1[c]);
      h2 = elf_step(h2, k2[c]);
      h3 = elf_step(h3, k3[c]);
    }
    uint64_t h[4] = {h0, h1, h2, h3};
    for (size_t j = 0; j < 4; ++j) {
      for (size_t c = common; c < lens[i + j]; ++c) h[j] = elf_step(h[j], keys[i + j][c]);
      out[i + j] = h[j];
    }
  }
  for (; i < n; ++i) {
    uint64_t h = 0;
    for (size_t c = 0; c < lens[i]; ++c) h = elf_step(h, keys[i][c]);
    out[i] = h;
  }
}

bool hash_add_hashed(HASH_table* table, const char* key, size_t len, uint64_t hash, void* data, HashRoom* room) {
  if (table == nullptr || key == nullptr) return false;
  if (table->hash != HASH_hash) return hash_add_in(table, key, data, room);
  if (!room_fits(room, len)) return hash_add(table, key, data);
  add_from_room(table, static_cast<uint32_t>(hash % table->size), key, len, data, room);
  return true;
}

void hash_clear_outside(HASH_table* table, const char* block, size_t size) {
  if (table == nullptr) return;
  auto inside = [block, size](const void* p) {
    auto at = reinterpret_cast<uintptr_t>(p), from = reinterpret_cast<uintptr_t>(block);
    return block != nullptr && at >= from && at - from < size;
  };
  for (uint32_t b = 0; b < table->size; ++b) {
    LIST_node* n = table->buckets[b];
    while (n != nullptr) {
      LIST_node* next = n->next;
      HASH_entry* e = entry_of(n);
      if (!inside(e)) free_entry(e);
      if (!inside(n)) free(n);
      n = next;
    }
    table->buckets[b] = nullptr;
  }
}

bool hash_add(HASH_table* table, const char* key, void* data) {
  if (table == nullptr || key == nullptr) return false;
  auto* e = static_cast<HASH_entry*>(malloc(sizeof(HASH_entry)));
  if (e == nullptr) return false;
  e->key = strdup(key);
  e->data = data;
  if (e->key == nullptr) {
    free(e);
    return false;
  }
  uint32_t b = bucket_of(table, key);
  LIST_node* n = LIST_add(table->buckets[b], e);
  if (n == nullptr) {
    free_entry(e);
    return false;
  }
  if (table->buckets[b] == nullptr) table->buckets[b] = n;
  return true;
}

}  // namespace qel

using namespace qel;

extern "C" {

// HASH_init returns a new table of size empty buckets using hash and equals,
// caller releases it with HASH_term; null when it cannot be allocated, or when
// size is 0 or a function is missing (such a table could not hold anything).
QEL_API HASH_table* HASH_init(uint32_t size, HASH_hash_fn hash, HASH_equals_fn equals) {
  if (size == 0 || hash == nullptr || equals == nullptr) return nullptr;
  auto* t = static_cast<HASH_table*>(calloc(1, sizeof(HASH_table)));
  if (t == nullptr) return nullptr;
  t->buckets = static_cast<LIST_node**>(calloc(size, sizeof(LIST_node*)));
  if (t->buckets == nullptr) {
    free(t);
    return nullptr;
  }
  t->size = size;
  t->hash = hash;
  t->equals = equals;
  return t;
}

// HASH_hash returns the ELF (PJW) hash of key modulo modulus, computed in a
// 64-bit accumulator over signed characters; 0 for a null key, the unreduced
// hash for a modulus of 0.
QEL_API uint64_t HASH_hash(const char* key, uint64_t modulus) {
  if (key == nullptr) return 0;
  uint64_t h = 0;
  for (const char* k = key; *k != '\0'; ++k) h = elf_step(h, *k);
  return modulus != 0 ? h % modulus : h;
}

// HASH_equals returns strcmp of a and b (0 when equal); a null text equals
// only another null and sorts before every text.
QEL_API int HASH_equals(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return a == b ? 0 : (a == nullptr ? -1 : 1);
  return strcmp(a, b);
}

// HASH_add appends an entry for a copy of key and data at the end of key's
// bucket; an equal key already present is kept, and on allocation failure
// nothing is added.
QEL_API void HASH_add(HASH_table* table, const char* key, void* data) { (void)hash_add(table, key, data); }

// HASH_delete removes every entry whose key equals key, calling free_fn (when
// given) on each one's data.
QEL_API void HASH_delete(HASH_table* table, const char* key, HASH_free_fn free_fn) {
  if (table == nullptr || key == nullptr) return;
  uint32_t b = bucket_of(table, key);
  LIST_node* n = table->buckets[b];
  while (n != nullptr) {
    HASH_entry* e = entry_of(n);
    if (table->equals(e->key, key) != 0) {
      n = n->next;
      continue;
    }
    if (free_fn != nullptr) free_fn(e->data);
    free_entry(e);
    bool was_head = n == table->buckets[b];
    n = LIST_del(n);
    if (was_head) table->buckets[b] = n;
  }
}

// HASH_search returns the data (the caller's) of the oldest entry whose key
// equals key, or null.
QEL_API void* HASH_search(HASH_table* table, const char* key) {
  if (table == nullptr || key == nullptr) return nullptr;
  for (LIST_node* n = table->buckets[bucket_of(table, key)]; n != nullptr; n = n->next) {
    HASH_entry* e = entry_of(n);
    if (table->equals(e->key, key) == 0) return e->data;
  }
  return nullptr;
}

// HASH_doAll calls fn(data, arg) for every entry, buckets in index order and
// entries in insertion order.
QEL_API void HASH_doAll(HASH_table* table, HASH_do_fn fn, void* arg) {
  if (table == nullptr || fn == nullptr) return;
  for (uint32_t b = 0; b < table->size; ++b) {
    for (LIST_node* n = table->buckets[b]; n != nullptr;) {
      LIST_node* next = n->next;
      fn(entry_of(n)->data, arg);
      n = next;
    }
  }
}

// HASH_freeAll empties the table, calling free_fn on every entry's data in
// iteration order; the table stays usable. Callers give a free function; a
// null one only skips the data instead of jumping to address 0.
QEL_API void HASH_freeAll(HASH_table* table, HASH_free_fn free_fn) {
  if (table == nullptr) return;
  for (uint32_t b = 0; b < table->size; ++b) {
    LIST_node* n = table->buckets[b];
    while (n != nullptr) {
      HASH_entry* e = entry_of(n);
      if (free_fn != nullptr) free_fn(e->data);
      free_entry(e);
      n = LIST_del(n);
    }
    table->buckets[b] = nullptr;
  }
}

// HASH_size returns the number of entries in the table, 0 for a null table.
QEL_API uint32_t HASH_size(HASH_table* table) {
  if (table == nullptr) return 0;
  uint32_t count = 0;
  for (uint32_t b = 0; b < table->size; ++b) count += LIST_size(table->buckets[b]);
  return count;
}

// HASH_term releases the table. Entries should have been removed with
// HASH_freeAll; any left are released too (their data are not touched), so a
// forgotten HASH_freeAll leaks only what the caller owns.
QEL_API void HASH_term(HASH_table* table) {
  if (table == nullptr) return;
  HASH_freeAll(table, nullptr);
  free(table->buckets);
  free(table);
}

// HASHITER_init returns a new iterator over table, caller releases it with
// HASHITER_term; null for a null table or when it cannot be allocated.
QEL_API HASHITER* HASHITER_init(HASH_table* table) {
  if (table == nullptr) return nullptr;
  auto* it = static_cast<HASHITER*>(calloc(1, sizeof(HASHITER)));
  if (it != nullptr) it->table = table;
  return it;
}

// HASHITER_next returns the data of the entry after the current one, or null
// at the end.
QEL_API void* HASHITER_next(HASHITER* it) {
  if (it == nullptr || it->table == nullptr) return nullptr;
  if (it->node != nullptr) {
    it->node = it->node->next;
    if (it->node != nullptr) return entry_of(it->node)->data;
  }
  const HASH_table* t = it->table;
  // Once at the end the index stays at the bucket count, so further calls
  // keep answering null without walking past the array.
  if (it->bucket >= t->size) return nullptr;
  do {
    ++it->bucket;
  } while (it->bucket < t->size && t->buckets[it->bucket] == nullptr);
  if (it->bucket >= t->size) return nullptr;
  it->node = t->buckets[it->bucket];
  return entry_of(it->node)->data;
}

// HASHITER_first returns the data of the first entry (bucket 0 on), or null
// for an empty table.
QEL_API void* HASHITER_first(HASHITER* it) {
  if (it == nullptr || it->table == nullptr || it->table->size == 0) return nullptr;
  it->bucket = 0;
  it->node = it->table->buckets[0];
  if (it->node != nullptr) return entry_of(it->node)->data;
  return HASHITER_next(it);
}

// HASHITER_term releases the iterator (not the table).
QEL_API void HASHITER_term(HASHITER* it) { free(it); }

}  // extern "C"
