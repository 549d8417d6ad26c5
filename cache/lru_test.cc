// The LRU cache: eviction order, recency on lookup, keys that share a
// bucket, clearing, and a cache without buckets.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qellib/cache.h"

namespace {

// The entry must stay the first member: free_rec casts the entry's address straight back to the
// record. The record owns key, and entry.key points to the same string.
struct Rec {
  qellib_lrucache_entry entry;
  char* key;
};

int g_freed;

// Releases the whole record, as the cache expects of its free function. The key goes first because
// its pointer is read from the record.
void free_rec(qellib_lrucache_entry* e) {
  auto* r = reinterpret_cast<Rec*>(e);
  free(r->key);
  free(r);
  ++g_freed;
}

// Once qellib_lrucache_add has linked the entry, the cache releases the record through its free
// function; until then it belongs to the caller.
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
    // Seven buckets and a capacity of three, so the fourth add is the first to evict.
    qellib_lrucache_init(&c_, qellib_lrucache_hash, qellib_lrucache_equals, free_rec, 7, 3);
  }
  void TearDown() override {
    // Clearing has to come first, because term frees only the bucket array and would leave the
    // records allocated.
    qellib_lrucache_clear(&c_);
    qellib_lrucache_term(&c_);
  }
  void add(const std::string& k) { qellib_lrucache_add(&c_, &make(k)->entry); }
  // A hit is a real lookup and moves the key to the front, so calling this changes what order()
  // returns and what is evicted next. A miss changes nothing.
  bool has(const std::string& k) {
    qellib_lrucache_entry* e = nullptr;
    return qellib_lrucache_get(&c_, k.c_str(), &e) == 0 && e != nullptr && k == e->key;
  }
  // Keys from most to least recently used. Enumerating does not alter the recency order.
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
  // The count reaches 4, above the capacity of 3, so the tail of the recency list, a, is dropped
  // within this call.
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
  // The order was c, b, a; the lookup makes it a, c, b, which leaves b at the tail.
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
  // Both keys sit in one bucket, so the removal has to pick its entry by the case-sensitive
  // comparison and not by the hash.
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

std::vector<std::string> g_freed_keys;

void free_rec_noting(qellib_lrucache_entry* e) {
  // The key is copied into the log before free_rec releases its memory.
  g_freed_keys.push_back(e->key);
  free_rec(e);
}

// Random adds, lookups, removals and evictions against a model of the
// recency order; then a clear must free exactly the entries the cache
// holds, each once, and leave no bucket pointing at a freed entry.
TEST(Lru, ClearAfterRandomUseFreesExactlyWhatIsHeldAndTheCacheWorksAgain) {
  // The 45 possible keys exceed this capacity, so adds can evict, and with only 13 buckets a full
  // cache must have entries sharing a bucket.
  constexpr uint64_t kCap = 20;
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    qellib_lrucache c;
    memset(&c, 0, sizeof c);
    qellib_lrucache_init(&c, qellib_lrucache_hash, qellib_lrucache_equals, free_rec_noting, 13, kCap);
    g_freed_keys.clear();
    std::list<std::string> model;  // most recent first
    uint32_t x = seed;
    // A xorshift generator: the same seed repeats the same steps. Seeds start at 1 because a zero
    // state would yield zero forever.
    auto next = [&x]() {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      return x;
    };
    int steps = static_cast<int>(next() % 300);
    for (int i = 0; i < steps; ++i) {
      std::string k = "/k/" + std::to_string(next() % 45);
      auto at = std::find(model.begin(), model.end(), k);
      qellib_lrucache_entry* e = nullptr;
      switch (next() % 3) {
        case 0:
          if (at != model.end()) break;  // the cache does not look for equal keys
          qellib_lrucache_add(&c, &make(k)->entry);
          model.push_front(k);
          // Mirrors the eviction: a 21st key pushes out the one at the back, the least recently
          // used.
          if (model.size() > kCap) model.pop_back();
          break;
        case 1:
          ASSERT_EQ(qellib_lrucache_get(&c, k.c_str(), &e) == 0, at != model.end());
          if (at != model.end()) model.splice(model.begin(), model, at);
          break;
        default:
          ASSERT_EQ(qellib_lrucache_remove(&c, k.c_str()) == 0, at != model.end());
          if (at != model.end()) model.erase(at);
          break;
      }
    }
    std::vector<std::string> held;
    qellib_lrucache_enum(
        &c, [](qellib_lrucache_entry* e, void* arg) { static_cast<std::vector<std::string>*>(arg)->push_back(e->key); },
        &held);
    ASSERT_EQ(held, std::vector<std::string>(model.begin(), model.end()));
    // Evictions and removals from the random steps are in the log too, so it is emptied to record
    // only what the clear frees.
    g_freed_keys.clear();
    EXPECT_EQ(qellib_lrucache_clear(&c), 0);
    std::vector<std::string> freed = g_freed_keys;
    // The clear frees the oldest first while held starts with the newest, so both are sorted. An
    // entry freed twice would still show up as a duplicate.
    std::sort(freed.begin(), freed.end());
    std::sort(held.begin(), held.end());
    EXPECT_EQ(freed, held);
    EXPECT_EQ(qellib_lrucache_count(&c), 0u);
    for (int k = 0; k < 45; ++k) {
      qellib_lrucache_entry* e = nullptr;
      std::string key = "/k/" + std::to_string(k);
      EXPECT_EQ(qellib_lrucache_get(&c, key.c_str(), &e), 1) << key;
    }
    // Every bucket is empty and linked again: a full cache evicts as before.
    g_freed_keys.clear();
    // The bound is inclusive, so this adds 21 entries to a cache of 20 and only the first, /n/0,
    // is evicted.
    for (uint64_t k = 0; k <= kCap; ++k) qellib_lrucache_add(&c, &make("/n/" + std::to_string(k))->entry);
    EXPECT_EQ(g_freed_keys, std::vector<std::string>{"/n/0"});
    qellib_lrucache_entry* e = nullptr;
    EXPECT_EQ(qellib_lrucache_get(&c, "/n/1", &e), 0);
    qellib_lrucache_clear(&c);
    qellib_lrucache_term(&c);
  }
}

TEST(Lru, WithoutBucketsEveryOperationReturnsAtOnce) {
  qellib_lrucache c;
  memset(&c, 0, sizeof c);
  // With zero buckets no array is allocated, which makes the cache unusable. The null hash and
  // comparison would be replaced by the defaults.
  qellib_lrucache_init(&c, nullptr, nullptr, free_rec, 0, 10);
  Rec* r = make("x");
  EXPECT_EQ(qellib_lrucache_add(&c, &r->entry), 0);
  qellib_lrucache_entry* e = nullptr;
  EXPECT_EQ(qellib_lrucache_get(&c, "x", &e), 1);
  EXPECT_EQ(qellib_lrucache_remove(&c, "x"), 1);
  EXPECT_EQ(qellib_lrucache_clear(&c), 1);
  EXPECT_EQ(qellib_lrucache_count(&c), 0u);
  // The add returned 0 without linking the entry, so the record still belongs to the test and the
  // cache never frees it.
  free(r->key);
  free(r);
}

}  // namespace
