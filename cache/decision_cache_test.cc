// The decision caches: one bit per access class, generations across clears,
// fork and owner-died recovery of the path cache; bounded keys of the
// network cache; IPv4-only, bounded name resolution; exact lockdown digests.
#include <arpa/inet.h>
#include <netdb.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "cache/decision_cache.h"
#include "qellib/caches.h"
#include "support/test_util.h"

namespace {

class PathCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qellib_path_auth_cache_term();
    qellib_path_auth_cache_init();
  }
  void TearDown() override { qellib_path_auth_cache_clear(); }
};

TEST_F(PathCacheTest, EachAccessClassIsItsOwnBit) {
  struct Case {
    const char* name;
    int added;
    int asked;
    int want;
  } kCases[] = {
      // A path allowed for writing was never judged for reading (the tripwire).
      {"write does not answer read", QELLIB_ACCESS_WRITE, QELLIB_ACCESS_READ, 0},
      // Nor for stat.
      {"write does not answer stat", QELLIB_ACCESS_WRITE, QELLIB_ACCESS_STAT, 0},
      // A read allow says nothing about writing.
      {"read does not answer write", QELLIB_ACCESS_READ, QELLIB_ACCESS_WRITE, 0},
      // A stat allow (block check only) says nothing about reading.
      {"stat does not answer read", QELLIB_ACCESS_STAT, QELLIB_ACCESS_READ, 0},
      // The class that was added answers itself.
      {"read answers read", QELLIB_ACCESS_READ, QELLIB_ACCESS_READ, 1},
      {"write answers write", QELLIB_ACCESS_WRITE, QELLIB_ACCESS_WRITE, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    qellib_path_auth_cache_clear();
    qellib_path_auth_cache_add("/srv/data", c.added);
    EXPECT_EQ(qellib_path_auth_cache_is_allowed("/srv/data", c.asked), c.want);
  }
}

TEST_F(PathCacheTest, ClassesAccumulateOnOneRecord) {
  qellib_path_auth_cache_add("/srv/data", QELLIB_ACCESS_READ);
  qellib_path_auth_cache_add("/srv/data", QELLIB_ACCESS_WRITE);
  uint32_t mask = 0;
  ASSERT_EQ(qellib_path_auth_cache_get("/srv/data", &mask), 0);
  EXPECT_EQ(mask, 3u);
  EXPECT_EQ(qel::path_cache_count(), 1u);
  EXPECT_EQ(qellib_path_auth_cache_get("/srv/other", &mask), 1);
}

TEST_F(PathCacheTest, ARecordNamesTheFileItWasJudgedOn) {
  const qel::FileId first{10, 20}, second{10, 21};
  uint64_t gen = qel::path_cache_generation();
  ASSERT_TRUE(qel::path_cache_add_bits("/srv/data", qel::kPathRead, gen, &first));
  // The same file: the classes accumulate.
  ASSERT_TRUE(qel::path_cache_add_bits("/srv/data", qel::kPathWrite, gen, &first));
  uint64_t mask = 0;
  qel::FileId id{};
  ASSERT_TRUE(qel::path_cache_lookup("/srv/data", qel::kPathRead, &mask, &id));
  EXPECT_EQ(mask, qel::kPathRead | qel::kPathWrite);
  EXPECT_EQ(id.dev, 10u);
  EXPECT_EQ(id.ino, 20u);
  // Another file under the name: only what was judged on it remains.
  ASSERT_TRUE(qel::path_cache_add_bits("/srv/data", qel::kPathStat, gen, &second));
  EXPECT_FALSE(qel::path_cache_lookup("/srv/data", qel::kPathRead | qel::kPathWrite, &mask, &id));
  EXPECT_EQ(mask, qel::kPathStat);
  EXPECT_EQ(id.ino, 21u);
}

TEST_F(PathCacheTest, AnAllowJudgedBeforeAClearIsNotAdded) {
  uint64_t before = qellib_path_auth_cache_generation();
  qellib_path_auth_cache_clear();  // a policy reload on another thread
  EXPECT_EQ(qellib_path_auth_cache_add_gen("/srv/data", QELLIB_ACCESS_READ, before), 1);
  EXPECT_EQ(qellib_path_auth_cache_is_allowed("/srv/data", QELLIB_ACCESS_READ), 0);
  uint64_t now = qellib_path_auth_cache_generation();
  EXPECT_EQ(qellib_path_auth_cache_add_gen("/srv/data", QELLIB_ACCESS_READ, now), 0);
  EXPECT_EQ(qellib_path_auth_cache_is_allowed("/srv/data", QELLIB_ACCESS_READ), 1);
}

TEST_F(PathCacheTest, EnvironmentSwitch) {
  struct Case {
    const char* value;
    int cached;
  } kCases[] = {
      {"no", 0},     // off
      {"false", 0},  // off
      {"No", 1},     // only the exact lower-case words switch it off
      {"0", 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value);
    qellib_path_auth_cache_term();
    {
      qeltest::ScopedEnv env("TAVIK_PATH_CACHE", c.value);
      qellib_path_auth_cache_init();
    }
    qellib_path_auth_cache_add("/srv/data", QELLIB_ACCESS_READ);
    EXPECT_EQ(qellib_path_auth_cache_is_allowed("/srv/data", QELLIB_ACCESS_READ), c.cached);
  }
  qellib_path_auth_cache_term();
  qellib_path_auth_cache_init();
}

TEST_F(PathCacheTest, BoundedAtOneThousandPaths) {
  for (int i = 0; i < 1100; ++i)
    qellib_path_auth_cache_add(("/srv/f" + std::to_string(i)).c_str(), QELLIB_ACCESS_READ);
  EXPECT_EQ(qel::path_cache_count(), 1000u);
  EXPECT_EQ(qellib_path_auth_cache_is_allowed("/srv/f0", QELLIB_ACCESS_READ), 0);
  EXPECT_EQ(qellib_path_auth_cache_is_allowed("/srv/f1099", QELLIB_ACCESS_READ), 1);
}

// Records are reused from a fixed pool: clears and evictions give them back,
// so adds keep working, and a path too long for a record is judged each time.
TEST_F(PathCacheTest, RecordsComeBackToThePool) {
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 1500; ++i)
      qellib_path_auth_cache_add(("/srv/r" + std::to_string(round) + "/" + std::to_string(i)).c_str(),
                                 QELLIB_ACCESS_READ);
    EXPECT_EQ(qel::path_cache_count(), 1000u);
    qellib_path_auth_cache_clear();
    EXPECT_EQ(qel::path_cache_count(), 0u);
  }
  qellib_path_auth_cache_add("/srv/last", QELLIB_ACCESS_READ);
  EXPECT_EQ(qellib_path_auth_cache_is_allowed("/srv/last", QELLIB_ACCESS_READ), 1);
  std::string long_path = "/srv/" + std::string(600, 'x');
  EXPECT_FALSE(qel::path_cache_add_bits(long_path.c_str(), qel::kPathRead, qel::path_cache_generation()));
  EXPECT_EQ(qellib_path_auth_cache_is_allowed(long_path.c_str(), QELLIB_ACCESS_READ), 0);
}

