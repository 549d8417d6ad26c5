// Which file a path names for the kernel: relative names against the
// directory descriptor, links in the directory part and in the last
// component as the call follows them, dangling links, and the texts that
// can stand for their own resolved form.
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/file_internal.h"
#include "support/test_util.h"

namespace {

using qel::Follow;

std::string real(const std::string& p) {
  char buf[PATH_MAX];
  return realpath(p.c_str(), buf) != nullptr ? buf : p;
}

class ResolveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    d_ = real(dir_.path());
    dir_.write("a/file", "x");
    dir_.write("b/file", "y");
    ASSERT_EQ(symlink((d_ + "/a").c_str(), (d_ + "/la").c_str()), 0);
    ASSERT_EQ(symlink("a/file", (d_ + "/lf").c_str()), 0);
    ASSERT_EQ(symlink((d_ + "/a/new").c_str(), (d_ + "/dangling").c_str()), 0);
    bfd_ = open((d_ + "/b").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(bfd_, 0);
  }
  void TearDown() override { close(bfd_); }
  std::string resolve(int dirfd, const std::string& p, Follow f, bool* ok = nullptr) {
    char out[PATH_MAX];
    bool r = qel::resolve_at(dirfd, p.c_str(), f, out, sizeof out);
    if (ok != nullptr) *ok = r;
    return out;
  }
  qeltest::TempDir dir_;
  std::string d_;
  int bfd_ = -1;
};

TEST_F(ResolveTest, NamesTheFileTheKernelActsOn) {
  struct Case {
    const char* name;
    bool use_bfd;
    std::string path;
    Follow follow;
    std::string want;
  } kCases[] = {
      // Relative names belong to the directory descriptor, not the working directory.
      {"relative to dirfd", true, "file", Follow::kYes, d_ + "/b/file"},
      // Absolute names ignore it.
      {"absolute with dirfd", true, d_ + "/a/file", Follow::kYes, d_ + "/a/file"},
      // A link in the directory part is always followed.
      {"link in directory", false, d_ + "/la/file", Follow::kNo, d_ + "/a/file"},
      // The last component's link is followed only when the call follows it.
      {"last link followed", false, d_ + "/lf", Follow::kYes, d_ + "/a/file"},
      {"last link not followed", false, d_ + "/lf", Follow::kNo, d_ + "/lf"},
      // A dangling link names what a creating open would create.
      {"dangling followed", false, d_ + "/dangling", Follow::kYes, d_ + "/a/new"},
      {"dangling not followed", false, d_ + "/dangling", Follow::kNo, d_ + "/dangling"},
      // A new name in an existing directory.
      {"new name", true, "new", Follow::kYes, d_ + "/b/new"},
      // Dot-dot is resolved on the real directories.
      {"dot dot", false, d_ + "/la/../b/file", Follow::kYes, d_ + "/b/file"},
      // A trailing slash makes the last component a directory, links followed.
      {"trailing slash", false, d_ + "/la/", Follow::kNo, d_ + "/a"},
      // procfs links lead to the real file.
      {"proc root", false, "/proc/self/root" + d_ + "/a/file", Follow::kYes, d_ + "/a/file"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolve(c.use_bfd ? bfd_ : AT_FDCWD, c.path, c.follow), c.want);
  }
}

TEST_F(ResolveTest, UnresolvableNamesAreJudgedAsAbsoluteText) {
  bool ok = true;
  EXPECT_EQ(resolve(AT_FDCWD, d_ + "/missing/dir/file", Follow::kYes, &ok), d_ + "/missing/dir/file");
  EXPECT_FALSE(ok);
  // A descriptor that is no directory leaves only the text as given.
  EXPECT_EQ(resolve(-1, "rel", Follow::kYes, &ok), "rel");
  EXPECT_FALSE(ok);
}

TEST(FdPath, NamesTheDescriptorsFile) {
  qeltest::TempDir dir;
  std::string p = real(dir.write("f", "x"));
  int fd = open(p.c_str(), O_RDONLY);
  char out[PATH_MAX];
  ASSERT_TRUE(qel::fd_path(fd, out, sizeof out));
  EXPECT_EQ(out, p);
  EXPECT_FALSE(qel::fd_on_procfs(fd));
  close(fd);
  EXPECT_FALSE(qel::fd_path(-1, out, sizeof out));
  int proc = open("/proc/self/status", O_RDONLY);
  EXPECT_TRUE(qel::fd_on_procfs(proc));
  close(proc);
}

TEST(PlainAbsolute, OnlyTextsThatCanBeTheirOwnResolvedForm) {
  struct Case {
    const char* path;
    bool want;
  } kCases[] = {
      {"/", true},
      {"/etc/passwd", true},
      {"/a/b.c/..d", true},   // dots inside names are names
      {"etc/passwd", false},  // relative
      {"", false},
      {"//etc", false},        // empty component
      {"/etc/", false},        // trailing slash
      {"/etc/./passwd", false},
      {"/etc/../passwd", false},
      {"/etc/..", false},
      {"/etc/.", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(qel::is_plain_absolute(c.path), c.want);
  }
}

// The test component by component, as it was first written.
bool plain_by_components(const char* path) {
  if (path == nullptr || path[0] != '/') return false;
  if (path[1] == '\0') return true;
  const char* p = path;
  while (*p == '/') {
    const char* start = p + 1;
    const char* end = start;
    while (*end != '\0' && *end != '/') ++end;
    size_t len = static_cast<size_t>(end - start);
    if (len == 0) return false;
    if (len == 1 && start[0] == '.') return false;
    if (len == 2 && start[0] == '.' && start[1] == '.') return false;
    p = end;
  }
  return true;
}

// Every text of up to nine characters from '/', '.' and 'a' gets the same
// answer as the component-by-component test.
TEST(PlainAbsolute, EqualsTheTestByComponentsOnEveryShortText) {
  std::vector<std::string> texts{""};
  for (size_t i = 0; i < texts.size(); ++i)
    if (texts[i].size() < 9)
      for (char c : {'/', '.', 'a'}) texts.push_back(texts[i] + c);
  for (const std::string& t : texts) ASSERT_EQ(qel::is_plain_absolute(t.c_str()), plain_by_components(t.c_str())) << t;
}

TEST(RuntimePath, TheDirectoryAndWhatLiesUnderIt) {
  struct Case {
    const char* path;
    bool want;
  } kCases[] = {
      {"/.orvane", true},
      {"/.orvane/", true},
      {"/.orvane/cont/cont.info", true},
      {"/.orvanex", false},  // another directory whose name begins the same
      {"/tmp/.orvane", false},
      {"/", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(qel::is_runtime_path(c.path), c.want);
  }
}

}  // namespace
