// Exported containers of the library: string-keyed hash table with iterator,
// doubly linked list of untyped pointers, and the wildcard matchers.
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

QEL_EXTERN_C_END