// The parent's cache stays as it was for its other threads; the child starts
// empty with a mutex it can take.
TEST_F(PathCacheTest, ForkKeepsTheParentsCacheAndEmptiesTheChilds) {
  qellib_path_auth_cache_add("/srv/data", QELLIB_ACCESS_READ);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int bad = 0;
    if (qellib_path_auth_cache_is_allowed("/srv/data", QELLIB_ACCESS_READ) != 0) bad |= 1;
    qellib_path_auth_cache_add("/srv/child", QELLIB_ACCESS_READ);
    if (qellib_path_auth_cache_is_allowed("/srv/child", QELLIB_ACCESS_READ) != 1) bad |= 2;
    _exit(bad);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(qellib_path_auth_cache_is_allowed("/srv/data", QELLIB_ACCESS_READ), 1);
  EXPECT_EQ(qellib_path_auth_cache_is_allowed("/srv/child", QELLIB_ACCESS_READ), 0);
}

// A thread that ends while holding the cache mutex may have left the lists
// half-changed: the next user recovers the mutex and finds the cache empty.
TEST_F(PathCacheTest, OwnerDiedRecoveryEmptiesTheCache) {
  qellib_path_auth_cache_add("/srv/data", QELLIB_ACCESS_READ);
  pthread_t t;
  ASSERT_EQ(pthread_create(
                &t, nullptr,
                [](void*) -> void* {
                  qel::path_cache_test_take_lock_and_keep();
                  return nullptr;  // ends holding it
                },
                nullptr),
            0);
  pthread_join(t, nullptr);
  uint64_t before = qellib_path_auth_cache_generation();
  EXPECT_EQ(qellib_path_auth_cache_is_allowed("/srv/data", QELLIB_ACCESS_READ), 0);
  EXPECT_NE(qellib_path_auth_cache_generation(), before);
  qellib_path_auth_cache_add("/srv/data", QELLIB_ACCESS_READ);
  EXPECT_EQ(qellib_path_auth_cache_is_allowed("/srv/data", QELLIB_ACCESS_READ), 1);
}

