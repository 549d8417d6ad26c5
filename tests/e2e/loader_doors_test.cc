// Roads to a program or a function past the library's decisions through the
// dynamic loader: the loader run under another name, C-library functions
// looked up by name, and modules loaded to bind their own way.
#include <stdlib.h>

#include <gtest/gtest.h>

#include "e2e/exec_support.h"

namespace qeltest {
namespace {

std::string resolved(const std::string& path) {
  char buf[4096];
  return realpath(path.c_str(), buf) != nullptr ? std::string(buf) : path;
}

// A blocked program run as the loader's argument is refused at its start,
// whatever the loader file is called: a link, a renamed copy, a copy in a
// directory of its own.
TEST(LoaderDoors, LoaderUnderAnyNameRunsOnlyWhatThePolicyAllows) {
  const std::string nc = resolved("/usr/bin/nc");
  ExecRuntime rt(R"({"name": "block-nc", "block_executables": ["/usr/bin/nc"]})");
  TempDir work;
  const std::string copy = work.path() + "/runner";
  const std::string link = work.path() + "/go";
  ASSERT_EQ(run_command({"/bin/cp", "/lib64/ld-linux-x86-64.so.2", copy}).status, 0);
  ASSERT_EQ(symlink("/lib64/ld-linux-x86-64.so.2", link.c_str()), 0);
  for (const std::string& loader : {std::string("/lib64/ld-linux-x86-64.so.2"), link, copy}) {
    SCOPED_TRACE(loader);
    QelrunOptions o;
    o.policy_dir = rt.path();
    QelrunResult r = run_qelrun({loader, "/usr/bin/nc", "-h"}, o);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(contains(r.err, "Permission denied")) << r.err;
    EXPECT_FALSE(contains(r.out + r.err, "usage")) << r.err;
    std::vector<std::string> a = alerts(r.events);
    ASSERT_EQ(a.size(), 1u) << testing::PrintToString(r.events);
    EXPECT_TRUE(contains(a[0], member("resource", "file:" + nc))) << a[0];
    EXPECT_TRUE(contains(a[0], member("allow", 2))) << a[0];
    // What the policy allows runs through the same loader.
    r = run_qelrun({loader, "/bin/echo", "fine"}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "fine\n");
    EXPECT_TRUE(alerts(r.events).empty()) << testing::PrintToString(r.events);
  }
}

}  // namespace
}  // namespace qeltest
