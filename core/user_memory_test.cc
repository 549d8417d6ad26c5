// Probing the caller's memory: readable texts, bytes and vectors pass,
// whatever the kernel would refuse is reported, and nothing faults, both
// when pages are asked about one by one and when the bytes are copied.
#include "core/user_memory.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Three pages: the first readable, the second unmapped, the third mapped
// with no access. The parameter selects the copying road.
class UserMemory : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    qel::user_memory_force_copy(GetParam());
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* m = mmap(nullptr, 3 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(m, MAP_FAILED);
    base_ = static_cast<char*>(m);
    ASSERT_EQ(munmap(base_ + page_, page_), 0);
    ASSERT_EQ(mprotect(base_ + 2 * page_, page_, PROT_NONE), 0);
    memset(base_, 'a', page_);
  }
  void TearDown() override {
    munmap(base_, page_);
    munmap(base_ + 2 * page_, page_);
    qel::user_memory_force_copy(false);
  }
  char* end() const { return base_ + page_; }
  char* no_access() const { return base_ + 2 * page_; }
  size_t page_ = 0;
  char* base_ = nullptr;
};

TEST_P(UserMemory, TextsAreReadUpToTheirEndOnly) {
  end()[-1] = '\0';  // a text that ends on the last byte before the hole
  char* near_end = end() - 10;
  EXPECT_FALSE(qel::unreadable_text(near_end));
  EXPECT_FALSE(qel::unreadable_text(base_));  // one page long, ending there
  EXPECT_FALSE(qel::unreadable_text(nullptr));
  end()[-1] = 'a';  // now it runs into the hole
  EXPECT_TRUE(qel::unreadable_text(near_end));
  struct Case {
    const char* what;
    const char* p;
  } kCases[] = {
      {"first page", reinterpret_cast<const char*>(16)},
      {"non-canonical", reinterpret_cast<const char*>(0xdead000000000000ull)},
      {"unmapped", end() + 16},
      {"no access", no_access() + 3},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(qel::unreadable_text(c.p));
    EXPECT_TRUE(qel::unreadable_bytes(c.p, 1));
  }
  errno = 77;
  EXPECT_TRUE(qel::unreadable_text(end()));
  EXPECT_FALSE(qel::unreadable_text("/etc/passwd"));
  EXPECT_EQ(errno, 77);
}

TEST_P(UserMemory, BytesAndVectors) {
  EXPECT_FALSE(qel::unreadable_bytes(end() - 8, 8));
  EXPECT_TRUE(qel::unreadable_bytes(end() - 8, 9));
  EXPECT_FALSE(qel::unreadable_bytes(end() + 8, 0));  // nothing to read
  char a[] = "a", b[] = "b";
  const char* good[] = {a, b, nullptr};
  const char* bad_entry[] = {a, end(), nullptr};
  const char* no_access_entry[] = {a, b, no_access(), nullptr};
  EXPECT_FALSE(qel::unreadable_vector(good));
  EXPECT_FALSE(qel::unreadable_vector(nullptr));
  EXPECT_TRUE(qel::unreadable_vector(bad_entry));
  EXPECT_TRUE(qel::unreadable_vector(no_access_entry));
  // A vector whose terminator would lie in the hole.
  auto** tail = reinterpret_cast<const char**>(end()) - 1;
  *tail = a;
  EXPECT_TRUE(qel::unreadable_vector(tail));
}

// A vector of many texts on a few shared pages, the last one running into
// the hole: the pages proven for the first texts must not make the last
// one pass.
TEST_P(UserMemory, ManyTextsSharingPages) {
  std::vector<const char*> v;
  for (size_t at = 0; at + 32 < page_; at += 32) {
    base_[at + 31] = '\0';
    v.push_back(base_ + at + 1);
  }
  v.push_back(nullptr);
  EXPECT_FALSE(qel::unreadable_vector(v.data()));
  v.back() = end() - 4;  // "aaaa" with no end before the hole
  v.push_back(nullptr);
  EXPECT_TRUE(qel::unreadable_vector(v.data()));
}

// The copies the raw-call road makes of a program's arguments.
TEST_P(UserMemory, CopiesStopAtTheTextAndNeverFault) {
  memcpy(end() - 6, "hello", 6);  // ends on the last byte before the hole
  char out[64];
  struct Case {
    const char* what;
    const char* src;
    size_t size;
    bool ok;
  } kCases[] = {
      {"ends before the hole", end() - 6, sizeof out, true},
      {"does not fit", end() - 6, 5, false},
      {"unmapped", end() + 16, sizeof out, false},
      {"first page", reinterpret_cast<const char*>(16), sizeof out, false},
      {"null", nullptr, sizeof out, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(qel::copy_user_text(out, c.size, c.src), c.ok);
  }
  ASSERT_TRUE(qel::copy_user_text(out, sizeof out, end() - 6));
  EXPECT_STREQ(out, "hello");
  EXPECT_TRUE(qel::copy_user_bytes(out, end() - 8, 8));
  EXPECT_FALSE(qel::copy_user_bytes(out, end() - 8, 9));
  end()[-1] = 'a';  // now the text runs into the hole
  EXPECT_FALSE(qel::copy_user_text(out, sizeof out, end() - 6));
}

std::string road_name(const ::testing::TestParamInfo<bool>& info) { return info.param ? "Copy" : "Pages"; }

INSTANTIATE_TEST_SUITE_P(Roads, UserMemory, ::testing::Values(false, true), road_name);

}  // namespace
