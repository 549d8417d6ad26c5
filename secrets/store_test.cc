#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/context.h"
#include "policy/internal.h"
#include "secrets/internal.h"
#include "support/test_util.h"

namespace {

std::string value_of(const char* name) {
  char* v = qellib_secrets_find_single_value(name);
  std::string out = v != nullptr ? v : "<none>";
  free(v);
  return out;
}

TEST(PercentDecode, Names) {
  struct Case {
    const char* file;
    std::string want;
  } kCases[] = {
      {"plain", "plain"},
      {"a%2Fb", "a/b"},      // the agent's way to name a secret with a '/'
      {"a%2fb", "a/b"},      // either case of hex digit
      {"%41%42", "AB"},
      {"x%4", "x4"},         // a '%' with one character after it is dropped
      {"x%", "x"},           // ... and with none
      {"%25", "%"},
      {"a%00b", std::string("a\0b", 3)},  // decodes, and the store refuses it
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.file);
    std::string in = c.file;
    std::string out(in.size(), '?');
    size_t n = qel::percent_decode(in, out.data());
    EXPECT_EQ(out.substr(0, n), c.want);
  }
}

TEST(SecretToken, Cut) {
  struct Case {
    const char* entry;
    const char* name;   // null: no token
    const char* token;
  } kCases[] = {
      {"A={tok}", "A", "tok"},
      {"A={tok}rest", "A", "tok"},  // text after the '}' is ignored
      {"A={}", "A", ""},
      {"A={tok", nullptr, nullptr},  // no closing brace
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.entry);
    char* copy = qellib_copy_envvar_if_secret(c.entry);
    ASSERT_NE(copy, nullptr);
    char* token = qellib_fetch_secret_token(copy);
    if (c.name == nullptr) {
      EXPECT_EQ(token, nullptr);
    } else {
      ASSERT_NE(token, nullptr);
      EXPECT_STREQ(copy, c.name);
      EXPECT_STREQ(token, c.token);
    }
    free(copy);
  }
  EXPECT_EQ(qellib_copy_envvar_if_secret("A=tok"), nullptr);
}

// A secrets directory with files of every kind the agent (or a hostile
// program) might leave there.
class StoreTest : public ::testing::Test {
 protected:
  void TearDown() override {
    qellib_secrets_term();
    qel::g_ctx.debug_level = 0;
  }
  qeltest::TempDir dir_;
  qeltest::TempDir outside_;
};

TEST_F(StoreTest, ReadsOnlyWholeRegularFiles) {
  dir_.write("plain", "v-plain");
  dir_.write("a%2Fb", "v-slash");
  dir_.write("db.user", "v-user");
  dir_.write("with%00nul", "v-nul");
  dir_.write(qel::kSecretsReadyFlag, "");
  dir_.write("sub/inner", "v-inner");
  std::string target = outside_.write("target", "v-target");
  ASSERT_EQ(symlink(target.c_str(), (dir_.path() + "/link").c_str()), 0);
  ASSERT_EQ(mkfifo((dir_.path() + "/fifo").c_str(), 0644), 0);
  std::string big = dir_.write("big", "");
  ASSERT_EQ(truncate(big.c_str(), static_cast<off_t>(qel::kMaxPolicyFileSize) + 1), 0);

  // A FIFO without a writer would hold an open without O_NONBLOCK for ever.
  qel::g_ctx.debug_level = 3;
  alarm(20);
  std::string log = qeltest::capture_stderr([&] { qel::secrets_init_at(dir_.path().c_str()); });
  alarm(0);
  qel::g_ctx.debug_level = 0;

  struct Case {
    const char* name;
    const char* want;
  } kCases[] = {
      {"plain", "v-plain"},
      {"a/b", "v-slash"},          // served under its decoded name
      {"a%2Fb", "<none>"},          // ... and not under the file name
      {"db.user", "v-user"},
      {"with", "<none>"},           // a name cut at a NUL byte is skipped
      {"link", "<none>"},           // a link is not followed
      {"fifo", "<none>"},           // not a regular file
      {"big", "<none>"},            // beyond the size limit
      {"inner", "<none>"},          // subdirectories are not walked
      {qel::kSecretsReadyFlag, "<none>"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(value_of(c.name), c.want);
  }
  EXPECT_EQ(qellib_secrets_count(), 3);

  // Each file left out says why, by name; no value is written.
  const std::string d = dir_.path();
  for (const std::string& line :
       {"skipped secret file " + d + "/with%00nul: its decoded name holds a NUL byte",
        "skipped secret name=fifo path=" + d + "/fifo: not a regular file",
        "skipped secret name=big path=" + d + "/big: larger than the file size limit",
        "skipped secret name=link path=" + d + "/link: "}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  for (const char* value : {"v-plain", "v-slash", "v-user", "v-nul", "v-target"})
    EXPECT_EQ(log.find(value), std::string::npos) << value << "\n" << log;
}

TEST_F(StoreTest, MultiValueGroups) {
  dir_.write("db.user", "u1");
  dir_.write("db.pass", "p1");
  dir_.write("db.x.y", "nested");  // split at the last '.': group "db.x"
  dir_.write("dbuser", "no group");
  qel::secrets_init_at(dir_.path().c_str());

  LIST_node* list = qellib_secrets_find_multi_value("db");
  std::vector<std::string> members;
  for (LIST_node* n = list; n != nullptr; n = n->next) {
    char* name = qellib_build_multivalue_env_name("DB", n);
    ASSERT_NE(name, nullptr);
    members.push_back(std::string(name) + "=" + qellib_get_secret_value_from_data(n));
    free(name);
  }
  qellib_secret_multivalue_free(list);
  std::sort(members.begin(), members.end());
  EXPECT_EQ(members, (std::vector<std::string>{"DB_pass=p1", "DB_user=u1"}));
  EXPECT_EQ(qellib_secrets_find_multi_value("dbuser"), nullptr);
  LIST_node* nested = qellib_secrets_find_multi_value("db.x");
  ASSERT_NE(nested, nullptr);
  EXPECT_STREQ(static_cast<qellib_secret*>(nested->data)->member_name, "y");
  qellib_secret_multivalue_free(nested);
}

TEST_F(StoreTest, MissingDirectoryGivesAnEmptyStore) {
  qel::secrets_init_at((dir_.path() + "/absent").c_str());
  EXPECT_EQ(qellib_secrets_count(), 0);
  EXPECT_EQ(value_of("x"), "<none>");
}

}  // namespace
