// The LRU cache: eviction order, recency on lookup, keys that share a
// bucket, clearing, and a cache without buckets.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qellib/cache.h"

namespace {

struct Rec {
  qellib_lrucache_entry entry;
  char* key;
};

int g_freed;

void free_rec(qellib_lrucache_entry* e) {
  auto* r = reinterpret_cast<Rec*>(e);
  free(r->key);
  free(r);
  ++g_freed;
}

Rec* make(const std::string& key) {
  auto* r = static_cast<Rec*>(calloc(1, sizeof(Rec)));
  r->key = strdup(key.c_str());
  r->entry.key = r->key;
  return r;
}

class LruTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_freed = 0;
    memset(&c_, 0, sizeof c_);
    qellib_lrucache_init(&c_, qellib_lrucache_hash, qellib_lrucache_equals, free_rec, 7, 3);
  }
  void TearDown() override {
    qellib_lrucache_clear(&c_);
    qellib_lrucache_term(&c_);
  }
  void add(const std::string& k) { qellib_lrucache_add(&c_, &make(k)->entry); }
  bool has(const std::string& k) {
    qellib_lrucache_entry* e = nullptr;
    return qellib_lrucache_get(&c_, k.c_str(), &e) == 0 && e != nullptr && k == e->key;
  }
  std::vector<std::string> order() {
    std::vector<std::string> out;
    qellib_lrucache_enum(
        &c_, [](qellib_lrucache_entry* e, void* arg) { static_cast<std::vector<std::string>*>(arg)->push_back(e->key); },
        &out);
    return out;
  }
  qellib_lrucache c_;
};

TEST_F(LruTest, AddBeyondCapacityEvictsTheLeastRecentlyUsedInTheSameCall) {
  add("a");
  add("b");
  add("c");
  EXPECT_EQ(g_freed, 0);
  add("d");
  EXPECT_EQ(g_freed, 1);
  EXPECT_EQ(qellib_lrucache_count(&c_), 3u);
  EXPECT_FALSE(has("a"));
  EXPECT_EQ(order(), (std::vector<std::string>{"d", "c", "b"}));
}

TEST_F(LruTest, GetMakesAnEntryTheMostRecent) {
  add("a");
  add("b");
  add("c");
  ASSERT_TRUE(has("a"));
  EXPECT_EQ(order(), (std::vector<std::string>{"a", "c", "b"}));
  add("d");  // evicts b now, not a
  EXPECT_TRUE(has("a"));
  EXPECT_FALSE(has("b"));
}

TEST_F(LruTest, KeysDifferingInCaseShareABucketAndStayDistinct) {
  EXPECT_EQ(qellib_lrucache_hash("/Etc/Passwd"), qellib_lrucache_hash("/etc/passwd"));
  add("/etc/passwd");
  add("/ETC/PASSWD");
  EXPECT_EQ(qellib_lrucache_count(&c_), 2u);
  EXPECT_EQ(qellib_lrucache_remove(&c_, "/ETC/PASSWD"), 0);
  EXPECT_TRUE(has("/etc/passwd"));
  EXPECT_FALSE(has("/ETC/PASSWD"));
  EXPECT_EQ(qellib_lrucache_remove(&c_, "/ETC/PASSWD"), 1);
}

TEST_F(LruTest, ClearFreesEverythingAndTheCacheStaysUsable) {
  add("a");
  add("b");
  EXPECT_EQ(qellib_lrucache_clear(&c_), 0);
  EXPECT_EQ(g_freed, 2);
  EXPECT_EQ(qellib_lrucache_count(&c_), 0u);
  EXPECT_TRUE(order().empty());
  add("c");
  EXPECT_TRUE(has("c"));
}

TEST(Lru, WithoutBucketsEveryOperationReturnsAtOnce) {
  qellib_lrucache c;
  memset(&c, 0, sizeof c);
  qellib_lrucache_init(&c, nullptr, nullptr, free_rec, 0, 10);
  Rec* r = make("x");
  EXPECT_EQ(qellib_lrucache_add(&c, &r->entry), 0);
  qellib_lrucache_entry* e = nullptr;
  EXPECT_EQ(qellib_lrucache_get(&c, "x", &e), 1);
  EXPECT_EQ(qellib_lrucache_remove(&c, "x"), 1);
  EXPECT_EQ(qellib_lrucache_clear(&c), 1);
  EXPECT_EQ(qellib_lrucache_count(&c), 0u);
  free(r->key);
  free(r);
}

}  // namespace
