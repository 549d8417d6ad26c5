// Path resolution and loader detection.
#include "core/identity.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "qellib/core.h"
#include "support/test_util.h"

namespace {

using qeltest::ScopedEnv;
using qeltest::TempDir;

std::string real(const std::string& p) {
  char buf[PATH_MAX];
  return realpath(p.c_str(), buf) != nullptr ? buf : "<unresolved>";
}

// Resolves with qellib_realpath; "<null>" for a null result.
std::string resolve(const std::string& path, int mode) {
  char buf[PATH_MAX];
  char* r = qellib_realpath(path.c_str(), buf, mode);
  return r != nullptr ? r : "<null>";
}

class RealpathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = real(dir_.path());
    dir_.write("bin1/tool", "#!/bin/sh\n");
    dir_.write("bin2/other", "x");
    dir_.write("data/file", "x");
    ASSERT_EQ(symlink((root_ + "/data").c_str(), (root_ + "/link").c_str()), 0);
    ASSERT_EQ(getcwd(old_cwd_, sizeof old_cwd_) != nullptr, true);
    ASSERT_EQ(chdir((root_ + "/data").c_str()), 0);
  }
  void TearDown() override { ASSERT_EQ(chdir(old_cwd_), 0); }

  TempDir dir_;
  std::string root_;
  char old_cwd_[PATH_MAX];
};

