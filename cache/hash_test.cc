// Hash table, its iterator and the ELF string hash.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "cache/internal.h"
#include "qellib/cache.h"

namespace {

constexpr uint64_t kPolicyModulus = 0x7FFFFFFFFFFFFFFFull;  // reverse-shell policy hash

TEST(HashHash, KnownValues) {
  struct Case {
    const char* key;
    uint64_t modulus;
    uint64_t want;
  } kCases[] = {
      {"", 1009, 0},                       // nothing added to the accumulator
      {"a", 1009, 97},                     // 0x61
      {"a", 10, 7},                        // 97 mod 10
      {"ab", kPolicyModulus, 1650},        // (0x61 << 4) + 0x62 = 0x672
      {"ab", 1009, 641},                   // 1650 - 1009
      // Eight characters: bits 28-31 fold back twice (after 'g' and 'h');
      // 0x6789ABC7 -> 0x0789ABA7, 0x789ABAD8 -> 0x089ABAA8.
      {"abcdefgh", kPolicyModulus, 0x089ABAA8},
      // Signed characters: 0xE9 adds -23, (0x61 << 4) - 23 = 0x5F9; read as
      // unsigned it would be 0x6F9 (776 mod 1009).
      {"a\xE9", kPolicyModulus, 0x5F9},
      {"a\xE9", 1009, 520},
      // A lone 0x80 adds -128: h = 0xFFFFFFFFFFFFFF80, g = 0xF0000000,
      // h ^ 0xF0 with bits 28-31 cleared = 0xFFFFFFFF0FFFFF70. The bits above
      // 31 stay in the 64-bit accumulator (a 32-bit one would give 952 mod
      // 1009, unsigned characters 128).
      {"\x80", UINT64_MAX, 0xFFFFFFFF0FFFFF70ull},
      {"\x80", kPolicyModulus, 0x7FFFFFFF0FFFFF71ull},
      {"\x80", 1009, 953},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string("key \"") + c.key + "\" modulus " + std::to_string(c.modulus));
    EXPECT_EQ(HASH_hash(c.key, c.modulus), c.want);
  }
}

// The hash in its classic form, step by step.
uint64_t classic_elf_hash(const std::string& key) {
  uint64_t h = 0;
  for (char ch : key) {
    h = (h << 4) + static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(ch)));
    uint64_t g = h & 0xF0000000u;
    if (g != 0) h ^= g >> 24;
    h &= ~g;
  }
  return h;
}

// Every bucket choice depends on the exact value: random keys of every
// length up to 300 bytes, with bytes from the whole range (high bytes
// included), hash as the classic form does.
TEST(HashHash, EqualsTheClassicFormOnRandomKeys) {
  uint64_t x = 0x9E3779B97F4A7C15ull;
  auto next = [&x]() {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  for (int round = 0; round < 20000; ++round) {
    std::string key(static_cast<size_t>(next() % 300), '\0');
    for (char& ch : key) {
      ch = static_cast<char>(next() % 255 + 1);  // no NUL inside
      if (round % 2 == 0) ch = static_cast<char>((ch & 0x3F) | 0x40);  // also plain letters only
    }
    uint64_t want = classic_elf_hash(key);
    ASSERT_EQ(HASH_hash(key.c_str(), 0), want) << "round " << round;
    ASSERT_EQ(HASH_hash(key.c_str(), 1009), want % 1009) << "round " << round;
  }
}

TEST(HashHash, NullKeyAndZeroModulus) {
  EXPECT_EQ(HASH_hash(nullptr, 1009), 0u);
  // Not a modulus any table uses; must not trap on the division.
  EXPECT_EQ(HASH_hash("\x80", 0), 0xFFFFFFFF0FFFFF70ull);
}

// Keys hashed together give what HASH_hash gives each alone: every group
// size up to three whole groups and a tail, lengths that differ inside a
// group (the shortest ends the common run), empty keys and bytes from 0x80
// up, which wrap the accumulator.
TEST(HashHash, KeysHashedTogetherMatchOneByOne) {
  uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
  };
  for (size_t n = 0; n <= 13; ++n) {
    for (int round = 0; round < 20; ++round) {
      std::vector<std::string> texts;
      for (size_t i = 0; i < n; ++i) {
        std::string t(next() % 40, '\0');
        for (char& c : t) c = static_cast<char>(1 + next() % 255);  // no NUL inside
        texts.push_back(t);
      }
      std::vector<const char*> keys;
      std::vector<size_t> lens;
      for (const std::string& t : texts) {
        keys.push_back(t.c_str());
        lens.push_back(t.size());
      }
      std::vector<uint64_t> out(n + 1, 0xDEADu);
      qel::hash_keys(keys.data(), lens.data(), n, out.data());
      for (size_t i = 0; i < n; ++i) {
        SCOPED_TRACE("n " + std::to_string(n) + " key " + std::to_string(i) + " length " + std::to_string(lens[i]));
        EXPECT_EQ(out[i], HASH_hash(keys[i], 0));
      }
      EXPECT_EQ(out[n], 0xDEADu);  // nothing written past the n answers
    }
  }
}

