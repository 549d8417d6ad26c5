// The user database: every entry of the password file is found by user id,
// lines the C library cannot parse are skipped, and a direct lookup reads
// the file itself.
#include "context/passwd.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <string>

#include "support/test_util.h"

namespace {

class PasswdTest : public ::testing::Test {
 protected:
  void SetUp() override { qellib_passwd_term(); }
  void TearDown() override { qellib_passwd_term(); }
  qeltest::TempDir dir_;
};

std::string line(int uid, const std::string& name) {
  return name + ":x:" + std::to_string(uid) + ":" + std::to_string(uid + 1) + ":User " + name +
         ":/home/" + name + ":/bin/sh\n";
}

TEST_F(PasswdTest, EveryEntryOfALargeFileIsFound) {
  std::string content;
  for (int i = 0; i < 250; ++i) content += line(1000 + i, "user" + std::to_string(i));
  std::string path = dir_.write("passwd", content);
  ASSERT_EQ(qel::passwd_load_from(path.c_str()), 0);
  for (int i = 0; i < 250; ++i) {
    SCOPED_TRACE(i);
    qellib_passwd* r = qellib_findpwuid(static_cast<uint32_t>(1000 + i));
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->pw_name, ("user" + std::to_string(i)).c_str());
    EXPECT_EQ(r->pw_uid, static_cast<uint32_t>(1000 + i));
    EXPECT_EQ(r->pw_gid, static_cast<uint32_t>(1001 + i));
    EXPECT_STREQ(r->pw_passwd, "x");
    EXPECT_STREQ(r->pw_gecos, ("User user" + std::to_string(i)).c_str());
    EXPECT_STREQ(r->pw_dir, ("/home/user" + std::to_string(i)).c_str());
    EXPECT_STREQ(r->pw_shell, "/bin/sh");
  }
  EXPECT_EQ(qellib_findpwuid(999), nullptr);
  EXPECT_EQ(qellib_findpwuid(1250), nullptr);
}

TEST_F(PasswdTest, MalformedLinesAreSkipped) {
  std::string path = dir_.write("passwd",
                                "first:x:1:1::/h:/bin/sh\n"
                                "no fields at all\n"
                                "\n"
                                "badid:x:notnum:2::/h:/bin/sh\n"
                                "#comment:x:3:3::/h:/bin/sh\n"
                                "noshell:x:4:4::/h\n"
                                "last:x:5:5:gecos:/h:/bin/sh");  // no final newline
  ASSERT_EQ(qel::passwd_load_from(path.c_str()), 0);
  struct Case {
    uint32_t uid;
    const char* name;  // null: not in the table
    const char* shell;
  } kCases[] = {
      {1, "first", "/bin/sh"},  // before the bad lines
      {2, nullptr, nullptr},    // id that is not a number: skipped
      {3, nullptr, nullptr},    // comment line
      {4, "noshell", ""},       // missing last field: empty shell
      {5, "last", "/bin/sh"},   // after the bad lines, without a final newline
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.uid);
    qellib_passwd* r = qellib_findpwuid(c.uid);
    if (c.name == nullptr) {
      EXPECT_EQ(r, nullptr);
      continue;
    }
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->pw_name, c.name);
    EXPECT_STREQ(r->pw_shell, c.shell);
  }
}

TEST_F(PasswdTest, DuplicateIdAnswersTheFirstEntry) {
  std::string path = dir_.write("passwd", line(7, "older") + line(7, "newer"));
  ASSERT_EQ(qel::passwd_load_from(path.c_str()), 0);
  qellib_passwd* r = qellib_findpwuid(7);
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r->pw_name, "older");
}

TEST_F(PasswdTest, MissingFileLeavesTheTableEmpty) {
  EXPECT_EQ(qel::passwd_load_from((dir_.path() + "/absent").c_str()), 1);
  EXPECT_EQ(qellib_findpwuid(0), nullptr);
}

TEST_F(PasswdTest, TermEmptiesTheTable) {
  std::string path = dir_.write("passwd", line(8, "gone"));
  ASSERT_EQ(qel::passwd_load_from(path.c_str()), 0);
  ASSERT_NE(qellib_findpwuid(8), nullptr);
  EXPECT_EQ(qellib_passwd_term(), 0);
  EXPECT_EQ(qellib_findpwuid(8), nullptr);
}

TEST_F(PasswdTest, DirectLookupReadsTheFile) {
  std::string path = dir_.write("passwd", line(20, "a") + "broken\n" + line(21, "b"));
  struct passwd* pw = qel::passwd_lookup_in(path.c_str(), 21);
  ASSERT_NE(pw, nullptr);
  EXPECT_STREQ(pw->pw_name, "b");
  EXPECT_EQ(qel::passwd_lookup_in(path.c_str(), 22), nullptr);
  EXPECT_EQ(qel::passwd_lookup_in((dir_.path() + "/absent").c_str(), 20), nullptr);
}

// The file's bytes, whatever their shape, end where the file ends: a last
// line without its newline still counts, an empty file holds no one, and a
// FIFO in the file's place is refused at once instead of waited on.
TEST_F(PasswdTest, FileShapes) {
  struct Case {
    const char* what;
    std::string content;  // null-free text of a regular file; "fifo" makes a FIFO instead
    int load;             // passwd_load_from's result
    int uid;              // looked up after the load
    const char* name;     // its name, or null when it is not found
  } kCases[] = {
      {"last line without newline", line(30, "a") + "b:x:31:31::/home/b:/bin/sh", 0, 31, "b"},
      {"empty file", "", 0, 30, nullptr},
      {"only a broken line", "broken", 0, 0, nullptr},
      {"fifo", "fifo", 1, 30, nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    qellib_passwd_term();
    qeltest::TempDir d;
    std::string path = d.path() + "/passwd";
    if (c.content == "fifo")
      ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    else
      d.write("passwd", c.content);
    EXPECT_EQ(qel::passwd_load_from(path.c_str()), c.load);
    qellib_passwd* r = qellib_findpwuid(static_cast<uint32_t>(c.uid));
    struct passwd* direct = qel::passwd_lookup_in(path.c_str(), static_cast<uid_t>(c.uid));
    if (c.name == nullptr) {
      EXPECT_EQ(r, nullptr);
      EXPECT_EQ(direct, nullptr);
    } else {
      ASSERT_NE(r, nullptr);
      EXPECT_STREQ(r->pw_name, c.name);
      ASSERT_NE(direct, nullptr);
      EXPECT_STREQ(direct->pw_name, c.name);
    }
  }
}

TEST_F(PasswdTest, InitReadsTheSystemFile) {
  // Whatever this system's /etc/passwd holds, the table agrees with the C library.
  struct passwd* root = getpwuid(0);
  if (root == nullptr) GTEST_SKIP() << "no entry for uid 0 on this system";
  std::string name = root->pw_name;
  ASSERT_EQ(qellib_passwd_init(), 0);
  qellib_passwd* r = qellib_findpwuid(0);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(std::string(r->pw_name), name);
}

}  // namespace
