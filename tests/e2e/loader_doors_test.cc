// Roads to a program or a function past the library's decisions through the
// dynamic loader: the loader run under another name, C-library functions
// looked up by name, and modules loaded to bind their own way.
#include <stdlib.h>
#include <string.h>

#include <gtest/gtest.h>

#include "e2e/exec_support.h"
#include "e2e/file_support.h"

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

constexpr const char* kDoors = QEL_BUILD_DIR "/bin/qeltest_dl_doors";
constexpr const char* kModule = QEL_BUILD_DIR "/lib/qeltest_dl_module.so";

// Each way of reaching the C library's open, or a module's import of it, by
// the dynamic linker: the blocked file is refused with its event, an
// unprotected file reads as it would without the library.
TEST(LoaderDoors, LookupsByNameAndModulesGetTheJudgedFunctions) {
  FileWorkload w;
  struct Case {
    const char* how;
    bool module;
  } kCases[] = {
      {"libc", false},         // the C library's handle
      {"vsym", false},         // the same, by version
      {"next", false},         // the next definition after the program
      {"default", false},      // the global scope
      {"libc_dlsym", false},   // the C library's own dlsym, asked for open
      {"libc_fopen", false},   // another interposed name, a stream
      {"module_next", true},   // the next definition after a module
      {"deep", true},          // a module that binds to its own scope first
  };
  // A sanitizer runtime, first in the preload list, refuses a deep-bound
  // module itself before the library's dlopen sees the call.
  const bool sanitized = !loaded_sanitizer_runtimes().empty();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.how);
    if (sanitized && strcmp(c.how, "deep") == 0) continue;
    std::vector<std::string> cmd = {kDoors, c.how, w.blocked()};
    if (c.module) cmd.push_back(kModule);
    QelrunResult r = w.run(cmd);
    EXPECT_EQ(r.out, "errno=1\n") << r.err;
    EXPECT_FALSE(contains(r.out + r.err, "secret"));
    EXPECT_EQ(events_with(r, {member("reason", 13), member("control", 29),
                              member("resource", "file:" + w.blocked())})
                  .size(),
              1u)
        << testing::PrintToString(r.events);
    cmd[2] = w.free_file();
    r = w.run(cmd);
    EXPECT_EQ(r.out, "read free\n") << r.err;
    EXPECT_TRUE(r.events.empty()) << r.events[0];
  }
}

// A lookup that finds nothing still fails as the dynamic linker says, and
// the checks made on the way leave no error behind a lookup that succeeds.
TEST(LoaderDoors, LookupErrorsAreTheLinkersOwn) {
  FileWorkload w;
  QelrunResult r = w.run({kDoors, "errors", w.free_file()});
  EXPECT_EQ(r.out, "missing=0 error=1 after=0\n") << r.err;
  QelrunOptions native;
  native.library = false;
  EXPECT_EQ(run_qelrun({kDoors, "errors", w.free_file()}, native).out, r.out);
}

}  // namespace
}  // namespace qeltest