// A lookup without the mutex answers exactly what the lookup under the
// mutex answers, through adds that replace the file, adds that evict, and
// clears: the index it walks follows every change of the recency lists.
TEST_F(PathCacheTest, LookupWithoutTheMutexEqualsTheLockedLookup) {
  unsigned seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0x7fff;
  };
  auto name = [](unsigned i) { return "/srv/d/" + std::to_string(i % 1500) + (i % 7 == 0 ? "/deeper/name.txt" : ""); };
  int hits = 0;
  for (int step = 0; step < 60000; ++step) {
    unsigned r = next();
    std::string p = name(next());
    if (r % 1000 == 0) {
      qellib_path_auth_cache_clear();
    } else if (r % 3 == 0) {
      qel::FileId id{r % 5, r % 11};
      qel::path_cache_add_bits(p.c_str(), uint64_t{1} << (r % 5), qel::path_cache_generation(), &id);
    } else {
      uint64_t m1 = 99, m2 = 99;
      qel::FileId i1{7, 7}, i2{7, 7};
      bool a = qel::path_cache_lookup(p.c_str(), qel::kPathRead | qel::kPathWrite, &m1, &i1);
      bool b = qel::path_cache_lookup_locked(p.c_str(), qel::kPathRead | qel::kPathWrite, &m2, &i2);
      ASSERT_EQ(a, b) << p << " at step " << step;
      ASSERT_EQ(m1, m2) << p;
      ASSERT_EQ(i1.dev, i2.dev) << p;
      ASSERT_EQ(i1.ino, i2.ino) << p;
      hits += m1 != 99;
    }
  }
  EXPECT_GT(hits, 1000);  // the walk really met records
  EXPECT_LE(qel::path_cache_count(), 1000u);
}

// A record hit without the mutex is not the next one evicted: it gets
// another turn, as a locked hit moves it to the front.
TEST_F(PathCacheTest, ARecordHitWithoutTheMutexOutlivesAnEviction) {
  for (int i = 0; i < 1000; ++i)
    qellib_path_auth_cache_add(("/srv/e" + std::to_string(i)).c_str(), QELLIB_ACCESS_READ);
  ASSERT_EQ(qellib_path_auth_cache_is_allowed("/srv/e0", QELLIB_ACCESS_READ), 1);
  qellib_path_auth_cache_add("/srv/new", QELLIB_ACCESS_READ);
  EXPECT_EQ(qellib_path_auth_cache_is_allowed("/srv/e0", QELLIB_ACCESS_READ), 1);
  EXPECT_EQ(qellib_path_auth_cache_is_allowed("/srv/e1", QELLIB_ACCESS_READ), 0);
  EXPECT_EQ(qel::path_cache_count(), 1000u);
}

