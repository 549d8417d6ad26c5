// What the cache subsystem's neighbours may use beyond the exported tables.
#pragma once

#include <stddef.h>
#include <stdint.h>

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

// One byte more of the ELF hash HASH_hash computes: the accumulator after c.
// Bytes from 0x80 up are negative and wrap the accumulator; the bits above
// 31 that this sets are never folded back, and the callers' bucket choices
// and the reverse-shell policy hash depend on exactly that.
inline uint64_t elf_step(uint64_t h, char c) {
  uint64_t t = (h << 4) + static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(c)));
  // Bits 28-31 fold into bits 4-7 and are cleared. Written as one mask and
  // one xor, which the processor computes side by side: the classic form
  // (g = h & 0xF0000000; h ^= g >> 24; h &= ~g) puts every step of it in a
  // chain, and the loop runs once per character of every key.
  return (t & ~uint64_t{0xF0000000u}) ^ ((t >> 24) & 0xF0u);
}

// HASH_hash(keys[i], 0) of each of the n keys (lens[i] bytes each, no NUL
// among them) into out[i]; faster than one key after another.
void hash_keys(const char* const* keys, const size_t* lens, size_t n, uint64_t* out);

// hash_add_in for a key of len bytes (NUL-terminated there) whose HASH_hash(key, 0) is hash; when
// the table hashes with another function the hash is not used.
[[nodiscard]] bool hash_add_hashed(HASH_table* table, const char* key, size_t len, uint64_t hash, void* data,
                                   HashRoom* room);

// Empties table as HASH_freeAll(table, nullptr) does, leaving every entry,
// key copy and node that lies inside [block, block + size) to the block's
// owner. The data are not touched.
void hash_clear_outside(HASH_table* table, const char* block, size_t size);

}  // namespace qel