TEST_F(RealpathTest, ResolvesByMode) {
  ScopedEnv path("PATH", (root_ + "/missing:" + root_ + "/bin2:" + root_ + "/bin1").c_str());
  struct Case {
    std::string path;
    int mode;
    std::string want;
  } cases[] = {
      // absolute paths resolve links in either mode
      {root_ + "/link/file", 0, root_ + "/data/file"},
      {root_ + "/link/file", 1, root_ + "/data/file"},
      // a bare name is searched in PATH in mode 0 and taken in the cwd in mode 1
      {"tool", 0, root_ + "/bin1/tool"},
      {"file", 1, root_ + "/data/file"},
      // a name found nowhere in PATH comes back unchanged
      {"nosuchtool", 0, "nosuchtool"},
      // ./ and ../ are relative to the working directory in mode 0 too
      {"./file", 0, root_ + "/data/file"},
      {"../bin2/other", 0, root_ + "/bin2/other"},
      // a file about to be created: the existing prefix resolved, the rest kept
      {root_ + "/link/new/deeper", 1, root_ + "/data/new/deeper"},
      {"new", 1, root_ + "/data/new"},
      // no prefix resolves at all: unchanged
      {"/nonexistent-root-qel/x", 1, "/nonexistent-root-qel/x"},
      // a relative path in an unknown mode
      {"file", 2, "<null>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " mode " + std::to_string(c.mode));
    EXPECT_EQ(resolve(c.path, c.mode), c.want);
  }
}

TEST_F(RealpathTest, PathThatWouldBeCutIsUnresolvable) {
  // Longer than any buffer can hold whole: never judged under a shorter name.
  std::string longpath = root_ + "/" + std::string(PATH_MAX, 'a');
  EXPECT_EQ(resolve(longpath, 1), "<null>");
  std::string longname(PATH_MAX - 10, 'b');
  EXPECT_EQ(resolve(longname, 1), "<null>");
  char buf[PATH_MAX];
  EXPECT_EQ(qellib_realpath(nullptr, buf, 1), nullptr);
  EXPECT_EQ(qellib_realpath("x", nullptr, 1), nullptr);
}

// A tree full of links (to directories, to files, relative, dangling,
// looping, to the parent, to a directory whose name is nearly too long,
// chains of links short and long),
// missing directories, files used as directories, and the directory and
// name texts that combine into the paths the shared roads are compared on:
// with "." and ".." parts, "//", a pattern text and a name too long to exist.
struct LinkTree {
  std::vector<std::string> dirs;
  std::vector<std::string> names;
};

LinkTree make_link_tree(const TempDir& dir, const std::string& r) {
  dir.write("data/sub/inner", "x");
  dir.write("plainfile", "x");
  // Resolved, this directory leaves too little room for a 300-byte name.
  std::string deep = "deep";
  for (int i = 0; i < 16; ++i) deep += "/" + std::string(250, static_cast<char>('a' + i));
  dir.write(deep + "/file", "x");
  struct Link {
    const char* name;
    std::string target;
  } links[] = {{"rel", "data"},
               {"filelink", r + "/data/file"},
               {"dangling", r + "/nowhere"},
               {"loop1", "loop2"},
               {"loop2", "loop1"},
               {"up", ".."},
               {"data/back", "../link"},
               {"data/sub/self", "."},
               {"deeplink", r + "/" + deep},
               {"absdata", r + "/data"},
               {"data/next", "sub"},
               {"data/sub/tofile", "../file"},
               {"data/flink", r + "/filelink"},
               {"chain1", r + "/chain2"},
               {"chain2", "data/next"}};
  for (const Link& l : links) EXPECT_EQ(symlink(l.target.c_str(), (r + "/" + l.name).c_str()), 0) << l.name;
  // Chains of links to data: a short one, one longer than a walk takes
  // link by link, and one past the links realpath follows at all.
  for (int i = 0; i < 45; ++i) {
    std::string target = i == 44 ? "data" : "c" + std::to_string(i + 1);
    EXPECT_EQ(symlink(target.c_str(), (r + "/c" + std::to_string(i)).c_str()), 0) << i;
  }
  LinkTree t;
  t.dirs = {r,           r + "/data",        r + "/link",         r + "/rel",
            r + "/data/sub", r + "/data/back", r + "/data/sub/self", r + "/filelink",
            r + "/plainfile", r + "/dangling", r + "/loop1",        r + "/missing",
            r + "/missing/deeper", r + "/link/missing", r + "/up",   r + "/up/up",
            r + "/data/./sub", r + "/data/../data", r + "//data",   r + "/deeplink",
            "",            "/nonexistent-root-qel", r + "/absdata", r + "/data/next",
            r + "/chain1", r + "/absdata/next", r + "/c42", r + "/c30",
            r + "/c0",     r + "/data/flink"};
  t.names = {"file",     "sub",   "inner", "missing", "link", "rel",      "filelink",
             "dangling", "loop1", "up",    "back",    "self", "a*b?[c]", ".",
             "..",       "",      std::string(300, 'n'), "next", "tofile", "flink", "chain1",
             "absdata", "c43", "c36", "c0"};
  return t;
}

// Resolving names with their directories' resolutions shared must give
// what resolving each name alone gives.
TEST_F(RealpathTest, SharedDirectoriesResolveAsEachNameAlone) {
  const std::string r = root_;
  LinkTree tree = make_link_tree(dir_, r);
  qel::DirResolutions memo;
  int compared = 0;
  // Twice: the second round meets every directory already resolved.
  for (int round = 0; round < 2; ++round) {
    for (const std::string& d : tree.dirs) {
      for (const std::string& n : tree.names) {
        std::string path = d + "/" + n;
        SCOPED_TRACE(path);
        char buf[PATH_MAX];
        char* got = qel::resolve_absolute_shared(path.c_str(), buf, &memo);
        EXPECT_EQ(got != nullptr ? std::string(got) : "<null>", resolve(path, 1));
        ++compared;
      }
    }
  }
  EXPECT_GT(memo.count, 10);  // the shared road was taken, not only the plain one
  memo.release();
  EXPECT_EQ(memo.count, 0);
  // More directories than the table holds: the rest resolve alone, alike.
  for (int i = 0; i < qel::DirResolutions::kEntries + 8; ++i) {
    std::string path = r + "/link/many" + std::to_string(i) + "/name";
    SCOPED_TRACE(path);
    char buf[PATH_MAX];
    char* got = qel::resolve_absolute_shared(path.c_str(), buf, &memo);
    EXPECT_EQ(got != nullptr ? std::string(got) : "<null>", resolve(path, 1));
  }
  EXPECT_EQ(memo.count, qel::DirResolutions::kEntries);
  // A name that would be cut is unresolvable on either road.
  std::string longpath = r + "/data/" + std::string(PATH_MAX, 'a');
  char buf[PATH_MAX];
  EXPECT_EQ(qel::resolve_absolute_shared(longpath.c_str(), buf, &memo), nullptr);
  memo.release();
}

// The road that leaves the buffer alone when a name is its own canonical
// form gives the same texts: the name's own text back (the buffer not
// written) only where that is the answer, the buffer or null otherwise.
TEST_F(RealpathTest, CanonicalFormsLeaveOwnTextsInPlace) {
  const std::string r = root_;
  LinkTree tree = make_link_tree(dir_, r);
  qel::DirResolutions memo;
  int own = 0, written = 0;
  for (int round = 0; round < 2; ++round) {
    for (const std::string& d : tree.dirs) {
      for (const std::string& n : tree.names) {
        std::string path = d + "/" + n;
        SCOPED_TRACE(path);
        char buf[PATH_MAX];
        memset(buf, 'x', sizeof buf);
        const char* got = qel::canonical_shared(path.c_str(), path.size(), buf, &memo);
        EXPECT_EQ(got != nullptr ? std::string(got) : "<null>", resolve(path, 1));
        if (got == path.c_str()) {
          ++own;
          EXPECT_EQ(buf[0], 'x');  // left alone
        } else if (got != nullptr) {
          ++written;
          EXPECT_EQ(got, buf);
        }
      }
    }
  }
  // Both roads were taken: names in directories that are their own canonical
  // form (missing ones too), and names behind links.
  EXPECT_GT(own, 50);
  EXPECT_GT(written, 50);
  memo.release();
}

// The white lists are canonicalised with plain realpath, which takes only
// names that exist: the shared road must give the same text or the same
// failure, also where the resolved directory leaves no room for the name.
TEST_F(RealpathTest, SharedDirectoriesGiveWhatRealpathGives) {
  const std::string r = root_;
  LinkTree tree = make_link_tree(dir_, r);
  auto plain = [](const std::string& path) {
    char* got = realpath(path.c_str(), nullptr);
    std::string out = got != nullptr ? got : "<null>";
    free(got);
    return out;
  };
  qel::DirResolutions memo;
  int found = 0;
  for (int round = 0; round < 2; ++round) {
    for (const std::string& d : tree.dirs) {
      for (const std::string& n : tree.names) {
        std::string path = d + "/" + n;
        SCOPED_TRACE(path);
        char* got = qel::realpath_shared(path.c_str(), &memo);
        std::string want = plain(path);
        EXPECT_EQ(got != nullptr ? std::string(got) : "<null>", want);
        found += want != "<null>";
        free(got);
      }
    }
  }
  EXPECT_GT(found, 20);  // the tree has names that exist, not only missing ones
  EXPECT_GT(memo.count, 10);
  memo.release();
  for (int i = 0; i < qel::DirResolutions::kEntries + 8; ++i) {
    std::string path = r + "/link/many" + std::to_string(i) + "/name";
    char* got = qel::realpath_shared(path.c_str(), &memo);
    EXPECT_EQ(got, nullptr) << path;
    free(got);
  }
  char* got = qel::realpath_shared((r + "/rel/file").c_str(), &memo);  // past a full table
  EXPECT_STREQ(got, (r + "/data/file").c_str());
  free(got);
  EXPECT_EQ(qel::realpath_shared((r + "/data/" + std::string(PATH_MAX, 'a')).c_str(), &memo), nullptr);
  memo.release();
}

TEST(PathByFd, OpenAndClosedDescriptors) {
  TempDir dir;
  std::string file = dir.write("f", "x");
  int fd = open(file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  char* p = qellib_get_path_by_fd(fd);
  EXPECT_EQ(std::string(p), real(file));
  free(p);
  close(fd);
  p = qellib_get_path_by_fd(fd);
  EXPECT_EQ(std::string(p), "/proc/self/fd/" + std::to_string(fd));
  free(p);
}

TEST(LoaderProgram, SkipsOptionsAndTheirValues) {
  using namespace std::string_literals;
  struct Case {
    std::string cmdline;  // NUL-separated, as /proc/self/cmdline holds it
    std::string want;
  } cases[] = {
      {"ld.so\0/usr/bin/app\0arg\0"s, "/usr/bin/app"},
      // value-taking options: their value is not the program
      {"ld.so\0--argv0\0/usr/bin/ok\0/tmp/other\0"s, "/tmp/other"},
      {"ld.so\0--library-path\0/opt/lib\0/usr/bin/app\0"s, "/usr/bin/app"},
      {"ld.so\0--preload\0/x.so\0--audit\0/a.so\0--inhibit-rpath\0b\0prog\0"s, "prog"},
      {"ld.so\0--glibc-hwcaps-prepend\0x\0--glibc-hwcaps-mask\0y\0prog\0"s, "prog"},
      // flag options take no value; empty elements are skipped
      {"ld.so\0--verify\0\0prog\0"s, "prog"},
      // nothing to run
      {"ld.so\0--list\0"s, ""},
      {"ld.so\0--argv0\0"s, ""},
      {""s, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(std::string(qel::loader_program(c.cmdline)), c.want);
  }
}

TEST(LoaderAndMulticall, ComparedInResolvedFormToo) {
  struct Case {
    const char* path;
    int loader;
    int multicall;
  } cases[] = {
      {"/lib64/ld-linux-x86-64.so.2", 1, 0},
      {"/usr/bin/true", 0, 0},
      {"/bin/busybox", 0, 1},
      {"/usr/bin/coreutils", 0, 1},
      {"/tmp/ld-fake.so", 0, 0},  // has "ld" and ".so" but is no loader
      {"/bin/busyboy", 0, 0},     // a name's length, one character off
      {"/bin/busybo", 0, 0},      // a name less its last character
      {"/bin/busybox2", 0, 0},    // a name and one more character
      {"/usr/bin/toybox", 0, 1},  // the last name of the list
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(qellib_is_path_ld(c.path), c.loader);
    EXPECT_EQ(qellib_is_multicall_binary(c.path), c.multicall);
  }
  // The loader's resolved file counts as the loader.
  EXPECT_EQ(qellib_is_path_ld(real("/lib64/ld-linux-x86-64.so.2").c_str()), 1);
  // /bin is a link to /usr/bin on this machine: /usr/bin/busybox is /bin/busybox.
  if (real("/bin/busybox") == "/usr/bin/busybox") {
    EXPECT_EQ(qellib_is_multicall_binary("/usr/bin/busybox"), 1);
  }
  EXPECT_EQ(qellib_is_multicall_binary(nullptr), 0);
}

TEST(CommandLine, OwnProcess) {
  char* cmd = qellib_read_cmd_procname();
  char* line = qellib_get_cmdline();
  ASSERT_NE(cmd, nullptr);
  ASSERT_NE(line, nullptr);
  // The command line starts with the invoked name.
  EXPECT_EQ(std::string(line).rfind(cmd, 0), 0u);
  free(cmd);
  free(line);
  char* exe = qellib_find_procname();
  EXPECT_EQ(std::string(exe), real("/proc/self/exe"));
  free(exe);
}

}  // namespace