TEST(HashEquals, IsStrcmp) {
  EXPECT_EQ(HASH_equals("abc", "abc"), 0);
  EXPECT_LT(HASH_equals("abc", "abd"), 0);
  EXPECT_GT(HASH_equals("abd", "abc"), 0);
  EXPECT_NE(HASH_equals("abc", "ab"), 0);
  EXPECT_EQ(HASH_equals(nullptr, nullptr), 0);
  EXPECT_NE(HASH_equals(nullptr, "a"), 0);
  EXPECT_NE(HASH_equals("a", nullptr), 0);
}

// Every key in bucket 0: order within one bucket is all there is to see.
uint64_t one_bucket(const char*, uint64_t) { return 0; }

// Bucket = first character - 'a', so tests place entries in chosen buckets.
uint64_t by_first_char(const char* key, uint64_t modulus) {
  return static_cast<uint64_t>(key[0] - 'a') % modulus;
}

// Free function that records what it was given instead of freeing.
std::vector<std::string>* g_freed;
void record_free(void* data) { g_freed->push_back(static_cast<const char*>(data)); }

void collect(void* data, void* arg) {
  static_cast<std::vector<std::string>*>(arg)->push_back(static_cast<const char*>(data));
}

// Data of every entry in iteration order, through a fresh iterator.
std::vector<std::string> iterate(HASH_table* t) {
  std::vector<std::string> out;
  HASHITER* it = HASHITER_init(t);
  EXPECT_NE(it, nullptr);
  for (void* d = HASHITER_first(it); d != nullptr; d = HASHITER_next(it)) {
    out.push_back(static_cast<const char*>(d));
  }
  EXPECT_EQ(HASHITER_next(it), nullptr);  // stays at the end
  EXPECT_EQ(HASHITER_next(it), nullptr);
  HASHITER_term(it);
  return out;
}

using Strings = std::vector<std::string>;

class HashTable : public ::testing::Test {
 protected:
  void SetUp() override { g_freed = &freed_; }
  void TearDown() override { g_freed = nullptr; }
  Strings freed_;
};

TEST_F(HashTable, NewTableIsEmpty) {
  HASH_table* t = HASH_init(101, HASH_hash, HASH_equals);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->size, 101u);
  for (uint32_t b = 0; b < t->size; ++b) EXPECT_EQ(t->buckets[b], nullptr);
  EXPECT_EQ(HASH_size(t), 0u);
  EXPECT_EQ(HASH_search(t, "x"), nullptr);
  EXPECT_EQ(iterate(t), Strings{});
  HASH_term(t);
}