// Readers racing adds, evictions and clears never see a record torn between
// two paths: each path's records carry its own number as the file, so a hit
// that reports another number read a record while it was reused.
TEST_F(PathCacheTest, ConcurrentLookupsNeverSeeATornRecord) {
  struct Shared {
    std::atomic<bool> stop{false};
    std::atomic<long> torn{0};
    std::atomic<long> hits{0};
  } sh;
  auto reader = [](void* arg) -> void* {
    auto* s = static_cast<Shared*>(arg);
    unsigned seed = static_cast<unsigned>(reinterpret_cast<uintptr_t>(&seed));
    char path[64];
    while (!s->stop.load()) {
      seed = seed * 1103515245u + 12345u;
      unsigned i = (seed >> 8) % 3000;
      snprintf(path, sizeof path, "/srv/t/%u/f", i);
      uint64_t mask = 0;
      qel::FileId id{};
      if (qel::path_cache_lookup(path, ~uint64_t{0}, &mask, &id)) {
        s->hits.fetch_add(1);
        if (id.dev != i || id.ino != i + 1 || mask != (uint64_t{1} << (i % 3))) s->torn.fetch_add(1);
      }
    }
    return nullptr;
  };
  pthread_t readers[3];
  for (auto& t : readers) ASSERT_EQ(pthread_create(&t, nullptr, reader, &sh), 0);
  char path[64];
  for (int round = 0; round < 100; ++round) {
    for (unsigned i = 0; i < 3000; ++i) {
      unsigned k = (i * 7919u + static_cast<unsigned>(round)) % 3000;
      snprintf(path, sizeof path, "/srv/t/%u/f", k);
      qel::FileId id{k, k + 1};
      qel::path_cache_add_bits(path, uint64_t{1} << (k % 3), qel::path_cache_generation(), &id);
    }
    if (round % 8 == 7) qellib_path_auth_cache_clear();
  }
  sh.stop.store(true);
  for (auto& t : readers) pthread_join(t, nullptr);
  EXPECT_EQ(sh.torn.load(), 0);
  EXPECT_GT(sh.hits.load(), 0);
}

class NetworkCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { qellib_network_auth_cache_init(); }
  void TearDown() override { qellib_network_auth_cache_term(); }
};

TEST_F(NetworkCacheTest, AddGetAndReplace) {
  qellib_network_auth_cache_add("10.0.0.1", "10.0.0.2", 80, 1, 0);
  uint32_t v = 0, s = 7;
  ASSERT_EQ(qellib_network_auth_cache_get("10.0.0.1", "10.0.0.2", 80, &v, &s), 0);
  EXPECT_EQ(v, 1u);
  EXPECT_EQ(s, 0u);
  EXPECT_EQ(qellib_network_auth_cache_get("10.0.0.1", "10.0.0.2", 81, &v, &s), 1);
  qellib_network_auth_cache_add("10.0.0.1", "10.0.0.2", 80, 2, 5);
  ASSERT_EQ(qellib_network_auth_cache_get("10.0.0.1", "10.0.0.2", 80, &v, &s), 0);
  EXPECT_EQ(v, 2u);
  EXPECT_EQ(s, 5u);
  EXPECT_EQ(qel::network_cache_count(), 1u);
}

// Two clients whose keys agree in their first 127 characters: a cut key
// would hand one the other's verdict.
TEST_F(NetworkCacheTest, AKeyThatDoesNotFitIsNeverCached) {
  std::string a(126, 'a');
  std::string b = a + "b";
  a += "a";
  qellib_network_auth_cache_add(a.c_str(), "10.0.0.2", 80, 2, 0);
  uint32_t v = 0, s = 0;
  EXPECT_EQ(qellib_network_auth_cache_get(b.c_str(), "10.0.0.2", 80, &v, &s), 1);
  EXPECT_EQ(qellib_network_auth_cache_get(a.c_str(), "10.0.0.2", 80, &v, &s), 1);
  EXPECT_EQ(qel::network_cache_count(), 0u);
}

