// What the cache subsystem's neighbours may use beyond the exported tables.
#pragma once

#include <stddef.h>

#include "qellib/cache.h"

namespace qel {

// HASH_add that reports its outcome: true when an entry for a copy of key
// was appended to key's bucket, false when it could not be allocated (or
// table or key is null). The bucket is computed once.
[[nodiscard]] bool hash_add(HASH_table* table, const char* key, void* data);

// Room in a caller's block for the records of a hash table: one piece holds
// an entry, its key copy and its bucket node. What does not fit is allocated.
struct HashRoom {
  char* next;
  char* end;
};

// Bytes one record with a key of key_len bytes takes in a HashRoom.
inline size_t hash_record_bytes(size_t key_len) {
  return (sizeof(LIST_node) + sizeof(HASH_entry) + key_len + 1 + 7) & ~static_cast<size_t>(7);
}

// hash_add taking the record from room (may be null) while it has space.
[[nodiscard]] bool hash_add_in(HASH_table* table, const char* key, void* data, HashRoom* room);

// Empties table as HASH_freeAll(table, nullptr) does, leaving every entry,
// key copy and node that lies inside [block, block + size) to the block's
// owner. The data are not touched.
void hash_clear_outside(HASH_table* table, const char* block, size_t size);

}  // namespace qel
