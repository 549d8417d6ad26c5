// A host program that exports functions under the names of the library's
// optional entry points (reverse-shell detection, the trace agent), and
// variables under the names of its pointers to the C library's functions,
// must never have them called: the library's references stay inside the
// library.
#include <gtest/gtest.h>

#include "e2e/exec_support.h"

namespace qeltest {
namespace {

TEST(HostNames, HostDefinitionsAreNeverCalled) {
  // Reverse-shell blocking on, so every decision that consults the detector
  // runs; enforcing, so a policy handed over by the host would count.
  ExecRuntime rt(R"({"name": "rs", "block_reverse_shell": true})");
  TempDir work;
  QelrunOptions o;
  o.policy_dir = rt.path();
  QelrunResult r = run_qelrun({QEL_BUILD_DIR "/bin/qeltest_host_names", work.path() + "/out.txt"}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "child exit 0\n") << r.err;
  EXPECT_FALSE(contains(r.err, "host ")) << r.err;
}

}  // namespace
}  // namespace qeltest
