// The store of kept large blocks: what it hands back and what it refuses.
#include "core/spare.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <stdlib.h>
#include <string.h>

#include <set>

namespace {

using qel::spare_give;
using qel::spare_release;
using qel::spare_take;

TEST(SpareStore, HandsBackTheSmallestKeptBlockThatFits) {
  spare_release();
  void* small = malloc(4096);
  void* large = malloc(65536);
  ASSERT_NE(small, nullptr);
  ASSERT_NE(large, nullptr);
  spare_give(large);
  spare_give(small);
  // Both fit 2 KB: the smaller one serves it, and the larger one is left
  // for the 8 KB that only it fits.
  void* c = spare_take(2048);
  EXPECT_EQ(c, small);
  void* a = spare_take(8192);
  EXPECT_EQ(a, large);
  // Nothing kept fits 128 KB: a new block, usable to its full size.
  void* b = spare_take(131072);
  ASSERT_NE(b, nullptr);
  EXPECT_GE(malloc_usable_size(b), 131072u);
  memset(b, 1, 131072);
  // Taken blocks are not handed out twice.
  void* d = spare_take(2048);
  EXPECT_NE(d, small);
  EXPECT_NE(d, large);
  for (void* p : {a, b, c, d}) free(p);
  spare_release();
}

TEST(SpareStore, KeepsABoundedNumberOfBlocks) {
  spare_release();
  for (int i = 0; i < 40; ++i) {
    void* p = malloc(8192);
    ASSERT_NE(p, nullptr);
    spare_give(p);
  }
  // Takes of 4 KB get kept 8 KB blocks while the store has any, then new
  // 4 KB ones; the store kept some of the blocks, far fewer than it was given.
  std::set<void*> taken;
  int kept = 0;
  for (int i = 0; i < 41; ++i) {
    void* p = spare_take(4096);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(taken.insert(p).second);
    if (malloc_usable_size(p) < 8192) break;
    ++kept;
  }
  EXPECT_GT(kept, 0);
  EXPECT_LT(kept, 40);
  for (void* p : taken) free(p);
  spare_release();
}

}  // namespace
