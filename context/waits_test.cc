// Start-up resource waits under a temporary runtime directory: what is
// created when a resource did not come, what is left alone when it did, and
// the announcements cleared afterwards.
#include "context/waits.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "qellib/context.h"
#include "support/test_util.h"

namespace {

// Type and permission bits of path, or 0 when it does not exist.
mode_t mode_of(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & (S_IFMT | 07777);
}

constexpr mode_t kDir = S_IFDIR | 0755;
constexpr mode_t kFile = S_IFREG | 0644;

class WaitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // No umask: the modes seen are the modes the library asked for.
    old_umask_ = umask(0);
    root_ = dir_.path() + "/orvane";
    queues_ = dir_.write("nfnetlink_queue", "");
  }
  void TearDown() override {
    umask(old_umask_);
    qellib_set_contencrypt(nullptr);
  }
  // Short polls: the outcome, not the time, is what the tests look at.
  qel::WaitParams params() const { return {root_.c_str(), queues_.c_str(), 2, 1}; }

  qeltest::TempDir dir_;
  std::string root_;
  std::string queues_;
  mode_t old_umask_ = 0;
};

TEST_F(WaitsTest, AnnouncedResources) {
  struct Expect {
    const char* rel;  // below the runtime directory ("" for the directory itself)
    mode_t mode;      // 0: must not exist
  };
  struct Case {
    const char* what;
    const char* secrets;   // TAVIK_SECRETS (null: unset)
    const char* enc;       // TAVIK_CONT_LVL_ENCRYPT
    const char* manage;    // TAVIK_MANAGE
    const char* iptables;  // TAVIK_IPTABLES
    const char* queues;    // content of the netfilter queue list
    std::vector<Expect> expect;
  } kCases[] = {
      // Nothing announced: nothing waited for, nothing created.
      {"none", nullptr, nullptr, nullptr, nullptr, "", {{"", 0}}},
      // Empty announcements count as none.
      {"empty", "", nullptr, "", "", "", {{"", 0}}},
      // Secrets never came: the ready flag is left as an empty file.
      {"secrets", "1", nullptr, nullptr, nullptr, "",
       {{"", kDir}, {"/secrets", kDir}, {"/secrets/.secrets_ready_flag", kFile}, {"/image", 0}}},
      // Container-level encryption: no secrets wait, no placeholder.
      {"secrets encrypted", "1", "1", nullptr, nullptr, "", {{"", 0}}},
      // Image file information never came: an empty files.dat.
      {"manage", nullptr, nullptr, "1", nullptr, "",
       {{"", kDir}, {"/image", kDir}, {"/image/files.dat", kFile}, {"/secrets", 0}}},
      // Network queue never came: the directory.
      {"iptables", nullptr, nullptr, nullptr, "1", "", {{"", kDir}, {"/iptables", kDir}}},
      // Queue 49 listed: the wait ends, and the directory is still made for later processes.
      {"iptables queue", nullptr, nullptr, nullptr, "1", "    3 1 0 2 65531 0 0 0 1\n   49 7 0 2 65531 0 0 0 1\n",
       {{"", kDir}, {"/iptables", kDir}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    qeltest::ScopedEnv secrets("TAVIK_SECRETS", c.secrets);
    qeltest::ScopedEnv enc("TAVIK_CONT_LVL_ENCRYPT", c.enc);
    qeltest::ScopedEnv manage("TAVIK_MANAGE", c.manage);
    qeltest::ScopedEnv iptables("TAVIK_IPTABLES", c.iptables);
    std::string root = dir_.path() + "/" + std::to_string(&c - kCases);
    std::string queues = dir_.write("queues" + std::to_string(&c - kCases), c.queues);
    errno = EILSEQ;
    qel::wait_for_resources_in({root.c_str(), queues.c_str(), 2, 1});
    EXPECT_EQ(errno, EILSEQ);
    for (const auto& e : c.expect) {
      SCOPED_TRACE(e.rel);
      EXPECT_EQ(mode_of(root + e.rel), e.mode);
    }
    // Announcements of waits that ran are cleared; TAVIK_SECRETS stays.
    auto value = [](const char* name) {
      const char* v = getenv(name);
      return std::string(v != nullptr ? v : "<unset>");
    };
    EXPECT_EQ(value("TAVIK_MANAGE"), c.manage != nullptr ? "" : "<unset>");
    EXPECT_EQ(value("TAVIK_IPTABLES"), c.iptables != nullptr ? "" : "<unset>");
    EXPECT_EQ(value("TAVIK_SECRETS"), c.secrets != nullptr ? c.secrets : "<unset>");
  }
}

TEST_F(WaitsTest, ReadyResourcesAreLeftAlone) {
  // What the agent delivered, with contents and modes of its own.
  dir_.write("orvane/secrets/.secrets_ready_flag", "agent");
  dir_.write("orvane/image/files.dat", "agent data");
  ASSERT_EQ(chmod(root_.c_str(), 0700), 0);
  qeltest::ScopedEnv secrets("TAVIK_SECRETS", "1");
  qeltest::ScopedEnv enc("TAVIK_CONT_LVL_ENCRYPT", nullptr);
  qeltest::ScopedEnv manage("TAVIK_MANAGE", "1");
  qeltest::ScopedEnv iptables("TAVIK_IPTABLES", nullptr);
  qel::wait_for_resources_in(params());
  EXPECT_EQ(qeltest::read_file(root_ + "/secrets/.secrets_ready_flag"), "agent");
  EXPECT_EQ(qeltest::read_file(root_ + "/image/files.dat"), "agent data");
  EXPECT_EQ(mode_of(root_), S_IFDIR | 0700);
  EXPECT_STREQ(getenv("TAVIK_MANAGE"), "");
}

TEST_F(WaitsTest, PlaceholdersNeverReplaceWhatExists) {
  // A file that appears between the last poll and the placeholder must survive.
  dir_.write("orvane/image/files.dat", "late agent data");
  dir_.write("orvane/secrets/.secrets_ready_flag", "late flag");
  ASSERT_EQ(chmod((root_ + "/image").c_str(), 0750), 0);
  struct Case {
    const char* what;
    int (*create)(const char*);
    const char* rel;
    const char* content;
  } kCases[] = {
      {"image", qel::create_image_placeholder, "/image/files.dat", "late agent data"},
      {"secrets", qel::create_secrets_placeholder, "/secrets/.secrets_ready_flag", "late flag"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.create(root_.c_str()), 0);
    EXPECT_EQ(qeltest::read_file(root_ + c.rel), c.content);
  }
  EXPECT_EQ(mode_of(root_ + "/image"), S_IFDIR | 0750);
  EXPECT_EQ(qel::create_iptables_placeholder(root_.c_str()), 0);
  EXPECT_EQ(mode_of(root_ + "/iptables"), kDir);

  std::string too_long(5000, 'a');
  errno = 0;
  EXPECT_EQ(qel::create_iptables_placeholder(too_long.c_str()), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST_F(WaitsTest, NetfilterQueueList) {
  std::string long_line(300, ' ');
  long_line.replace(254, 2, "49");  // "49" past the buffer: not a line start
  struct Case {
    const char* what;
    std::string content;
    int want;
  } kCases[] = {
      {"listed", "    1 1 0 2 65531 0 0 0 1\n   49 1 0 2 65531 0 0 0 1\n", 0},
      {"first line", "49 1 0 2 65531 0 0 0 1", 0},
      {"other queues", "    1 1 0 2\n  490 1 0 2\n    4 9 0 2\n", 1},
      {"empty", "", 1},
      {"number inside a long line", "    1 " + long_line + "\n", 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    std::string path = dir_.write(std::string("q-") + c.what, c.content);
    EXPECT_EQ(qel::nfqueue_present(path.c_str()), c.want);
  }
  EXPECT_EQ(qel::nfqueue_present((dir_.path() + "/absent").c_str()), 1);
}

}  // namespace
