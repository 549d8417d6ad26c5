// What the decision caches share with the file checks, the interposers and
// the tests.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

namespace qel {

// Bits of a path record's mask: one per access class (1 << class), and two
// remembering that monitoring found nothing for the path in this generation.
inline constexpr uint64_t kPathRead = 1u << 0;
inline constexpr uint64_t kPathWrite = 1u << 1;
inline constexpr uint64_t kPathStat = 1u << 2;
inline constexpr uint64_t kPathNoReadMonitor = 1u << 3;
inline constexpr uint64_t kPathNoWriteMonitor = 1u << 4;

// True when the environment variable holds exactly "false" or "no".
bool env_switches_off(const char* name);

// The file a record was judged on (device and inode); all zero when unknown.
struct FileId {
  uint64_t dev;
  uint64_t ino;
};

// True when path is cached with at least one bit of any_of; *mask_out (when
// given) receives the record's mask and *id_out (when given) the file the
// record was judged on, whenever a record exists.
bool path_cache_lookup(const char* path, uint64_t any_of, uint64_t* mask_out, FileId* id_out = nullptr);
// The same lookup, always under the cache mutex (moving the record to the
// front of the recency list): what a lookup without the mutex must equal.
bool path_cache_lookup_locked(const char* path, uint64_t any_of, uint64_t* mask_out,
                              FileId* id_out = nullptr);
// ORs bits into path's record, creating it; nothing when generation is no
// longer current. With id, the record names that file: a record judged on
// another file keeps only the new bits. True when added.
bool path_cache_add_bits(const char* path, uint64_t bits, uint64_t generation, const FileId* id = nullptr);
uint64_t path_cache_generation();
size_t path_cache_count();

// For tests: the cache mutex, and a lock-and-release that runs the
// owner-died recovery when the mutex reports it.
pthread_mutex_t* path_cache_mutex();
void path_cache_test_owner_died_recovery();
// For tests: takes the cache lock as every holder does and keeps it (the
// calling thread may then end holding it).
void path_cache_test_take_lock_and_keep();

// Longest key of the network decision cache, terminator included.
inline constexpr size_t kNetworkKeySize = 128;
// Formats the network cache key; false when it does not fit (never cached).
[[nodiscard]] bool network_cache_key(char* buf, size_t size, const char* client, const char* local,
                                     uint32_t port);
// For tests: moves the network cache's last flush into the past.
void network_cache_age_flush(int64_t seconds);
size_t network_cache_count();

// Bounds of the name-resolution cache.
inline constexpr uint64_t kDnsBuckets = 251;
inline constexpr uint64_t kDnsCapacity = 1000;
size_t dns_cache_count();
// Copies the name address was resolved from into buf; false (buf empty)
// when the address is unknown or the name does not fit. Allocates nothing.
bool dns_find_into(const char* address, char* buf, size_t size);

}  // namespace qel
