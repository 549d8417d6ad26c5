// Exported file enforcement API: the LRU cache, the decision caches (paths,
// incoming connections, name resolution, exec lockdown), the file checks and
// the shared routines of the open, file-change and stat interposers.
#pragma once

#include <netdb.h>
#include <stdint.h>

#include "qellib/export.h"

QEL_EXTERN_C_BEGIN

// ---- LRU cache ----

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

QEL_API int qellib_lrucache_init(qellib_lrucache* cache, qellib_lrucache_hash_fn hash,
                                 qellib_lrucache_equals_fn equals, qellib_lrucache_free_fn free_entry,
                                 uint64_t nbuckets, uint64_t capacity);
QEL_API int qellib_lrucache_term(qellib_lrucache* cache);
QEL_API int qellib_lrucache_add(qellib_lrucache* cache, qellib_lrucache_entry* entry);
QEL_API int qellib_lrucache_get(qellib_lrucache* cache, const char* key, qellib_lrucache_entry** out);
QEL_API int qellib_lrucache_remove(qellib_lrucache* cache, const char* key);
QEL_API int qellib_lrucache_clear(qellib_lrucache* cache);
QEL_API void qellib_lrucache_enum(qellib_lrucache* cache, qellib_lrucache_enum_fn fn, void* arg);
QEL_API uint64_t qellib_lrucache_count(const qellib_lrucache* cache);
QEL_API uint64_t qellib_lrucache_hash(const char* key);
QEL_API int qellib_lrucache_equals(const char* a, const char* b);

// ---- path decision cache ----

// Access classes of the path decision cache: 0 read, 1 write, 2 stat. Each
// class is its own bit of a record's mask; a lookup for one class is never
// answered by a record that holds only another.
enum {
  QELLIB_ACCESS_READ = 0,
  QELLIB_ACCESS_WRITE = 1,
  QELLIB_ACCESS_STAT = 2,
};

QEL_API int qellib_path_auth_cache_init(void);
QEL_API int qellib_path_auth_cache_term(void);
// Empties the cache and starts a new generation; 0.
QEL_API int qellib_path_auth_cache_clear(void);
// 1 when the path is cached with the class's bit, else 0.
QEL_API int qellib_path_auth_cache_is_allowed(const char* path, int access_class);
// Adds the class's bit for path in the current generation; 0.
QEL_API int qellib_path_auth_cache_add(const char* path, int access_class);
// Adds only when `generation` is still the current one (the caller read it
// before judging); 0 when added, 1 when not.
QEL_API int qellib_path_auth_cache_add_gen(const char* path, int access_class, uint64_t generation);
// The current generation: every clear starts a new one.
QEL_API uint64_t qellib_path_auth_cache_generation(void);
// 0 and the mask's low 32 bits in *mask when path is cached, else 1.
QEL_API int qellib_path_auth_cache_get(const char* path, uint32_t* mask);

// ---- network decision cache ----
QEL_API int qellib_network_auth_cache_init(void);
QEL_API int qellib_network_auth_cache_term(void);
QEL_API int qellib_network_auth_cache_clear(void);
QEL_API int qellib_network_auth_cache_add(const char* client, const char* local, uint32_t port,
                                          uint32_t verdict, uint32_t second);
// 0 with *verdict and *second when found, else 1.
QEL_API int qellib_network_auth_cache_get(const char* client, const char* local, uint32_t port,
                                          uint32_t* verdict, uint32_t* second);

// ---- name-resolution cache ----
QEL_API int qellib_dns_init(void);
QEL_API int qellib_dns_term(void);
QEL_API int qellib_dns_add1(const char* name, const struct addrinfo* list);
QEL_API int qellib_dns_add2(const char* name, const struct hostent* entry);
// New copy of the host name behind an IPv4 address text (caller frees), or null.
QEL_API char* qellib_dns_find(const char* address);

// ---- exec lockdown list ----
QEL_API int qellib_lockdown_init(void);
QEL_API int qellib_lockdown_term(void);
// Adds or replaces the digest of path; the digest text passes to the list. 0.
QEL_API int qellib_lockdown_add(const char* path, char* digest);
// Number of paths the list holds.
QEL_API int qellib_lockdown_size(void);
// 0 when allowed (empty list, or the stored digest equals digest), else 1.
QEL_API int qellib_lockdown_auth_bw(const char* path, const char* digest);

// ---- file checks (the caller holds the policy lock) ----
struct qellib_policy;
struct qellib_block_file;
struct qellib_block_file_control;

QEL_API int qellib_check_block_file(const char* category, const char* action, const char* epath,
                                    const char* path, const char* origpath, const char* process,
                                    char* command, char** digest);
QEL_API int qellib_check_block_file_aux(struct qellib_policy* policy, const char* epath,
                                        const char* path, const char* origpath);
QEL_API int qellib_is_path_in_file_block_control(const char* path, const char* epath,
                                                 const char* fullpath, const char* origpath,
                                                 struct qellib_block_file_control* control,
                                                 struct qellib_block_file** entry);
QEL_API int qellib_check_pyc_file(const char* epath, struct qellib_block_file_control* control,
                                  struct qellib_block_file** entry);
QEL_API int qellib_path_match_pattern(const char* path, const char* pattern);
QEL_API int qellib_check_allow_file(const char* category, const char* action, const char* path,
                                    const char* process);
QEL_API int qellib_check_allow_file_aux(struct qellib_policy* policy, const char* path);
QEL_API int qellib_monitor(const char* category, const char* action, const char* path,
                           const char* process);
QEL_API int qellib_monitor_aux(struct qellib_policy* policy, const char* path);
QEL_API int qellib_open_read_monitor(const char* category, int fd);
QEL_API int qellib_open_write_monitor(const char* category, const char* path);
QEL_API int qellib_fnwarden_check_access_tripwire(const char* category, const char* action,
                                                  const char* path, const char* unused,
                                                  const char* process, char* command);
QEL_API int is_user_in_list(const char* name, char** list, int count);
QEL_API int is_user_in_exception_list(const char* name, char** list, int count);
QEL_API int is_process_in_list(const char* proc, const char* orig, char** list, int count);
QEL_API int is_process_in_exception_list(const char* proc, const char* orig, char** list, int count);

// ---- shared routines of the interposers ----
QEL_API int qellib_open_read_common(const char* action, int fd, const char* path);
QEL_API int qellib_open_write_common(const char* action, const char* path);
QEL_API int qellib_file_common(const char* action, const char* path, const char* mode, int directory);
QEL_API int qellib_stat_common(const char* path);

QEL_EXTERN_C_END
