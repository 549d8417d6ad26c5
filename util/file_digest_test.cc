// File digests: awkward file sizes against in-memory digests and the
// coreutils tools, the failures that give null, and their log lines.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <random>
#include <string>

#include "qellib/core.h"
#include "qellib/digest.h"
#include "support/test_util.h"
#include "util/internal.h"

namespace {

struct FreeDeleter {
  void operator()(char* p) const { free(p); }
};
using Text = std::unique_ptr<char, FreeDeleter>;

std::string str(const Text& t) { return t ? std::string(t.get()) : std::string("<null>"); }

const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

std::string mem_sha256(const std::string& data) {
  qel_sha256_ctx ctx;
  SHA256_init(&ctx);
  SHA256_update(&ctx, bytes(data), data.size());
  uint8_t out[32];
  SHA256_final(&ctx, out);
  char buf[65];
  qel::hex_lower(out, sizeof out, buf);
  return buf;
}

std::string mem_md5(const std::string& data) {
  uint8_t out[16];
  qel_md5(bytes(data), data.size(), out);
  char buf[33];
  qel::hex_lower(out, sizeof out, buf);
  return buf;
}

// First word of a coreutils digest tool's output for the file.
std::string tool_digest(const char* tool, const std::string& path) {
  qeltest::RunResult r = qeltest::run_command({tool, "--", path});
  EXPECT_EQ(r.status, 0) << tool << ": " << r.err;
  return r.out.substr(0, r.out.find(' '));
}

TEST(FileDigest, AwkwardSizesMatchMemoryAndCoreutils) {
  qeltest::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  constexpr size_t kChunk = qel::kDigestChunk;
  static_assert(kChunk == 32768);
  const size_t kSizes[] = {
      0,               // empty file: the digest of the empty message
      1,               // one byte
      55,              // the largest tail that still takes the length in its block
      56,              // the smallest tail that needs an extra padding block
      63, 64, 65,      // around one block
      kChunk - 1,      // one byte short of a chunk
      kChunk,          // exactly one chunk: the next read returns nothing
      kChunk + 1,      // a second chunk of one byte
      64 * 1001,       // a multiple of 64 but not of the chunk
      3 * kChunk,      // a multiple of the chunk (and so of 64)
      3 * kChunk + 17, // several chunks and a ragged tail
  };
  std::mt19937 rng(2026);
  for (size_t size : kSizes) {
    SCOPED_TRACE(size);
    std::string data(size, '\0');
    for (auto& c : data) c = static_cast<char>(rng() & 0xFF);
    const std::string path = dir.write("f" + std::to_string(size), data);

    const std::string sha = mem_sha256(data);
    EXPECT_EQ(sha, tool_digest("sha256sum", path));
    EXPECT_EQ(str(Text(qellib_file_sha256(path.c_str()))), sha);
    EXPECT_EQ(str(Text(SHA256_filestr(path.c_str()))), sha);

    const std::string md5 = mem_md5(data);
    EXPECT_EQ(md5, tool_digest("md5sum", path));
    EXPECT_EQ(str(Text(qellib_file_md5(path.c_str()))), md5);
    EXPECT_EQ(str(Text(qel_md5_filestr(path.c_str()))), md5);
  }
}

// Runs code with the diagnostic log on and standard error sent to a file,
// and hands back what was written there.
class FileDigestLog : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("QELLIB_DEBUG", "1", 1);
    qellib_dbg_init();
  }
  void TearDown() override {
    setenv("QELLIB_DEBUG", "0", 1);
    qellib_dbg_init();
  }

  template <typename Fn>
  std::string capture(Fn fn) {
    char tmpl[] = "/tmp/qel-log.XXXXXX";
    int fd = mkstemp(tmpl);
    EXPECT_GE(fd, 0);
    unlink(tmpl);
    fflush(stderr);
    int saved = dup(STDERR_FILENO);
    dup2(fd, STDERR_FILENO);
    fn();
    dup2(saved, STDERR_FILENO);
    close(saved);
    std::string out;
    char buf[4096];
    ssize_t n;
    lseek(fd, 0, SEEK_SET);
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fd);
    return out;
  }

  qeltest::ScopedEnv keep_level_{"QELLIB_DEBUG", nullptr};
};

