// Probing the caller's memory: readable texts, bytes and vectors pass,
// whatever the kernel would refuse is reported, and nothing faults.
#include "core/user_memory.h"

#include <gtest/gtest.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// Two pages: the first readable, the second unmapped.
class UserMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* m = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(m, MAP_FAILED);
    base_ = static_cast<char*>(m);
    ASSERT_EQ(munmap(base_ + page_, page_), 0);
    memset(base_, 'a', page_);
  }
  void TearDown() override { munmap(base_, page_); }
  char* end() const { return base_ + page_; }
  size_t page_ = 0;
  char* base_ = nullptr;
};

TEST_F(UserMemory, TextsAreReadUpToTheirEndOnly) {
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
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(qel::unreadable_text(c.p));
    EXPECT_TRUE(qel::unreadable_bytes(c.p, 1));
  }
  errno = 77;
  EXPECT_TRUE(qel::unreadable_text(end()));
  EXPECT_EQ(errno, 77);
}

TEST_F(UserMemory, BytesAndVectors) {
  EXPECT_FALSE(qel::unreadable_bytes(end() - 8, 8));
  EXPECT_TRUE(qel::unreadable_bytes(end() - 8, 9));
  EXPECT_FALSE(qel::unreadable_bytes(end() + 8, 0));  // nothing to read
  char a[] = "a", b[] = "b";
  const char* good[] = {a, b, nullptr};
  const char* bad_entry[] = {a, end(), nullptr};
  EXPECT_FALSE(qel::unreadable_vector(good));
  EXPECT_FALSE(qel::unreadable_vector(nullptr));
  EXPECT_TRUE(qel::unreadable_vector(bad_entry));
  // A vector whose terminator would lie in the hole.
  auto** tail = reinterpret_cast<const char**>(end()) - 1;
  *tail = a;
  EXPECT_TRUE(qel::unreadable_vector(tail));
}

// The copies the raw-call road makes of a program's arguments.
TEST_F(UserMemory, CopiesStopAtTheTextAndNeverFault) {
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

}  // namespace
