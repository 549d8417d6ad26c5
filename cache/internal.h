// What the cache subsystem's neighbours may use beyond the exported tables.
#pragma once

#include "qellib/cache.h"

namespace qel {

// HASH_add that reports its outcome: true when an entry for a copy of key
// was appended to key's bucket, false when it could not be allocated (or
// table or key is null). The bucket is computed once.
[[nodiscard]] bool hash_add(HASH_table* table, const char* key, void* data);

}  // namespace qel
