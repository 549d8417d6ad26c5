// The path decision cache inside real processes: what it remembers is the
// file a name reached, so a name that later reaches another file, a relative
// name under another working directory, or a name relative to a directory
// descriptor is judged afresh.
#include <stdio.h>

#include <gtest/gtest.h>

#include <string>

#include "e2e/exec_support.h"
#include "e2e/file_support.h"

namespace qeltest {
namespace {

// Runs a Python program that prints one line per step.
std::string run_steps(const FileWorkload& w, const std::string& program) {
  QelrunResult r = w.run({kPython, "-c", program});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

const char* kHelpers = R"PY(
import os, subprocess, sys
def try_open(path, **kw):
    try:
        os.close(os.open(path, os.O_RDONLY, **kw))
        return "ok"
    except OSError as e:
        return "errno=%d" % e.errno
def try_write(path):
    try:
        os.close(os.open(path, os.O_WRONLY | os.O_TRUNC))
        return "ok"
    except OSError as e:
        return "errno=%d" % e.errno
def try_stat(path):
    try:
        return "size=%d" % os.stat(path).st_size
    except OSError as e:
        return "errno=%d" % e.errno
def step(name, result):
    print(name, result)
)PY";

// Creates D/sub/<file> holding "free"; returns its name.
std::string make_sub_file(const FileWorkload& w, const std::string& file) {
  EXPECT_EQ(run_command({"/bin/mkdir", w.path("sub")}).status, 0);
  EXPECT_EQ(run_command({"/bin/sh", "-c", "echo free > " + w.path("sub/" + file)}).status, 0);
  return w.path("sub/" + file);
}

// The Python line with which another process (a shell) moves D/sub away and
// puts a link to target in its place.
std::string swap_sub_in_another_process(const FileWorkload& w, const std::string& target) {
  return "subprocess.run(['/bin/sh', '-c', 'mv " + w.path("sub") + " " + w.path("sub2") + " && ln -s " + target +
         " " + w.path("sub") + "'], check=True)\n";
}

TEST(FileCache, ALinkRetargetedByAnotherProcessIsJudgedAgain) {
  FileWorkload w;
  std::string link = w.path("link");
  std::string program = std::string(kHelpers) +
                        "os.symlink('" + w.free_file() + "', '" + link + "')\n"
                        "step('first', try_open('" + link + "'))\n"
                        "step('second', try_open('" + link + "'))\n"
                        // Another process changes where the name leads.
                        "subprocess.run(['/bin/ln', '-sfn', '" + w.blocked() + "', '" + link + "'], check=True)\n"
                        "step('retargeted', try_open('" + link + "'))\n";
  EXPECT_EQ(run_steps(w, program), "first ok\nsecond ok\nretargeted errno=1\n");
}

TEST(FileCache, ARelativeNameUnderAnotherWorkingDirectoryIsJudgedAgain) {
  FileWorkload w;
  ASSERT_EQ(run_command({"/bin/mkdir", w.path("other")}).status, 0);
  ASSERT_EQ(run_command({"/bin/sh", "-c", "echo free > " + w.path("other/blocked.txt")}).status, 0);
  std::string program = std::string(kHelpers) +
                        "os.chdir('" + w.path("other") + "')\n"
                        "step('other', try_open('blocked.txt'))\n"
                        "step('other again', try_open('blocked.txt'))\n"
                        "os.chdir('" + w.dir() + "')\n"
                        "step('workload', try_open('blocked.txt'))\n";
  EXPECT_EQ(run_steps(w, program), "other ok\nother again ok\nworkload errno=1\n");
}

// openat with a relative name acts under the directory descriptor: that is
// the file judged, whatever the working directory holds under that name.
TEST(FileCache, RelativeNamesOfAtCallsAreJudgedUnderTheirDirectory) {
  FileWorkload w;
  ASSERT_EQ(run_command({"/bin/mkdir", w.path("other")}).status, 0);
  ASSERT_EQ(run_command({"/bin/sh", "-c", "echo free > " + w.path("other/blocked.txt")}).status, 0);
  std::string program = std::string(kHelpers) +
                        "os.chdir('" + w.dir() + "')\n"
                        "other = os.open('" + w.path("other") + "', os.O_RDONLY)\n"
                        "step('other dir', try_open('blocked.txt', dir_fd=other))\n"
                        "os.chdir('" + w.path("other") + "')\n"
                        "top = os.open('" + w.dir() + "', os.O_RDONLY)\n"
                        "step('workload dir', try_open('blocked.txt', dir_fd=top))\n"
                        "try:\n"
                        "    os.stat('blocked.txt', dir_fd=top); step('stat', 'ok')\n"
                        "except OSError as e:\n"
                        "    step('stat', 'errno=%d' % e.errno)\n";
  EXPECT_EQ(run_steps(w, program), "other dir ok\nworkload dir errno=1\nstat errno=1\n");
}

// A name the process itself turns into a link elsewhere (rename of a
// directory, then a link in its place) is judged again.
TEST(FileCache, ADirectoryReplacedByALinkInTheSameProcessIsJudgedAgain) {
  FileWorkload w;
  std::string name = make_sub_file(w, "blocked.txt");
  std::string program = std::string(kHelpers) +
                        "step('before', try_open('" + name + "'))\n"
                        "step('before again', try_open('" + name + "'))\n"
                        "os.rename('" + w.path("sub") + "', '" + w.path("sub2") + "')\n"
                        "os.symlink('" + w.dir() + "', '" + w.path("sub") + "')\n"
                        "step('after', try_open('" + name + "'))\n";
  EXPECT_EQ(run_steps(w, program), "before ok\nbefore again ok\nafter errno=1\n");
}

// The same swap made by another process, which this process's cache cannot
// hear of: a read or a stat the cache remembers is still checked against the
// file the call really reached.
TEST(FileCache, ADirectoryReplacedByALinkInAnotherProcessIsJudgedAgain) {
  FileWorkload w;
  std::string name = make_sub_file(w, "blocked.txt");
  std::string program = std::string(kHelpers) +
                        "step('before', try_open('" + name + "'))\n"
                        "step('before again', try_open('" + name + "'))\n"
                        "step('stat before', try_stat('" + name + "'))\n" +
                        swap_sub_in_another_process(w, w.dir()) +
                        "step('after', try_open('" + name + "'))\n"
                        "step('after again', try_open('" + name + "'))\n"
                        "step('stat after', try_stat('" + name + "'))\n";
  EXPECT_EQ(run_steps(w, program),
            "before ok\nbefore again ok\nstat before size=5\nafter errno=1\nafter again errno=1\n"
            "stat after errno=1\n");
}

// A write the cache remembers, after another process put a link to the
// read-only directory where a directory of the name was: refused, and the
// read-only file is untouched.
TEST(FileCache, AWriteThroughADirectorySwappedByAnotherProcessIsJudgedAgain) {
  FileWorkload w;
  std::string name = make_sub_file(w, "f");
  std::string program = std::string(kHelpers) +
                        "step('before', try_write('" + name + "'))\n"
                        "step('before again', try_write('" + name + "'))\n" +
                        swap_sub_in_another_process(w, w.ro_dir()) +
                        "step('after', try_write('" + name + "'))\n";
  EXPECT_EQ(run_steps(w, program), "before ok\nbefore again ok\nafter errno=1\n");
  EXPECT_EQ(file_state(w.path("ro/f")), "mode=644 links=1 size=3|ro\n");
}

// A remembered name that another process turns into a link to a file the
// policy allows still opens, for reading and for writing, and reaches the
// link's target: a link on the way sends the call back to be judged, never
// to a refusal of its own.
TEST(FileCache, ARememberedNameThatBecomesALinkToAnAllowedFileStillOpens) {
  FileWorkload w;
  std::string name = w.path("name.txt");
  std::string target = w.path("target.txt");
  ASSERT_EQ(run_command({"/bin/sh", "-c", "echo old > " + name + " && echo target > " + target}).status, 0);
  std::string program = std::string(kHelpers) +
                        "for i in range(2):\n"
                        "    step('read', try_open('" + name + "'))\n"
                        "    step('write', try_write('" + name + "'))\n"
                        "subprocess.run(['/bin/ln', '-sfn', '" + target + "', '" + name + "'], check=True)\n"
                        "step('read link', try_open('" + name + "'))\n"
                        "step('write link', try_write('" + name + "'))\n"
                        "step('target', try_stat('" + target + "'))\n";
  EXPECT_EQ(run_steps(w, program),
            "read ok\nwrite ok\nread ok\nwrite ok\nread link ok\nwrite link ok\ntarget size=0\n");
}

// A stream read the cache remembers, after another process swapped a
// directory of its name for a link to where a blocked file of that name
// is: refused. Before the swap the stream reads the file.
TEST(FileCache, ARememberedStreamReadOfASwappedNameIsJudgedAgain) {
  FileWorkload w;
  std::string name = make_sub_file(w, "blocked.txt");
  std::string program = std::string(kHelpers) +
                        "import ctypes\n"
                        "libc = ctypes.CDLL(None, use_errno=True)\n"
                        "libc.fopen.restype = ctypes.c_void_p\n"
                        "libc.fgets.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_void_p]\n"
                        "libc.fclose.argtypes = [ctypes.c_void_p]\n"
                        "def try_fopen(path, mode):\n"
                        "    f = libc.fopen(path.encode(), mode.encode())\n"
                        "    if not f:\n"
                        "        return 'errno=%d' % ctypes.get_errno()\n"
                        "    buf = ctypes.create_string_buffer(64)\n"
                        "    line = libc.fgets(buf, 64, f)\n"
                        "    libc.fclose(f)\n"
                        "    return 'read ' + buf.value.decode().strip()\n"
                        "for mode in ['r', 'rb', 'r']:\n"
                        "    step(mode, try_fopen('" + name + "', mode))\n" +
                        swap_sub_in_another_process(w, w.dir()) +
                        "for mode in ['r', 'rb']:\n"
                        "    step('swapped ' + mode, try_fopen('" + name + "', mode))\n";
  EXPECT_EQ(run_steps(w, program), "r read free\nrb read free\nr read free\nswapped r errno=1\nswapped rb errno=1\n");
}

// A read-write open is judged as a read too. Remembered, it is reported on
// every call for a monitored file; after another process put a link to the
// monitored file's directory where a directory of a remembered name was,
// the read of the file it now reaches is reported, not taken from what the
// cache remembers for the name.
TEST(FileCache, ARememberedReadWriteOpenIsJudgedAsAReadOfTheFileItReached) {
  FileWorkload w;
  std::string name = make_sub_file(w, "mon.txt");
  std::string program = std::string(kHelpers) +
                        "def try_rdwr(path):\n"
                        "    try:\n"
                        "        os.close(os.open(path, os.O_RDWR))\n"
                        "        return 'ok'\n"
                        "    except OSError as e:\n"
                        "        return 'errno=%d' % e.errno\n"
                        "for i in range(2):\n"
                        "    step('monitored', try_rdwr('" + w.monitored() + "'))\n"
                        "for i in range(2):\n"
                        "    step('name', try_rdwr('" + name + "'))\n" +
                        swap_sub_in_another_process(w, w.dir()) +
                        "step('swapped', try_rdwr('" + name + "'))\n";
  QelrunResult r = w.run({kPython, "-c", program});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "monitored ok\nmonitored ok\nname ok\nname ok\nswapped ok\n") << r.err;
  // Two reads of the monitored file by its own name, one through the link.
  EXPECT_EQ(events_with(r, {member("reason", 80), member("action", "open read"),
                            member("resource", "file:" + w.monitored())}).size(),
            3u)
      << testing::PrintToString(r.events);
  EXPECT_TRUE(events_with(r, {member("resource", "file:" + name)}).empty()) << testing::PrintToString(r.events);
}

// A warning is not an allow: a read or a write that was let through with a
// warning is judged, and reported, every time, never answered from the cache.
// Another thread of the program rewrites the name between the kernel's
// read of it and the library's: the allow remembered for the name the
// buffer ends up holding must not let an open of the blocked file through.
// Both names must have reached the kernel (opens and refusals), or the
// race was not run.
TEST(FileCache, ANameRewrittenByAnotherThreadDuringTheOpenIsNotTakenForTheRememberedOne) {
  FileWorkload w;
  const std::string allowed = w.path("allowed.txt");  // as long as "blocked.txt"
  ASSERT_EQ(run_command({"/bin/sh", "-c", "echo free > " + allowed}).status, 0);
  for (const char* mode : {"open", "fopen"}) {
    SCOPED_TRACE(mode);
    QelrunResult r = w.run({QEL_BUILD_DIR "/bin/qeltest_name_race", mode, allowed, w.blocked(), "4000"});
    ASSERT_EQ(r.status, 0) << r.err;
    long leaked = -1, opened = -1, refused = -1, other = -1;
    ASSERT_EQ(sscanf(r.out.c_str(), "leaked=%ld opened=%ld refused=%ld other=%ld", &leaked, &opened, &refused, &other),
              4)
        << r.out;
    EXPECT_EQ(leaked, 0) << r.out;
    EXPECT_GT(opened, 0) << r.out;
    EXPECT_GT(refused, 0) << r.out;
  }
}

TEST(FileCache, WarnedCallsAreJudgedEveryTime) {
  FileWorkload w;
  ExecRuntime rt(R"({"name": "warn-files", "enforce": false, "block_files": [")" + w.blocked() +
                 R"("], "readonly_files": [")" + w.ro_dir() + R"(/"]})");
  std::string program = std::string(kHelpers) +
                        "for i in range(3):\n"
                        "    step('read', try_open('" + w.blocked() + "'))\n"
                        "for i in range(3):\n"
                        "    step('write', try_write('" + w.path("ro/f") + "'))\n";
  QelrunOptions o;
  o.policy_dir = rt.path();
  QelrunResult r = run_qelrun({kPython, "-c", program}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "read ok\nread ok\nread ok\nwrite ok\nwrite ok\nwrite ok\n") << r.err;
  // One warning per call.
  EXPECT_EQ(events_with(r, {member("reason", 13), member("control", 29), member("allow", 3), member("resource", "file:" + w.blocked())}).size(), 3u)
      << testing::PrintToString(r.events);
  EXPECT_EQ(events_with(r, {member("reason", 13), member("control", 34), member("allow", 3), member("resource", "file:" + w.path("ro/f"))}).size(), 3u)
      << testing::PrintToString(r.events);
}

