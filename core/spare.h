// Large blocks kept from one load pass for the next. A pass that frees its
// predecessor's large blocks and makes new ones of the same sizes makes the
// allocator sweep the many small chunks a JSON tree has just freed, once per
// large allocation or free; handing the blocks over instead keeps every pass
// after the first clear of that sweep.
#pragma once

#include <stddef.h>

namespace qel {

// Blocks smaller than this go straight to malloc and free (the allocator
// serves them from its per-size caches without a sweep).
inline constexpr size_t kSpareMin = 1024;
// Nor are blocks larger than this kept: for them the allocator maps memory of
// their own, and keeping them pins the heap so that the many small blocks of
// a later pass are served from its holes, which costs more than the sweep.
inline constexpr size_t kSpareMax = 2 * 1024 * 1024;

// A block of at least need bytes: a kept one when one is big enough, else a
// new one from malloc. Released with spare_give (or free).
void* spare_take(size_t need);

// Keeps a block from malloc (or spare_take) for a later spare_take, or frees
// it when it is small or no place is left. Null is ignored.
void spare_give(void* block);

// Frees every kept block (the library's shutdown).
void spare_release();

}  // namespace qel