TEST_F(NetworkCacheTest, ALookupAnHourAfterTheLastFlushFlushes) {
  qellib_network_auth_cache_add("10.0.0.1", "10.0.0.2", 80, 1, 0);
  qel::network_cache_age_flush(3601);
  uint32_t v = 0, s = 0;
  EXPECT_EQ(qellib_network_auth_cache_get("10.0.0.1", "10.0.0.2", 80, &v, &s), 1);
  EXPECT_EQ(qel::network_cache_count(), 0u);
}

class DnsCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { qellib_dns_init(); }
  void TearDown() override { qellib_dns_term(); }
};

std::string find(const char* addr) {
  char* n = qellib_dns_find(addr);
  std::string out = n != nullptr ? n : "<none>";
  free(n);
  return out;
}

TEST_F(DnsCacheTest, AddressListKeepsOnlyIPv4AndLowerCasesNames) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  inet_pton(AF_INET, "192.0.2.7", &v4.sin_addr);
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "2001:db8::1", &v6.sin6_addr);
  addrinfo a6{};
  a6.ai_family = AF_INET6;
  a6.ai_addr = reinterpret_cast<sockaddr*>(&v6);
  a6.ai_addrlen = sizeof v6;
  addrinfo a4{};
  a4.ai_family = AF_INET;
  a4.ai_addr = reinterpret_cast<sockaddr*>(&v4);
  a4.ai_addrlen = sizeof v4;
  a4.ai_next = &a6;
  qellib_dns_add1("Example.ORG", &a4);
  EXPECT_EQ(find("192.0.2.7"), "example.org");
  EXPECT_EQ(qel::dns_cache_count(), 1u);
  // A later name for the same address does not replace the first.
  qellib_dns_add1("other.example", &a4);
  EXPECT_EQ(find("192.0.2.7"), "example.org");
}

// gethostbyname2 with AF_INET6 answers 16-byte addresses; their first four
// bytes are no IPv4 address of the name.
TEST_F(DnsCacheTest, HostEntryOfAnotherFamilyAddsNothing) {
  unsigned char six[16] = {0x20, 0x01, 0x0d, 0xb8};
  char* list6[] = {reinterpret_cast<char*>(six), nullptr};
  hostent h6{};
  h6.h_addrtype = AF_INET6;
  h6.h_length = 16;
  h6.h_addr_list = list6;
  qellib_dns_add2("six.example", &h6);
  EXPECT_EQ(find("32.1.13.184"), "<none>");
  unsigned char four[4] = {198, 51, 100, 9};
  char* list4[] = {reinterpret_cast<char*>(four), nullptr};
  hostent h4{};
  h4.h_addrtype = AF_INET;
  h4.h_length = 4;
  h4.h_addr_list = list4;
  qellib_dns_add2("four.example", &h4);
  EXPECT_EQ(find("198.51.100.9"), "four.example");
}

TEST_F(DnsCacheTest, Bounded) {
  for (int i = 0; i < 1200; ++i) {
    unsigned char a[4] = {10, static_cast<unsigned char>(i >> 8), static_cast<unsigned char>(i), 1};
    char* list[] = {reinterpret_cast<char*>(a), nullptr};
    hostent h{};
    h.h_addrtype = AF_INET;
    h.h_length = 4;
    h.h_addr_list = list;
    qellib_dns_add2("n.example", &h);
  }
  EXPECT_EQ(qel::dns_cache_count(), qel::kDnsCapacity);
  EXPECT_EQ(find("10.0.0.1"), "<none>");        // the oldest went first
  EXPECT_EQ(find("10.4.175.1"), "n.example");  // the newest (1199) stays
}

class LockdownTest : public ::testing::Test {
 protected:
  void SetUp() override { qellib_lockdown_init(); }
  void TearDown() override { qellib_lockdown_term(); }
};

