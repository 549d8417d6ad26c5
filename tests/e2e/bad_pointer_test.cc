// Pointers the kernel refuses to read get EFAULT with the library loaded,
// as without it: names, argument and environment vectors and addresses,
// never a crash of the host.
#include <gtest/gtest.h>

#include <string>

#include "e2e/file_support.h"

namespace qeltest {
namespace {

TEST(BadPointers, EveryCallGetsEfaultAsWithoutTheLibrary) {
  // The sanitizer's runtime comes first in the preload list, and its own
  // interceptors read the names before the library sees them.
  if (!loaded_sanitizer_runtimes().empty())
    GTEST_SKIP() << "sanitizer build: the sanitizer's interceptors dereference the pointers first";
  FileWorkload w;
  const std::vector<std::string> cmd = {QEL_BUILD_DIR "/bin/qeltest_bad_pointers"};
  QelrunOptions native;
  native.library = false;
  QelrunResult a = run_qelrun(cmd, native);
  ASSERT_EQ(a.status, 0) << a.err;
  QelrunResult b = w.run(cmd);
  EXPECT_EQ(b.status, 0) << b.err.substr(0, 2000);
  EXPECT_EQ(b.out, a.out);
  // Every line but the last is a refusal with EFAULT.
  size_t lines = 0, efault = 0;
  for (size_t at = 0; (at = b.out.find('\n', at)) != std::string::npos; ++at) ++lines;
  for (size_t at = 0; (at = b.out.find("errno=14\n", at)) != std::string::npos; ++at) ++efault;
  EXPECT_GT(efault, 100u);
  EXPECT_EQ(efault + 1, lines) << b.out;
}

// The C library reads a stream's mode text itself before it opens anything,
// so a mode it cannot read ends the program with a signal natively; with the
// library the program ends the same way, and a bad name (above) still gets
// EFAULT.
TEST(BadPointers, ABadStreamModeEndsTheProgramAsWithoutTheLibrary) {
  if (!loaded_sanitizer_runtimes().empty())
    GTEST_SKIP() << "sanitizer build: the sanitizer's interceptors read the mode first";
  FileWorkload w;
  for (const char* what : {"first-page", "non-canonical", "unmapped", "no-access"}) {
    SCOPED_TRACE(what);
    const std::vector<std::string> cmd = {QEL_BUILD_DIR "/bin/qeltest_bad_pointers", "mode", what};
    QelrunOptions native;
    native.library = false;
    QelrunResult a = run_qelrun(cmd, native);
    EXPECT_GT(a.status, 128) << a.out << a.err;  // killed by a signal
    QelrunResult b = w.run(cmd);
    EXPECT_EQ(b.status, a.status) << b.out << b.err.substr(0, 2000);
    EXPECT_EQ(b.out, a.out);
  }
}

}  // namespace
}  // namespace qeltest
