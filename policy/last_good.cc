// The last version of each policy file that parsed. A file that exists but
// does not parse at a later load pass (torn by a rewrite in place, or simply
// broken) is replaced by that version, so a pass never runs with part of a
// policy or without one that was there. Touched only by load passes, which
// run under the policy lock.
#include <stdlib.h>
#include <string.h>

#include "core/internal.h"
#include "core/spare.h"
#include "policy/internal.h"

namespace qel {
namespace {

struct LastGood {
  LastGood* next;
  char* key;
  char* data;
  size_t size;
};

LastGood* g_last_good;

LastGood* find(const char* key) {
  for (LastGood* e = g_last_good; e != nullptr; e = e->next)
    if (strcmp(e->key, key) == 0) return e;
  return nullptr;
}

}  // namespace

void last_good_take(const char* key, char* data, size_t size) {
  if (data == nullptr) return;
  LastGood* e = find(key);
  if (e == nullptr) {
    e = static_cast<LastGood*>(calloc(1, sizeof *e));
    char* k = e != nullptr ? strdup(key) : nullptr;
    if (k == nullptr) {
      free(e);
      free(data);
      return;
    }
    e->key = k;
    e->next = g_last_good;
    g_last_good = e;
  } else {
    // The older text is read by nobody now; its block serves the next read.
    spare_give(e->data);
  }
  e->data = data;
  e->size = size;
}

void last_good_keep(const char* key, const char* data, size_t size) {
  char* copy = static_cast<char*>(malloc(size + 1));
  if (copy == nullptr) return;  // the older version, if any, stays
  memcpy(copy, data, size);
  copy[size] = '\0';
  last_good_take(key, copy, size);
}

bool last_good_copy(const char* key, char** data, size_t* size) {
  LastGood* e = find(key);
  if (e == nullptr) return false;
  char* copy = static_cast<char*>(malloc(e->size + 1));
  if (copy == nullptr) return false;
  memcpy(copy, e->data, e->size + 1);
  *data = copy;
  *size = e->size;
  return true;
}

bool last_good_has(const char* key) { return find(key) != nullptr; }

void last_good_release() {
  while (g_last_good != nullptr) {
    LastGood* e = g_last_good;
    g_last_good = e->next;
    free(e->key);
    free(e->data);
    free(e);
  }
}

}  // namespace qel