TEST_F(LockdownTest, DigestsCompareExactly) {
  EXPECT_EQ(qellib_lockdown_auth_bw("/bin/app", "abc"), 0) << "an empty list allows everything";
  qellib_lockdown_add("/bin/app", strdup("abc"));
  qellib_lockdown_add("/bin/empty", strdup(""));
  struct Case {
    const char* name;
    const char* path;
    const char* digest;
    int want;
  } kCases[] = {
      {"equal", "/bin/app", "abc", 0},
      // The stored digest is only a prefix of the given one.
      {"longer given", "/bin/app", "abcdef", 1},
      {"shorter given", "/bin/app", "ab", 1},
      {"different", "/bin/app", "abd", 1},
      // An empty stored digest admits nothing, not even an empty one.
      {"empty stored, empty given", "/bin/empty", "", 1},
      {"empty stored, any given", "/bin/empty", "abc", 1},
      {"unknown path", "/bin/other", "abc", 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(qellib_lockdown_auth_bw(c.path, c.digest), c.want);
  }
}

TEST_F(LockdownTest, ASecondAddReplacesTheDigest) {
  qellib_lockdown_add("/bin/app", strdup("abc"));
  qellib_lockdown_add("/bin/app", strdup("def"));
  EXPECT_EQ(qellib_lockdown_size(), 1);
  EXPECT_EQ(qellib_lockdown_auth_bw("/bin/app", "def"), 0);
  EXPECT_EQ(qellib_lockdown_auth_bw("/bin/app", "abc"), 1);
}

TEST_F(LockdownTest, ASecondInitKeepsTheEntriesCounted) {
  qellib_lockdown_add("/usr/bin/a", strdup("aaaa"));
  qellib_lockdown_init();
  EXPECT_EQ(qellib_lockdown_size(), 1);
  // A path the list does not hold is still refused.
  EXPECT_EQ(qellib_lockdown_auth_bw("/usr/bin/other", "aaaa"), 1);
}

// The list keeps paths only between an init and a term, whenever its table
// is made; a term empties it, and an init after it starts empty.
TEST_F(LockdownTest, AddsCountOnlyWhileOpen) {
  qellib_lockdown_term();
  qellib_lockdown_add("/bin/before", strdup("aaaa"));  // closed: dropped
  EXPECT_EQ(qellib_lockdown_size(), 0);
  qellib_lockdown_init();
  EXPECT_EQ(qellib_lockdown_size(), 0);
  EXPECT_EQ(qellib_lockdown_auth_bw("/bin/before", "aaaa"), 0) << "an empty list allows everything";
  qellib_lockdown_add("/bin/app", strdup("abc"));  // the first add after init
  EXPECT_EQ(qellib_lockdown_size(), 1);
  EXPECT_EQ(qellib_lockdown_auth_bw("/bin/app", "abc"), 0);
  EXPECT_EQ(qellib_lockdown_auth_bw("/bin/before", "aaaa"), 1);
  qellib_lockdown_term();
  qellib_lockdown_add("/bin/after", strdup("bbbb"));  // closed again: dropped
  EXPECT_EQ(qellib_lockdown_size(), 0);
  qellib_lockdown_init();
  EXPECT_EQ(qellib_lockdown_size(), 0);
  EXPECT_EQ(qellib_lockdown_auth_bw("/bin/app", "abc"), 0) << "the term emptied the list";
}

TEST_F(LockdownTest, ConcurrentAddsAndChecks) {
  constexpr int kThreads = 4;
  pthread_t t[kThreads];
  for (auto& th : t)
    pthread_create(
        &th, nullptr,
        [](void*) -> void* {
          for (int i = 0; i < 2000; ++i) {
            std::string p = "/bin/p" + std::to_string(i % 50);
            qellib_lockdown_add(p.c_str(), strdup("d"));
            if (qellib_lockdown_auth_bw(p.c_str(), "d") != 0) return reinterpret_cast<void*>(1);
          }
          return nullptr;
        },
        nullptr);
  for (auto& th : t) {
    void* r = nullptr;
    pthread_join(th, &r);
    EXPECT_EQ(r, nullptr);
  }
  EXPECT_EQ(qellib_lockdown_size(), 50);
}

}  // namespace