TEST_F(HashTable, InitRejectsWhatCannotHoldEntries) {
  EXPECT_EQ(HASH_init(0, HASH_hash, HASH_equals), nullptr);
  EXPECT_EQ(HASH_init(53, nullptr, HASH_equals), nullptr);
  EXPECT_EQ(HASH_init(53, HASH_hash, nullptr), nullptr);
}

TEST_F(HashTable, AddSearchWithTheLibraryHash) {
  HASH_table* t = HASH_init(1009, HASH_hash, HASH_equals);
  ASSERT_NE(t, nullptr);
  char a[] = "/usr/bin/ls", b[] = "/bin/sh", c[] = "\xC3\xA9t\xC3\xA9";
  HASH_add(t, a, a);
  HASH_add(t, b, b);
  HASH_add(t, c, c);
  EXPECT_EQ(HASH_size(t), 3u);
  EXPECT_EQ(HASH_search(t, "/usr/bin/ls"), a);
  EXPECT_EQ(HASH_search(t, "/bin/sh"), b);
  EXPECT_EQ(HASH_search(t, "\xC3\xA9t\xC3\xA9"), c);
  EXPECT_EQ(HASH_search(t, "/bin/s"), nullptr);
  EXPECT_EQ(HASH_search(t, "/bin/sh/"), nullptr);
  // Each entry sits in the bucket HASH_hash names.
  EXPECT_NE(t->buckets[HASH_hash(a, 1009)], nullptr);
  EXPECT_NE(t->buckets[HASH_hash(c, 1009)], nullptr);
  HASH_freeAll(t, record_free);
  HASH_term(t);
}

TEST_F(HashTable, KeyIsCopied) {
  HASH_table* t = HASH_init(53, HASH_hash, HASH_equals);
  ASSERT_NE(t, nullptr);
  char key[] = "cap_sys_admin";
  int data = 0;
  HASH_add(t, key, &data);
  key[0] = 'X';  // the caller's buffer changes; the table's copy does not
  EXPECT_EQ(HASH_search(t, "cap_sys_admin"), &data);
  EXPECT_EQ(HASH_search(t, key), nullptr);
  HASH_freeAll(t, [](void*) {});
  HASH_term(t);
}

TEST_F(HashTable, DuplicateKeysAreKeptAndDeletedTogether) {
  HASH_table* t = HASH_init(101, HASH_hash, HASH_equals);
  ASSERT_NE(t, nullptr);
  char first[] = "first", second[] = "second";
  HASH_add(t, "1000", first);
  HASH_add(t, "1000", second);
  EXPECT_EQ(HASH_size(t), 2u);                  // no test for an existing key
  EXPECT_EQ(HASH_search(t, "1000"), first);     // the older entry wins
  EXPECT_EQ(iterate(t), (Strings{"first", "second"}));
  HASH_delete(t, "1000", record_free);
  EXPECT_EQ(freed_, (Strings{"first", "second"}));  // both, in insertion order
  EXPECT_EQ(HASH_size(t), 0u);
  EXPECT_EQ(HASH_search(t, "1000"), nullptr);
  HASH_term(t);
}

