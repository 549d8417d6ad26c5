// Exported decision caches: remembered file allows by path, remembered
// incoming-connection verdicts, the host names behind resolved addresses,
// and the exec-lockdown list of the embedded enforcer. Each cache has its
// own lock; none of these functions needs the policy lock, and none sets
// errno on purpose (a failed allocation may leave ENOMEM).
#pragma once

#include <netdb.h>
#include <stdint.h>

#include "qellib/export.h"

QEL_EXTERN_C_BEGIN

// ---- path decision cache ----

// Access classes of the path decision cache: 0 read, 1 write, 2 stat. Each
// class is its own bit of a record's mask; a lookup for one class is never
// answered by a record that holds only another.
enum {
  QELLIB_ACCESS_READ = 0,
  QELLIB_ACCESS_WRITE = 1,
  QELLIB_ACCESS_STAT = 2,
};

// qellib_path_auth_cache_init() makes the cache usable and starts a new
// generation; it stays off when TAVIK_PATH_CACHE switches it off or its
// records cannot be allocated. Always 0.
QEL_API int qellib_path_auth_cache_init(void);
// qellib_path_auth_cache_term() frees every record and turns the cache off;
// always 0.
QEL_API int qellib_path_auth_cache_term(void);
// qellib_path_auth_cache_clear() empties the cache and starts a new
// generation; always 0.
QEL_API int qellib_path_auth_cache_clear(void);
// qellib_path_auth_cache_is_allowed() returns 1 when path is cached with the
// class's bit, else 0 (an unknown class included).
QEL_API int qellib_path_auth_cache_is_allowed(const char* path, int access_class);
// qellib_path_auth_cache_add() adds the class's bit for path (copied) in the
// current generation; always 0.
QEL_API int qellib_path_auth_cache_add(const char* path, int access_class);
// qellib_path_auth_cache_add_gen() adds only when generation is still the
// current one (the caller read it before judging): 0 when added, 1 when not.
QEL_API int qellib_path_auth_cache_add_gen(const char* path, int access_class, uint64_t generation);
// qellib_path_auth_cache_generation() returns the current generation: every
// clear starts a new one.
QEL_API uint64_t qellib_path_auth_cache_generation(void);
// qellib_path_auth_cache_get() returns 0, with the low 32 bits of the
// record's mask in *mask (when mask is not null), when path is cached; else 1.
QEL_API int qellib_path_auth_cache_get(const char* path, uint32_t* mask);

// ---- network decision cache ----

// qellib_network_auth_cache_init() creates the table (unless TAVIK_IP_CACHE
// switches the cache off) and empties it; always 0.
QEL_API int qellib_network_auth_cache_init(void);
// qellib_network_auth_cache_term() frees the table and its records; always 0.
QEL_API int qellib_network_auth_cache_term(void);
// qellib_network_auth_cache_clear() forgets every record; always 0.
QEL_API int qellib_network_auth_cache_clear(void);
// qellib_network_auth_cache_add() remembers verdict and second for the
// client address, local address and port (texts copied into the key), or
// replaces what was remembered; always 0, also when nothing could be kept.
QEL_API int qellib_network_auth_cache_add(const char* client, const char* local, uint32_t port,
                                          uint32_t verdict, uint32_t second);
// qellib_network_auth_cache_get() returns 0 with *verdict and *second (each
// when not null) when the connection is remembered, else 1. A lookup first
// forgets everything when the records are too old or too many.
QEL_API int qellib_network_auth_cache_get(const char* client, const char* local, uint32_t port,
                                          uint32_t* verdict, uint32_t* second);

// ---- name-resolution cache ----

// qellib_dns_init() creates the cache unless TAVIK_NETWORK_CHECK_DNS
// switches it off; always 0.
QEL_API int qellib_dns_init(void);
// qellib_dns_term() frees the cache and its records; always 0.
QEL_API int qellib_dns_term(void);
// qellib_dns_add1() remembers name for every IPv4 address of the answer
// list (borrowed) that has no name yet; the name is copied, in lower case.
// Always 0.
QEL_API int qellib_dns_add1(const char* name, const struct addrinfo* list);
// qellib_dns_add2() does the same for a host entry; entries that are not
// IPv4 are skipped. Always 0.
QEL_API int qellib_dns_add2(const char* name, const struct hostent* entry);
// qellib_dns_find() returns a new copy of the host name behind an IPv4
// address text (caller frees), or null.
QEL_API char* qellib_dns_find(const char* address);

// ---- exec lockdown list ----

// qellib_lockdown_init() creates the list when there is none (a second init
// keeps its entries); always 0.
QEL_API int qellib_lockdown_init(void);
// qellib_lockdown_term() frees the list and its digests; always 0.
QEL_API int qellib_lockdown_term(void);
// qellib_lockdown_add() adds or replaces the digest of path; the digest
// text passes to the list (freed when it cannot be kept). Always 0.
QEL_API int qellib_lockdown_add(const char* path, char* digest);
// qellib_lockdown_size() returns the number of paths the list holds.
QEL_API int qellib_lockdown_size(void);
// qellib_lockdown_auth_bw() returns 0 when path may run with digest (an
// empty list, or a stored digest equal to digest), else 1.
QEL_API int qellib_lockdown_auth_bw(const char* path, const char* digest);

QEL_EXTERN_C_END
