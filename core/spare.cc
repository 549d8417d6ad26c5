// The kept large blocks. Any thread may call in; the store has one owner at a
// time, and a caller that finds it taken simply allocates or frees as usual.
#include "core/spare.h"

#include <malloc.h>
#include <stdlib.h>

#include <atomic>

namespace qel {
namespace {

constexpr int kSlots = 16;

struct Slot {
  void* block;
  size_t size;  // usable bytes
};

constinit Slot g_slots[kSlots]{};
constinit unsigned g_next = 0;  // the slot after the one placed last
constinit std::atomic<bool> g_busy{false};

bool enter() { return !g_busy.exchange(true, std::memory_order_acquire); }
void leave() { g_busy.store(false, std::memory_order_release); }

}  // namespace

void* spare_take(size_t need) {
  if (need >= kSpareMin && need <= kSpareMax && enter()) {
    int best = -1;
    for (int i = 0; i < kSlots; ++i)
      if (g_slots[i].block != nullptr && g_slots[i].size >= need &&
          (best < 0 || g_slots[i].size < g_slots[best].size))
        best = i;
    void* out = nullptr;
    if (best >= 0) {
      out = g_slots[best].block;
      g_slots[best] = Slot{nullptr, 0};
    }
    leave();
    if (out != nullptr) return out;
  }
  return malloc(need);
}

void spare_give(void* block) {
  if (block == nullptr) return;
  size_t size = malloc_usable_size(block);
  if (size >= kSpareMin && size <= kSpareMax && enter()) {
    int free_slot = -1;
    for (int i = 0; i < kSlots && free_slot < 0; ++i)
      if (g_slots[i].block == nullptr) free_slot = i;
    void* drop = nullptr;
    if (free_slot < 0) {
      // Every slot is held: the one after the slot placed last goes.
      free_slot = static_cast<int>(g_next % kSlots);
      drop = g_slots[free_slot].block;
    }
    g_slots[free_slot] = Slot{block, size};
    g_next = static_cast<unsigned>(free_slot) + 1;
    leave();
    free(drop);
    return;
  }
  free(block);
}

void spare_release() {
  if (!enter()) return;
  Slot held[kSlots];
  for (int i = 0; i < kSlots; ++i) {
    held[i] = g_slots[i];
    g_slots[i] = Slot{nullptr, 0};
  }
  leave();
  for (const Slot& s : held) free(s.block);
}

}  // namespace qel
