// Opens with no link on the way: through openat2 and through the component
// walk that stands in for it, each name must reach the file openat reaches,
// or fail as openat fails, except that a link anywhere gives ELOOP.
#include "core/no_link_open.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/test_util.h"

namespace {

using qeltest::TempDir;

// d/            directory         d/f  file "f"
// d/sub/g       file "g"          ldir -> d (link to a directory)
// lf -> d/f     link to a file    dangling -> d/new (target missing)
class NoLinkOpen : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    qel::no_link_open_force_walk(GetParam());
    root_ = dir_.path();
    dir_.write("d/f", "f");
    dir_.write("d/sub/g", "g");
    ASSERT_EQ(symlink((root_ + "/d").c_str(), (root_ + "/ldir").c_str()), 0);
    ASSERT_EQ(symlink((root_ + "/d/f").c_str(), (root_ + "/lf").c_str()), 0);
    ASSERT_EQ(symlink((root_ + "/d/new").c_str(), (root_ + "/dangling").c_str()), 0);
  }
  void TearDown() override { qel::no_link_open_force_walk(false); }

  std::string p(const char* rel) const { return root_ + "/" + rel; }

  // What the descriptor reads (at most 16 bytes), then closes it.
  static std::string content(int fd) {
    char buf[16];
    ssize_t n = read(fd, buf, sizeof buf);
    close(fd);
    return n < 0 ? "<unreadable>" : std::string(buf, static_cast<size_t>(n));
  }

  TempDir dir_;
  std::string root_;
};

TEST_P(NoLinkOpen, ReachesWhatOpenatReachesOrRefusesALink) {
  struct Case {
    const char* rel;
    int flags;
    int err;              // 0: opens
    const char* content;  // what it reads when it opens for reading
  } kCases[] = {
      {"d/f", O_RDONLY, 0, "f"},                      // no link anywhere
      {"d//sub/./g", O_RDONLY, 0, "g"},               // empty and "." components
      {"d/sub/../f", O_RDONLY, 0, "f"},               // ".." is not a link
      {"ldir/f", O_RDONLY, ELOOP, nullptr},           // a link in the directory part
      {"lf", O_RDONLY, ELOOP, nullptr},               // a link as the last component
      {"lf", O_RDONLY | O_NOFOLLOW, ELOOP, nullptr},  // the kernel's own refusal
      {"lf", O_PATH, ELOOP, nullptr},                 // O_PATH would open the link itself
      {"dangling", O_WRONLY | O_CREAT, ELOOP, nullptr},  // creating through a link
      {"missing/f", O_RDONLY, ENOENT, nullptr},       // a missing directory
      {"d/f/x", O_RDONLY, ENOTDIR, nullptr},          // a file used as a directory
      {"d/f/", O_RDONLY, ENOTDIR, nullptr},           // a trailing slash after a file
      {"d/sub/", O_WRONLY, EISDIR, nullptr},          // writing a directory
      {"d/sub/", O_RDONLY | O_DIRECTORY, 0, nullptr},  // a directory by its slash
      {"ldir/", O_RDONLY | O_DIRECTORY, ELOOP, nullptr},  // a link to one
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.rel);
    int fd = qel::open_no_links(AT_FDCWD, p(c.rel).c_str(), c.flags | O_CLOEXEC, 0644);
    if (c.err != 0) {
      EXPECT_EQ(fd, -c.err);
      continue;
    }
    ASSERT_GE(fd, 0) << "errno " << -fd;
    if (c.content != nullptr) {
      EXPECT_EQ(content(fd), c.content);
    } else {
      close(fd);
    }
  }
}

TEST_P(NoLinkOpen, CreatesAndKeepsTheCallersFlagsAndErrno) {
  errno = 1234;
  int fd = qel::open_no_links(AT_FDCWD, p("d/created").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  EXPECT_EQ(errno, 1234);
  ASSERT_GE(fd, 0) << "errno " << -fd;
  EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  ASSERT_EQ(write(fd, "x", 1), 1);
  close(fd);
  struct stat st;
  ASSERT_EQ(stat(p("d/created").c_str(), &st), 0);
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0600u & ~mask);
  EXPECT_EQ(st.st_size, 1);
  // O_EXCL on an existing name fails as openat does.
  EXPECT_EQ(qel::open_no_links(AT_FDCWD, p("d/created").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600), -EEXIST);
  // Bits openat ignores in the mode are dropped rather than refused.
  fd = qel::open_no_links(AT_FDCWD, p("d/odd-mode").c_str(), O_WRONLY | O_CREAT, 0100644);
  ASSERT_GE(fd, 0) << "errno " << -fd;
  close(fd);
}

TEST_P(NoLinkOpen, RelativeNamesStartAtTheDirectoryDescriptor) {
  int d = open(p("d").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(d, 0);
  EXPECT_EQ(content(qel::open_no_links(d, "sub/g", O_RDONLY, 0)), "g");
  EXPECT_EQ(content(qel::open_no_links(d, "../d/f", O_RDONLY, 0)), "f");
  EXPECT_EQ(qel::open_no_links(d, "../ldir/f", O_RDONLY, 0), -ELOOP);
  EXPECT_EQ(qel::open_no_links(d, "", O_RDONLY, 0), -ENOENT);
  close(d);
}

TEST_P(NoLinkOpen, ParentDirectoryAndLastComponent) {
  struct Case {
    std::string path;
    int err;               // 0: opens
    const char* last;      // the component handed back
    const char* readable;  // a file of the parent that reads "f", or null
  } kCases[] = {
      {p("d/f"), 0, "f", "f"},
      {p("d/sub/"), 0, "sub/", "f"},   // trailing slashes stay with the component
      {p("ldir/f"), ELOOP, "f", nullptr},  // the parent is reached through a link
      {p("lf"), 0, "lf", nullptr},     // the last component may be a link
      {"/", 0, ".", nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    const char* last = nullptr;
    int fd = qel::open_parent_no_links(AT_FDCWD, c.path.c_str(), &last);
    ASSERT_NE(last, nullptr);
    EXPECT_STREQ(last, c.last);
    if (c.err != 0) {
      EXPECT_EQ(fd, -c.err);
      continue;
    }
    ASSERT_GE(fd, 0) << "errno " << -fd;
    if (c.readable != nullptr) {
      EXPECT_EQ(content(openat(fd, "f", O_RDONLY | O_CLOEXEC)), c.readable);
    }
    close(fd);
  }
  // A name without a separator is relative to the descriptor's directory.
  int d = open(p("d").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(d, 0);
  const char* last = nullptr;
  int fd = qel::open_parent_no_links(d, "f", &last);
  ASSERT_GE(fd, 0);
  EXPECT_STREQ(last, "f");
  EXPECT_EQ(content(openat(fd, last, O_RDONLY | O_CLOEXEC)), "f");
  close(fd);
  close(d);
}

std::string road_name(const ::testing::TestParamInfo<bool>& road) { return road.param ? "Walk" : "Openat2"; }

INSTANTIATE_TEST_SUITE_P(Roads, NoLinkOpen, ::testing::Values(false, true), road_name);

}  // namespace