TEST_F(HashTable, DeleteInOneBucketKeepsTheOthers) {
  struct Case {
    const char* name;
    std::vector<const char*> keys;  // added in order, data = key
    const char* del;
    Strings want_freed;
    Strings want_left;  // bucket 0 in order after the delete
  } kCases[] = {
      {"head", {"a", "b", "c"}, "a", {"a"}, {"b", "c"}},
      {"middle", {"a", "b", "c"}, "b", {"b"}, {"a", "c"}},
      {"tail", {"a", "b", "c"}, "c", {"c"}, {"a", "b"}},
      {"only", {"a"}, "a", {"a"}, {}},
      {"absent", {"a", "b"}, "z", {}, {"a", "b"}},
      {"interleaved duplicates", {"x", "a", "x", "b", "x"}, "x", {"x", "x", "x"}, {"a", "b"}},
      {"all duplicates", {"x", "x"}, "x", {"x", "x"}, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    freed_.clear();
    HASH_table* t = HASH_init(7, one_bucket, HASH_equals);
    ASSERT_NE(t, nullptr);
    for (const char* k : c.keys) HASH_add(t, k, const_cast<char*>(k));
    HASH_delete(t, c.del, record_free);
    EXPECT_EQ(freed_, c.want_freed);
    EXPECT_EQ(iterate(t), c.want_left);
    // The bucket list stays well linked after the head moves.
    LIST_node* head = t->buckets[0];
    if (head != nullptr) {
      EXPECT_EQ(head->prv, nullptr);
    }
    for (LIST_node* n = head; n != nullptr && n->next != nullptr; n = n->next) {
      EXPECT_EQ(n->next->prv, n);
    }
    EXPECT_EQ(HASH_size(t), c.want_left.size());
    HASH_freeAll(t, [](void*) {});
    HASH_term(t);
  }
}

TEST_F(HashTable, DeleteWithoutFreeFunction) {
  HASH_table* t = HASH_init(7, one_bucket, HASH_equals);
  ASSERT_NE(t, nullptr);
  char a[] = "a";
  HASH_add(t, "a", a);
  HASH_delete(t, "a", nullptr);  // data stay the caller's
  EXPECT_EQ(HASH_size(t), 0u);
  EXPECT_STREQ(a, "a");
  HASH_term(t);
}

TEST_F(HashTable, NullDataCannotBeToldFromAbsence) {
  HASH_table* t = HASH_init(7, HASH_hash, HASH_equals);
  ASSERT_NE(t, nullptr);
  HASH_add(t, "k", nullptr);
  EXPECT_EQ(HASH_size(t), 1u);
  EXPECT_EQ(HASH_search(t, "k"), nullptr);
  HASH_freeAll(t, [](void*) {});
  HASH_term(t);
}

TEST_F(HashTable, FreeAllEmptiesAndTableStaysUsable) {
  HASH_table* t = HASH_init(5, by_first_char, HASH_equals);
  ASSERT_NE(t, nullptr);
  // Buckets: "d*" -> 3, "a*" -> 0, "b*" -> 1; freeAll goes bucket by bucket.
  for (const char* k : {"d1", "a1", "b1", "a2", "d2"}) HASH_add(t, k, const_cast<char*>(k));
  EXPECT_EQ(HASH_size(t), 5u);
  HASH_freeAll(t, record_free);
  EXPECT_EQ(freed_, (Strings{"a1", "a2", "b1", "d1", "d2"}));
  EXPECT_EQ(HASH_size(t), 0u);
  for (uint32_t b = 0; b < t->size; ++b) EXPECT_EQ(t->buckets[b], nullptr);
  EXPECT_EQ(HASH_search(t, "a1"), nullptr);
  EXPECT_EQ(iterate(t), Strings{});
  HASH_add(t, "c1", const_cast<char*>("c1"));
  EXPECT_EQ(HASH_size(t), 1u);
  EXPECT_STREQ(static_cast<const char*>(HASH_search(t, "c1")), "c1");
  HASH_freeAll(t, record_free);
  EXPECT_EQ(HASH_size(t), 0u);
  HASH_term(t);
}

TEST_F(HashTable, IterationOrderIsBucketThenInsertion) {
  struct Case {
    const char* name;
    std::vector<const char*> keys;  // bucket = first letter - 'a', modulus 5
    Strings want;
  } kCases[] = {
      {"empty", {}, {}},
      {"bucket 0 only", {"a1", "a2", "a3"}, {"a1", "a2", "a3"}},
      {"last bucket only", {"e1", "e2"}, {"e1", "e2"}},  // first() must walk on
      {"first and last", {"e1", "a1"}, {"a1", "e1"}},
      {"gaps between buckets", {"d1", "b1", "d2", "b2"}, {"b1", "b2", "d1", "d2"}},
      {"every bucket", {"e", "d", "c", "b", "a"}, {"a", "b", "c", "d", "e"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    HASH_table* t = HASH_init(5, by_first_char, HASH_equals);
    ASSERT_NE(t, nullptr);
    for (const char* k : c.keys) HASH_add(t, k, const_cast<char*>(k));
    EXPECT_EQ(iterate(t), c.want);
    Strings done;
    HASH_doAll(t, collect, &done);  // same order as the iterator
    EXPECT_EQ(done, c.want);
    HASH_freeAll(t, [](void*) {});
    HASH_term(t);
  }
}

TEST_F(HashTable, IteratorYieldsDataNotKeys) {
  HASH_table* t = HASH_init(3, HASH_hash, HASH_equals);
  ASSERT_NE(t, nullptr);
  int x = 1;
  HASH_add(t, "key", &x);
  HASHITER* it = HASHITER_init(t);
  ASSERT_NE(it, nullptr);
  EXPECT_EQ(it->table, t);
  EXPECT_EQ(it->bucket, 0u);
  EXPECT_EQ(HASHITER_first(it), &x);
  EXPECT_EQ(HASHITER_next(it), nullptr);
  HASHITER_term(it);
  HASH_freeAll(t, [](void*) {});
  HASH_term(t);
}

TEST_F(HashTable, TermReleasesForgottenEntries) {
  // Entries left behind are released with the table (the data are not
  // touched); a sanitizer build reports a leak otherwise.
  HASH_table* t = HASH_init(3, HASH_hash, HASH_equals);
  ASSERT_NE(t, nullptr);
  char d[] = "d";
  HASH_add(t, "k1", d);
  HASH_add(t, "k2", d);
  HASH_term(t);
  EXPECT_STREQ(d, "d");
}

TEST_F(HashTable, NullArgumentsDoNothing) {
  HASH_table* t = HASH_init(3, HASH_hash, HASH_equals);
  ASSERT_NE(t, nullptr);
  int x = 0;
  HASH_add(nullptr, "k", &x);
  HASH_add(t, nullptr, &x);
  EXPECT_EQ(HASH_size(t), 0u);
  EXPECT_EQ(HASH_search(nullptr, "k"), nullptr);
  EXPECT_EQ(HASH_search(t, nullptr), nullptr);
  HASH_delete(nullptr, "k", record_free);
  HASH_delete(t, nullptr, record_free);
  HASH_doAll(nullptr, collect, nullptr);
  HASH_doAll(t, nullptr, nullptr);
  HASH_freeAll(nullptr, record_free);
  EXPECT_EQ(HASH_size(nullptr), 0u);
  HASH_term(nullptr);
  EXPECT_EQ(HASHITER_init(nullptr), nullptr);
  EXPECT_EQ(HASHITER_first(nullptr), nullptr);
  EXPECT_EQ(HASHITER_next(nullptr), nullptr);
  HASHITER_term(nullptr);
  EXPECT_TRUE(freed_.empty());
  HASH_term(t);
}

}  // namespace

namespace {

// Records taken from a caller's room sit in the table like allocated ones:
// found by key, in insertion order within a bucket (also where the room ran
// out part way and later records were allocated), keys copied. Clearing
// frees only the allocated ones; the table is then empty and usable.
TEST_F(HashTable, RecordsFromARoomMixWithAllocatedOnes) {
  const char* keys[] = {"a1", "b1", "a2", "a3", "b2", "a4"};
  // Room for the first three records only.
  size_t room_bytes = 0;
  for (int i = 0; i < 3; ++i) room_bytes += qel::hash_record_bytes(strlen(keys[i]));
  std::vector<char> block(room_bytes + 64, 'x');
  qel::HashRoom room{block.data(), block.data() + room_bytes};
  HASH_table* t = HASH_init(5, by_first_char, HASH_equals);
  ASSERT_NE(t, nullptr);
  char key[8];
  for (const char* k : keys) {
    strcpy(key, k);
    ASSERT_TRUE(qel::hash_add_in(t, key, const_cast<char*>(k), &room));
    key[0] = 'z';  // the table keeps its own copy
  }
  EXPECT_EQ(room.next, block.data() + room_bytes);  // used up, and not past its end
  EXPECT_EQ(block[room_bytes], 'x');
  EXPECT_EQ(iterate(t), (Strings{"a1", "a2", "a3", "a4", "b1", "b2"}));
  for (const char* k : keys) EXPECT_STREQ(static_cast<const char*>(HASH_search(t, k)), k) << k;
  // Room-less adds are plain adds.
  EXPECT_TRUE(qel::hash_add_in(t, "c1", const_cast<char*>("c1"), nullptr));
  EXPECT_EQ(HASH_size(t), 7u);
  qel::hash_clear_outside(t, block.data(), block.size());
  EXPECT_EQ(HASH_size(t), 0u);
  EXPECT_EQ(HASH_search(t, "a1"), nullptr);
  HASH_add(t, "a9", const_cast<char*>("a9"));
  EXPECT_EQ(iterate(t), (Strings{"a9"}));
  HASH_term(t);
}

// A key added with its hash known lands where hash_add_in puts it, takes
// its record from the room the same way, and falls back to the table's own
// function when the table does not hash with HASH_hash.
TEST_F(HashTable, AddsWithAKnownHashMatchPlainAdds) {
  const char* keys[] = {"/etc/passwd", "/etc/shadow", "/usr/bin/x", "/etc/passwd", "/a", "/b/c.pyc", "/tmp/z"};
  for (bool library_hash : {true, false}) {
    SCOPED_TRACE(library_hash ? "HASH_hash" : "by first character");
    HASH_hash_fn fn = library_hash ? HASH_hash : by_first_char;
    HASH_table* plain = HASH_init(3, fn, HASH_equals);
    HASH_table* known = HASH_init(3, fn, HASH_equals);
    ASSERT_NE(plain, nullptr);
    ASSERT_NE(known, nullptr);
    // Room for all but the last two records: those are allocated.
    size_t room_bytes = 0;
    for (size_t i = 0; i + 2 < std::size(keys); ++i) room_bytes += qel::hash_record_bytes(strlen(keys[i]));
    std::vector<char> a(room_bytes), b(room_bytes);
    qel::HashRoom ra{a.data(), a.data() + room_bytes}, rb{b.data(), b.data() + room_bytes};
    for (const char* k : keys) {
      ASSERT_TRUE(qel::hash_add_in(plain, k, const_cast<char*>(k), &ra));
      // A deliberately wrong hash for a foreign table: it must not be used.
      uint64_t h = library_hash ? HASH_hash(k, 0) : 1;
      ASSERT_TRUE(qel::hash_add_hashed(known, k, strlen(k), h, const_cast<char*>(k), &rb));
    }
    EXPECT_EQ(rb.next, b.data() + room_bytes);
    EXPECT_EQ(iterate(known), iterate(plain));
    for (uint32_t i = 0; i < 3; ++i) {
      SCOPED_TRACE("bucket " + std::to_string(i));
      std::vector<std::string> pk, kk;
      for (LIST_node* n = plain->buckets[i]; n != nullptr; n = n->next) pk.push_back(static_cast<HASH_entry*>(n->data)->key);
      for (LIST_node* n = known->buckets[i]; n != nullptr; n = n->next) kk.push_back(static_cast<HASH_entry*>(n->data)->key);
      EXPECT_EQ(kk, pk);
    }
    for (const char* k : keys) EXPECT_STREQ(static_cast<const char*>(HASH_search(known, k)), k) << k;
    qel::hash_clear_outside(plain, a.data(), a.size());
    qel::hash_clear_outside(known, b.data(), b.size());
    HASH_term(plain);
    HASH_term(known);
  }
}

}  // namespace