// Removing a name may let a later name of the same spelling reach another
// file, so every way of removing one empties the cache: a read leaves its
// record, and the removal of an unrelated name takes it away.
TEST(FileCache, EveryRemovalEmptiesTheCache) {
  FileWorkload w;
  struct Case {
    const char* call;     // the removal, called through the C library's name
    const char* target;   // what it removes, under the workload directory
    bool dir;             // the target is a directory
  } kCases[] = {
      {"unlink", "gone-unlink", false},
      {"unlinkat", "gone-unlinkat", false},
      {"remove", "gone-remove", false},
      {"rmdir", "gone-rmdir", true},
  };
  std::string program = std::string(kHelpers) +
                        "import ctypes\n"
                        "lib = ctypes.CDLL(None, use_errno=True)\n"
                        "def cached(path):\n"
                        "    return 'cached' if lib.qellib_path_auth_cache_get(path.encode(), None) == 0 else 'not cached'\n"
                        "def removed(call, path):\n"
                        "    p = path.encode()\n"
                        "    rc = lib.unlinkat(-100, p, 0) if call == 'unlinkat' else getattr(lib, call)(p)\n"
                        "    return 'rc=%d exists=%s' % (rc, os.path.lexists(path))\n";
  std::string want;
  for (const Case& c : kCases) {
    std::string target = w.path(c.target);
    ASSERT_EQ(run_command({c.dir ? "/bin/mkdir" : "/usr/bin/touch", target}).status, 0) << c.call;
    program += std::string("step('read', try_open('") + w.free_file() + "'))\n"
               "step('before', cached('" + w.free_file() + "'))\n"
               "step('" + c.call + "', removed('" + c.call + "', '" + target + "'))\n"
               "step('after', cached('" + w.free_file() + "'))\n";
    want += std::string("read ok\nbefore cached\n") + c.call + " rc=0 exists=False\nafter not cached\n";
  }
  EXPECT_EQ(run_steps(w, program), want);
}

}  // namespace
}  // namespace qeltest
