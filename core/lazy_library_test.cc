// Libraries opened on first use: every function or none, nothing left
// behind for the program's own lookups, errno or dlerror().
#include "core/lazy_library.h"

#include <dlfcn.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/context.h"
#include "support/test_util.h"

namespace {

using qel::open_lazy_library;

constexpr const char* kAbsent = "libqeltest-absent.so.0";

class LazyLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override { qel::g_ctx.debug_level = 1; }
  void TearDown() override { qel::g_ctx.debug_level = 0; }
};

TEST_F(LazyLibraryTest, AllFunctionsOrNone) {
  struct Case {
    const char* name;
    const char* soname;
    std::vector<const char*> names;
    bool ok;
    const char* log;  // a part of the log line
  } kCases[] = {
      {"all there", "libc.so.6", {"getpid", "getppid"}, true, "loaded libc.so.6 for the test feature"},
      // The first function is found, the second is not: neither is kept.
      {"one missing", "libc.so.6", {"getpid", "qeltest_no_such_function"}, false,
       "libc.so.6 has no function qeltest_no_such_function"},
      {"no such library", kAbsent, {"getpid"}, false, "cannot load libqeltest-absent.so.0"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<void*> slots(c.names.size(), reinterpret_cast<void*>(1));
    bool ok = false;
    int errno_after = 0;
    std::string err = qeltest::capture_stderr([&] {
      errno = 1234;
      ok = open_lazy_library(c.soname, "the test feature", c.names.data(), slots.data(), slots.size());
      errno_after = errno;
    });
    EXPECT_EQ(errno_after, 1234);
    EXPECT_EQ(ok, c.ok);
    EXPECT_NE(err.find(c.log), std::string::npos) << err;
    EXPECT_EQ(err.find("the test feature is off") != std::string::npos, !c.ok) << err;
    // A failure of ours is not the program's next dlerror().
    EXPECT_EQ(dlerror(), nullptr);
    for (size_t i = 0; i < slots.size(); ++i)
      EXPECT_EQ(slots[i], c.ok ? dlsym(RTLD_DEFAULT, c.names[i]) : nullptr) << c.names[i];
  }
}

TEST_F(LazyLibraryTest, OpenedLibraryDoesNotJoinTheProgramsLookups) {
  // A library this test program is not linked with: its names must stay
  // out of a lookup in the program's global scope after it is opened.
  const char* names[] = {"ZydisDecoderInit"};
  void* slot = nullptr;
  ASSERT_EQ(dlsym(RTLD_DEFAULT, names[0]), nullptr) << "the test program links the decoder itself";
  std::string err = qeltest::capture_stderr(
      [&] { ASSERT_TRUE(open_lazy_library(QEL_ZYDIS_SONAME, "the test feature", names, &slot, 1)); });
  EXPECT_NE(slot, nullptr);
  EXPECT_EQ(dlsym(RTLD_DEFAULT, names[0]), nullptr);
  (void)dlerror();
}

// A table of two functions of the C library, and one whose library is missing.
#define QEL_PRESENT_FUNCTIONS(X) X(getpid) X(getppid)
#define QEL_ABSENT_FUNCTIONS(X) X(getpid)
QEL_LAZY_LIBRARY(PresentSpec, "libc.so.6", "the test feature", QEL_PRESENT_FUNCTIONS);
QEL_LAZY_LIBRARY(AbsentSpec, kAbsent, "the absent feature", QEL_ABSENT_FUNCTIONS);
#undef QEL_PRESENT_FUNCTIONS
#undef QEL_ABSENT_FUNCTIONS

TEST_F(LazyLibraryTest, TableIsFilledInMemberOrderAndOnce) {
  const PresentSpec::Table* t = nullptr;
  std::string err = qeltest::capture_stderr([&] { t = qel::LazyLibrary<PresentSpec>::get(); });
  ASSERT_NE(t, nullptr) << err;
  EXPECT_EQ(t->getpid(), getpid());
  EXPECT_EQ(t->getppid(), getppid());
  EXPECT_EQ(qel::LazyLibrary<PresentSpec>::get(), t);

  // A missing library is looked for, and logged, the first time only.
  const AbsentSpec::Table* none = reinterpret_cast<const AbsentSpec::Table*>(1);
  err = qeltest::capture_stderr([&] {
    none = qel::LazyLibrary<AbsentSpec>::get();
    none = qel::LazyLibrary<AbsentSpec>::get();
  });
  EXPECT_EQ(none, nullptr);
  size_t first = err.find("the absent feature is off");
  ASSERT_NE(first, std::string::npos) << err;
  EXPECT_EQ(err.find("the absent feature is off", first + 1), std::string::npos) << err;
}

}  // namespace
