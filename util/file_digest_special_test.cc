// File digests of files that are not regular: a FIFO without a writer and
// endless devices give no digest, and return instead of blocking.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "qellib/core.h"
#include "qellib/digest.h"
#include "support/test_util.h"

namespace {

// A hang is a failure too: the alarm ends the test binary instead of the suite.
class NoHang {
 public:
  NoHang() { alarm(30); }
  ~NoHang() { alarm(0); }
};

TEST(FileDigestSpecial, NonRegularFilesGiveNoDigest) {
  qellib_loadfuncs();
  qeltest::TempDir dir;
  std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::string path;
  } kCases[] = {
      // Opening a FIFO for reading waits for a writer unless non-blocking.
      {"fifo without writer", fifo},
      // Reading never ends.
      {"endless device", "/dev/zero"},
      // Reads fail.
      {"directory", dir.path()},
  };
  NoHang guard;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    char* sha = qellib_file_sha256(c.path.c_str());
    EXPECT_EQ(sha, nullptr);
    free(sha);
    char* md5 = qellib_file_md5(c.path.c_str());
    EXPECT_EQ(md5, nullptr);
    free(md5);
  }
}

TEST(FileDigestSpecial, RegularFileStillHashes) {
  qellib_loadfuncs();
  qeltest::TempDir dir;
  std::string big(100000, 'x');
  std::string path = dir.write("f", big);
  char* sha = qellib_file_sha256(path.c_str());
  ASSERT_NE(sha, nullptr);
  // sha256 of 100000 'x' bytes as the command-line tool computes it.
  qeltest::RunResult r = qeltest::run_command({"/usr/bin/sha256sum", path});
  EXPECT_EQ(std::string(sha), r.out.substr(0, 64));
  free(sha);
}

}  // namespace