TEST_F(FileDigestLog, FailuresGiveNullAndTheirLogLines) {
  qeltest::TempDir dir;
  const std::string missing = dir.path() + "/missing";
  const std::string shm_missing = "/dev/shm/qel-digest-test-missing-" + std::to_string(getpid());
  const std::string memfd = "/memfd:qel-digest-test (deleted)";
  struct Case {
    const char* name;
    const char* path;
    const char* sha_log;  // expected in the SHA-256 log, null: no failure line at all
    const char* md5_log;  // expected in the MD5 log
  } kCases[] = {
      // no path: null before any file work, no failure line
      {"null", nullptr, nullptr, nullptr},
      // ordinary missing file: both log the open failure with ENOENT
      {"missing", missing.c_str(), "Failed to open file '", "Failed to open file '"},
      // memory-backed segment already gone: SHA-256 stays quiet, MD5 logs
      {"shm", shm_missing.c_str(), nullptr, "Failed to open file '/dev/shm/"},
      // an anonymous memory file's link text: SHA-256 stays quiet, MD5 logs
      {"memfd", memfd.c_str(), nullptr, "Failed to open file '/memfd:"},
      // a directory opens but cannot be read: no digest of "nothing"
      {"directory", dir.path().c_str(), "Failed to read file '", "Failed to read file '"},
      // a file used as a directory
      {"not a dir", "/etc/passwd/x", "Failed to open file '", "Failed to open file '"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    char* sha = reinterpret_cast<char*>(1);
    char* md5 = reinterpret_cast<char*>(1);
    std::string sha_log = capture([&] { sha = qellib_file_sha256(c.path); });
    std::string md5_log = capture([&] { md5 = qellib_file_md5(c.path); });
    EXPECT_EQ(sha, nullptr);
    EXPECT_EQ(md5, nullptr);
    free(sha == reinterpret_cast<char*>(1) ? nullptr : sha);
    free(md5 == reinterpret_cast<char*>(1) ? nullptr : md5);
    EXPECT_NE(sha_log.find("calculating binary digest"), std::string::npos) << sha_log;
    EXPECT_NE(md5_log.find("calculating md5 digest"), std::string::npos) << md5_log;
    if (c.sha_log != nullptr) {
      EXPECT_NE(sha_log.find(c.sha_log), std::string::npos) << sha_log;
    } else {
      EXPECT_EQ(sha_log.find("Failed"), std::string::npos) << sha_log;
    }
    if (c.md5_log != nullptr) {
      EXPECT_NE(md5_log.find(c.md5_log), std::string::npos) << md5_log;
    } else {
      EXPECT_EQ(md5_log.find("Failed"), std::string::npos) << md5_log;
    }
    // The exported one-shot forms refuse the same paths.
    uint8_t out[32];
    EXPECT_EQ(SHA256_file(c.path, out), 1);
    EXPECT_EQ(qel_md5_file(c.path, out), 1);
    EXPECT_EQ(SHA256_filestr(c.path), nullptr);
    EXPECT_EQ(qel_md5_filestr(c.path), nullptr);
  }
  // The open failure reports errno: ENOENT for the missing file.
  std::string log = capture([&] { free(qellib_file_md5(missing.c_str())); });
  EXPECT_NE(log.find("Failed to open file '" + missing + "', error = 2"), std::string::npos) << log;
}

TEST(FileDigest, UnreadableFileGivesNull) {
  // Root reads files whatever their mode, so the digest runs in a child that
  // gave root up.
  qeltest::TempDir dir;
  const std::string path = dir.write("secret", "content");
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(path.c_str(), 0), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
    if (access(path.c_str(), R_OK) == 0) _exit(4);  // still readable: nothing to test
    char* sha = qellib_file_sha256(path.c_str());
    char* md5 = qellib_file_md5(path.c_str());
    _exit(sha == nullptr && md5 == nullptr ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: a digest of an unreadable file, 3: setuid failed, "
                                       "4: the file stayed readable";
}

// Stand-ins for the native stdio pointers that count their calls.
int g_open_calls, g_read_calls, g_close_calls;
int (*g_real_open)(const char*, int, ...);
ssize_t (*g_real_read)(int, void*, size_t);
int (*g_real_close)(int);
int counting_open(const char* p, int flags, ...) {
  ++g_open_calls;
  return g_real_open(p, flags, 0);
}
ssize_t counting_read(int fd, void* b, size_t n) {
  ++g_read_calls;
  return g_real_read(fd, b, n);
}
int counting_close(int fd) {
  ++g_close_calls;
  return g_real_close(fd);
}

TEST(FileDigest, ReadsThroughTheNativeTable) {
  // The library's own open is an interposer that judges the open; the
  // digests must use the native pointers, and fill them when still null
  // (as here, before any constructor ran).
  auto saved_open = _C_open;
  auto saved_read = _C_read;
  auto saved_close = _C_close;
  _C_open = nullptr;
  _C_read = nullptr;
  _C_close = nullptr;
  qeltest::TempDir dir;
  const std::string path = dir.write("x", std::string(2 * qel::kDigestChunk + 1, 'x'));
  EXPECT_NE(Text(qellib_file_sha256(path.c_str())), nullptr);
  EXPECT_NE(_C_open, nullptr);
  EXPECT_NE(_C_read, nullptr);
  EXPECT_NE(_C_close, nullptr);

  g_real_open = _C_open;
  g_real_read = _C_read;
  g_real_close = _C_close;
  _C_open = counting_open;
  _C_read = counting_read;
  _C_close = counting_close;
  Text sha(qellib_file_sha256(path.c_str()));
  Text md5(qellib_file_md5(path.c_str()));
  _C_open = saved_open ? saved_open : g_real_open;
  _C_read = saved_read ? saved_read : g_real_read;
  _C_close = saved_close ? saved_close : g_real_close;
  EXPECT_NE(sha, nullptr);
  EXPECT_NE(md5, nullptr);
  EXPECT_EQ(g_open_calls, 2);
  EXPECT_EQ(g_close_calls, 2);
  // Per digest: two full chunks, the last byte, and the read that finds the end.
  EXPECT_EQ(g_read_calls, 8);
}

}  // namespace
