/*
 * Checks how NAME={token} references in the environment turn into secret values. The fixture loads
 * the secret store from a temporary directory, and a test then installs its own environment, runs
 * qel::substitute_secrets and reads variables back by name. The store has to be filled first,
 * because the substitution returns early when it holds no secrets.
 */
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/context.h"
#include "secrets/internal.h"
#include "support/test_util.h"

extern char** environ;

namespace {

// Runs the substitution over an environment of the test's own, then puts the
// process environment back.
class SubstituteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write("plain", "v-plain");
    // The two db files form the group "db". No secret is called plain "db", so {db} fails the
    // single lookup and reaches the group path.
    dir_.write("db.user", "v-user");
    dir_.write("db.pass", "v-pass");
    qel::secrets_init_at(dir_.path().c_str());
  }
  void TearDown() override {
    // The store and the debug level are process-wide and would leak into the next test.
    qellib_secrets_term();
    qel::g_ctx.debug_level = 0;
  }
  void use_env(const std::vector<std::string>& entries) { env_.use(entries); }
  static std::string get(const char* name) { return qeltest::TestEnvironment::get(name); }

  qeltest::TempDir dir_;
  qeltest::TestEnvironment env_;
};

TEST_F(SubstituteTest, Entries) {
  struct Case {
    const char* comment;
    bool multi_value;
    std::vector<std::pair<const char*, const char*>> want;
  } kCases[] = {
      {"other modes: single values only", false,
       {{"P", "v-plain"}, {"DB", "{db}"}, {"DB_user", "<unset>"}, {"BAD", "{plain"},
        {"MISS", "{nothing}"}, {"TAVIK_SECRETS", "<unset>"}, {"KEEP", "as is"}}},
      {"embedded enforcer: groups expand, the token stays", true,
       {{"P", "v-plain"}, {"DB", "{db}"}, {"DB_user", "v-user"}, {"DB_pass", "v-pass"},
        {"BAD", "{plain"}, {"MISS", "{nothing}"}, {"TAVIK_SECRETS", "<unset>"}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.comment);
    // Installed anew for each case, since a run replaces P and removes TAVIK_SECRETS. BAD lacks
    // its closing brace and yields no token, while MISS has a well-formed token that matches no
    // secret.
    use_env({"P={plain}", "DB={db}", "BAD={plain", "MISS={nothing}", "TAVIK_SECRETS=1",
             "KEEP=as is"});
    qel::substitute_secrets(c.multi_value);
    for (const auto& [name, value] : c.want) EXPECT_EQ(get(name), value) << name;
  }
}

TEST_F(SubstituteTest, AnEmptyStoreKeepsTheSwitch) {
  // Drops the secrets SetUp loaded. The new directory holds only a subdirectory, which is not
  // walked, so the count is 0 and the function returns before it unsets TAVIK_SECRETS.
  qellib_secrets_term();
  qeltest::TempDir only_dirs;
  only_dirs.write("sub/file", "x");
  qel::secrets_init_at(only_dirs.path().c_str());
  use_env({"P={plain}", "TAVIK_SECRETS=1"});
  qel::substitute_secrets(true);
  EXPECT_EQ(get("P"), "{plain}");
  EXPECT_EQ(get("TAVIK_SECRETS"), "1");
}

// The group's new variables do not fit the array: putenv moves the
// environment to a new one in the middle of the walk. Later entries are
// substituted in the new array, and the old one is never written again.
TEST_F(SubstituteTest, TheWalkFollowsAMovedEnvironment) {
  use_env({"DB={db}", "LATER={plain}", "LAST={plain}"});
  char** old = environ;
  char* later_text = old[1];
  char* last_text = old[2];
  qel::substitute_secrets(true);
  // Without a move the checks on the old array below would prove nothing.
  ASSERT_NE(environ, old);
  EXPECT_EQ(get("DB_user"), "v-user");
  EXPECT_EQ(get("LATER"), "v-plain");
  EXPECT_EQ(get("LAST"), "v-plain");
  EXPECT_EQ(old[1], later_text);
  EXPECT_EQ(old[2], last_text);
}

TEST_F(SubstituteTest, TheLogNamesNoValue) {
  qel::g_ctx.debug_level = 3;
  // BAD carries a secret's value as its malformed token. The log line must stop at the '=',
  // printing the 3 characters of the name.
  use_env({"P={plain}", "DB={db}", "BAD={v-plain"});
  std::string log = qeltest::capture_stderr([] { qel::substitute_secrets(true); });
  EXPECT_NE(log.find("set env P=<>"), std::string::npos) << log;
  EXPECT_NE(log.find("invalid token in secret envvar=BAD"), std::string::npos) << log;
  for (const char* value : {"v-plain", "v-user", "v-pass"})
    EXPECT_EQ(log.find(value), std::string::npos) << value << "\n" << log;
}

}  // namespace
