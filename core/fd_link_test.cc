// The one reader of descriptor links: names for every descriptor number,
// texts read whole or not at all.
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "core/internal.h"
#include "support/test_util.h"

namespace qeltest {
namespace {

TEST(FdLink, NamesEveryDescriptorNumber) {
  struct Case {
    int fd;
    const char* name;
  } kCases[] = {
      {0, "/proc/self/fd/0"},
      {42, "/proc/self/fd/42"},
      {INT_MAX, "/proc/self/fd/2147483647"},
      {-1, "/proc/self/fd/-1"},          // kept as the number reads
      {INT_MIN, "/proc/self/fd/-2147483648"},  // the widest name fits
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.fd);
    // INT_MIN gives the longest name: 14 bytes of prefix, 11 of number and the terminator, so
    // kFdLinkName must be at least 26.
    char buf[qel::kFdLinkName];
    qel::fd_link_name(c.fd, buf);
    EXPECT_STREQ(buf, c.name);
  }
}

TEST(FdLink, TextIsReadWholeOrNotAtAll) {
  TempDir dir;
  const std::string file = dir.write("f", "x");
  char real[PATH_MAX];
  ASSERT_NE(realpath(file.c_str(), real), nullptr);
  // The kernel reports a descriptor's resolved path, so the expected text must be resolved too, or
  // a link above the temporary directory would break the comparison.
  const std::string name(real);
  int fd = open(file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // For a 10-byte name, size 12 succeeds and 11 fails, although 11 would hold the text and its
  // terminator: callers need one spare byte.
  struct Case {
    const char* what;
    int fd;
    size_t size;
    bool ok;
  } kCases[] = {
      {"open descriptor", fd, PATH_MAX, true},
      {"exactly room for the text", fd, name.size() + 2, true},
      {"one byte short: a cut name is no name", fd, name.size() + 1, false},
      {"negative descriptor", -1, PATH_MAX, false},
      {"no room at all", fd, 1, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // The filler shows that a failed call itself empties the buffer, even when size is 1.
    std::string out(PATH_MAX, 'z');
    EXPECT_EQ(qel::fd_link_text(c.fd, out.data(), c.size), c.ok);
    EXPECT_STREQ(out.c_str(), c.ok ? name.c_str() : "");
  }
  // Closing first keeps the number non-negative but stale, a different failure from -1 above.
  close(fd);
  char out[PATH_MAX] = "z";
  EXPECT_FALSE(qel::fd_link_text(fd, out, sizeof out)) << "closed descriptor";
  EXPECT_STREQ(out, "");
}

}  // namespace
}  // namespace qeltest
