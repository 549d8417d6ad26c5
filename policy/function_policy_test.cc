/*
 * Checks the function policy from JSON text through the loaded record to the decoys planted in the
 * environment and on disk. The fixture marks the process as fnwarden, clears the decoy variables
 * around each test and offers a loader that parses text and hands over the document. Tests that
 * write the credentials file load a policy first and then point its path into a temporary
 * directory, because loading sets the fixed path again. Others use the directory readers on a real
 * policy.json, and one captures the log to see that the decoy values stay out of it.
 */
#include <cjson/cJSON.h>
#include <sys/stat.h>

#include <string>

#include "policy/test_helpers.h"
#include "support/test_util.h"

namespace qeltest {
namespace {

constexpr const char* kPassword = "decoy-secret-0xfeed";

// Both arguments are pasted in as raw JSON, so a text value must bring its own quotes. The capital
// in "Enforce" shows that key lookup ignores case.
std::string document(const std::string& enforce = "true", const std::string& apply_on = R"(["env","file"])") {
  return R"({"Enforce":)" + enforce + R"(,"name":"fn-policy","type":"function","tripwire":{"user_id":"AKIADECOY",)" +
         R"("user_password":")" + kPassword + R"(","apply_on":)" + apply_on + "}}";
}

class FunctionPolicyTest : public PolicyStateTest {
 protected:
  void SetUp() override {
    PolicyStateTest::SetUp();
    qel::g_ctx.fnwarden = 1;
    // Planting never overwrites a variable, so one left over from elsewhere would hide what the
    // test planted.
    unsetenv("_AWS_ACCESS_KEY_ID");
    unsetenv("_AWS_SECRET_ACCESS_KEY");
  }
  void TearDown() override {
    qeltest::retain_environment_entries();
    unsetenv("_AWS_ACCESS_KEY_ID");
    unsetenv("_AWS_SECRET_ACCESS_KEY");
    PolicyStateTest::TearDown();
  }
  // The document is deleted before the caller looks at the policy, so every check on the loaded
  // record also relies on it holding its own copies.
  static int load(const std::string& text) {
    cJSON* doc = cJSON_Parse(text.c_str());
    int rc = qellib_load_function_policy_for_fnwarden(doc);
    cJSON_Delete(doc);
    return rc;
  }
  static qellib_function_policy* loaded() { return qellib_get_function_policy(); }
  // Points the loaded tripwire file into dir (tests never touch /tmp/aws_config).
  static void tripwire_into(const std::string& file) {
    free(loaded()->tripwire_filepath);
    loaded()->tripwire_filepath = strdup(file.c_str());
  }
};

TEST_F(FunctionPolicyTest, LoadsEveryField) {
  ASSERT_EQ(load(document()), 0);
  qellib_function_policy* p = loaded();
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p->name, "fn-policy");
  EXPECT_STREQ(p->type, "function");
  EXPECT_EQ(p->enforce, 1u);
  ASSERT_EQ(p->ncredentials, 2u);
  EXPECT_STREQ(p->credentials[0].name, "AWS_ACCESS_KEY_ID");
  EXPECT_STREQ(p->credentials[0].value, "AKIADECOY");
  EXPECT_STREQ(p->credentials[1].name, "AWS_SECRET_ACCESS_KEY");
  EXPECT_STREQ(p->credentials[1].value, kPassword);
  ASSERT_EQ(p->napply_on, 2);
  EXPECT_EQ(p->apply_on[0], qel::QELLIB_TRIPWIRE_ENV);
  EXPECT_EQ(p->apply_on[1], qel::QELLIB_TRIPWIRE_FILE);
  EXPECT_STREQ(p->tripwire_filepath, "/tmp/aws_config/credentials");
}

TEST_F(FunctionPolicyTest, EnforceAndApplyOnValues) {
  struct Case {
    const char* enforce;
    const char* apply_on;
    uint32_t want_enforce;
    bool want_file;
  } kCases[] = {
      {"true", R"(["env"])", 1, false},      // env only: no credentials file
      {R"("true")", R"(["file"])", 1, true},  // the text "true" enforces
      {"1", R"(["env"])", 0, false},         // a number does not
      {R"("yes")", R"(["env"])", 0, false},   // nor another text
      {"false", R"(["disk","env"])", 0, false},  // an unknown type plants nothing
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.enforce) + " " + c.apply_on);
    ASSERT_EQ(load(document(c.enforce, c.apply_on)), 0);
    EXPECT_EQ(loaded()->enforce, c.want_enforce);
    EXPECT_EQ(loaded()->tripwire_filepath != nullptr, c.want_file);
  }
  // Each load replaced the one before, so the record still present comes from the last case, where
  // "disk" took slot 0.
  EXPECT_EQ(loaded()->apply_on[0], 0u) << "unknown type";
}

TEST_F(FunctionPolicyTest, AMissingKeyStopsTheLoad) {
  struct Case {
    const char* text;
    const char* message;
  } kCases[] = {
      {R"({"name":"n","type":"t","tripwire":{}})", "failed to find policy mode"},
      {R"({"enforce":true,"name":"n","type":"t"})", "failed to find tripwire control"},
      {R"({"enforce":true,"type":"t","tripwire":{}})", "failed to find policy name"},
      {R"({"enforce":true,"name":"n","tripwire":{}})", "failed to find policy type"},
      {R"({"enforce":true,"name":"n","type":"t","tripwire":{"user_password":"p","apply_on":[]}})",
       "failed to find user id"},
      {R"({"enforce":true,"name":"n","type":"t","tripwire":{"user_id":"u","apply_on":[]}})",
       "failed to find password"},
      {R"({"enforce":true,"name":"n","type":"t","tripwire":{"user_id":"u","user_password":"p"}})",
       "failed to find tripwire types"},
      {R"({"enforce":true,"name":7,"type":"t","tripwire":{"user_id":"u","user_password":"p","apply_on":[]}})",
       "wrong type"},
  };
  // The texts are compared as fragments of the logged message. Several documents lack more than
  // one key, so the expected message also fixes the order of the checks.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    LogCapture log;
    EXPECT_EQ(load(c.text), 1);
    EXPECT_TRUE(log.has(c.message)) << log.text();
    // Nothing was loaded before these cases, so a null policy shows that no partly filled record
    // was stored.
    EXPECT_EQ(loaded(), nullptr);
  }
  EXPECT_EQ(qellib_load_function_policy_for_fnwarden(nullptr), 1);
}

TEST_F(FunctionPolicyTest, ADocumentWithoutTripwireStillLoadsAsRuntimePolicy) {
  TempDir dir;
  dir.write("policy.json", R"({"name":"fn","type":"runtime","enforce":true,"block_files":["/x"]})");
  // The function reader returns 0 because the file parsed, although the loader found no tripwire;
  // the null policy on the next line shows the rejection.
  EXPECT_EQ(qel::read_function_policy_at(dir.path().c_str()), 0);
  EXPECT_EQ(loaded(), nullptr);
  EXPECT_EQ(qel::read_function_runtime_policy_at(dir.path().c_str(), dir.path().c_str()), 0);
  ASSERT_NE(policy_at(0), nullptr);
  EXPECT_STREQ(policy_at(0)->name, "fn");
  EXPECT_EQ(policy_at(0)->mode, QELLIB_MODE_ENFORCE);
  EXPECT_EQ(qel::read_function_policy_at((dir.path() + "/missing").c_str()), 1);
}

TEST_F(FunctionPolicyTest, PlantsEnvironmentWithoutOverwriting) {
  // One variable is taken beforehand and the other is free, so the test shows that an existing
  // value survives without stopping the remaining credential from being planted.
  setenv("_AWS_ACCESS_KEY_ID", "already-there", 1);
  ASSERT_EQ(load(document("true", R"(["env"])")), 0);
  EXPECT_EQ(qel::plant_tripwire(loaded()), 0);
  EXPECT_STREQ(getenv("_AWS_ACCESS_KEY_ID"), "already-there");
  EXPECT_STREQ(getenv("_AWS_SECRET_ACCESS_KEY"), kPassword);
}

TEST_F(FunctionPolicyTest, PlantsTheCredentialsFilePrivately) {
  TempDir tmp;
  // This directory does not exist yet, so planting has to create it and the modes checked below
  // are the ones the code asked for.
  const std::string dir = tmp.path() + "/aws_config";
  ASSERT_EQ(load(document("true", R"(["file"])")), 0);
  tripwire_into(dir + "/credentials");
  EXPECT_EQ(qel::plant_tripwire(loaded()), 0);
  EXPECT_EQ(read_file(dir + "/credentials"),
            std::string("AWS_ACCESS_KEY_ID = AKIADECOY\nAWS_SECRET_ACCESS_KEY = ") + kPassword + "\n");
  struct stat st;
  ASSERT_EQ(stat((dir + "/credentials").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);
  EXPECT_EQ(getenv("_AWS_ACCESS_KEY_ID"), nullptr) << "file only";
}

// Each case has one property that must lead to refusal, while the rest of the setup is acceptable;
// the victim file shows whether a link was followed.
TEST_F(FunctionPolicyTest, RefusesALinkOrADirectoryOthersMayWrite) {
  struct Case {
    const char* what;
    bool link_file;      // credentials is a link to a victim file
    bool link_dir;       // the directory is a link
    mode_t dir_mode;     // mode of an existing directory
    uid_t dir_owner;     // owner of an existing directory
  } kCases[] = {
      {"file is a link", true, false, 0700, geteuid()},
      {"directory is a link", false, true, 0700, geteuid()},
      {"directory writable by others", false, false, 0777, geteuid()},
      {"directory of another user", false, false, 0755, 65534},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const std::string dir = tmp.path() + "/aws_config";
    const std::string victim = tmp.path() + "/victim";
    tmp.write("victim", "keep");
    if (c.link_dir) {
      ASSERT_EQ(mkdir((tmp.path() + "/real").c_str(), 0700), 0);
      ASSERT_EQ(symlink((tmp.path() + "/real").c_str(), dir.c_str()), 0);
    } else {
      ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
      // The process umask can clear bits from the mode given to mkdir: 0777 under a umask of 022
      // becomes 0755. The explicit chmod makes the directory really writable by others.
      ASSERT_EQ(chmod(dir.c_str(), c.dir_mode), 0);
      // Giving a directory away normally needs privileges. This case stands last, so a skip comes
      // after the other three have been checked.
      if (c.dir_owner != geteuid() && chown(dir.c_str(), c.dir_owner, static_cast<gid_t>(-1)) != 0)
        GTEST_SKIP() << "cannot give the directory to another user";
    }
    if (c.link_file) {
      ASSERT_EQ(symlink(victim.c_str(), (dir + "/credentials").c_str()), 0);
    }
    ASSERT_EQ(load(document("true", R"(["file"])")), 0);
    tripwire_into(dir + "/credentials");
    EXPECT_EQ(qel::plant_tripwire(loaded()), 1);
    // The planting open truncates its target, so unchanged content proves that the link was not
    // followed.
    EXPECT_EQ(read_file(victim), "keep");
    struct stat st;
    EXPECT_NE(stat((tmp.path() + "/real/credentials").c_str(), &st), 0);
    if (!c.link_file) {
      // Using lstat also notices a dangling link. The linked case is excluded because there the
      // name exists by design.
      EXPECT_NE(lstat((dir + "/credentials").c_str(), &st), 0);
    }
  }
}

TEST_F(FunctionPolicyTest, LongValuesNeverOverflowTheFile) {
  TempDir tmp;
  // The first line takes 20 characters of name and separator, 220 of value and a newline, 241 in
  // all. The second needs 30 while 15 bytes remain including the terminator, so it cannot fit.
  std::string long_id(220, 'A');
  std::string text = R"({"enforce":true,"name":"n","type":"t","tripwire":{"user_id":")" + long_id +
                     R"(","user_password":"short","apply_on":["file"]}})";
  ASSERT_EQ(load(text), 0);
  tripwire_into(tmp.path() + "/credentials");
  EXPECT_EQ(qel::plant_tripwire(loaded()), 0);
  std::string got = read_file(tmp.path() + "/credentials");
  // The first line fits whole; the second would not and is left out.
  EXPECT_EQ(got, "AWS_ACCESS_KEY_ID = " + long_id + "\n");
  EXPECT_LE(got.size(), 255u);
}

TEST_F(FunctionPolicyTest, TheCredentialsNeverReachTheLog) {
  TempDir dir;
  dir.write("policy.json", document());
  LogCapture log(3);
  EXPECT_EQ(qel::read_function_policy_at(dir.path().c_str()), 0);
  EXPECT_EQ(qel::read_function_runtime_policy_at(dir.path().c_str(), dir.path().c_str()), 0);
  qellib_show_all_policies();
  // Broken JSON that contains the password exercises the parse failure path, where logging the
  // offending text would reveal it.
  dir.write("policy.json", std::string("{broken ") + kPassword);
  EXPECT_EQ(qel::read_function_runtime_policy_at(dir.path().c_str(), dir.path().c_str()), 1);
  std::string text = log.text();
  // These two positive checks show that the capture really recorded the load and the dump; with an
  // empty log the absence checks below would prove nothing.
  EXPECT_NE(text.find("loaded function policy"), std::string::npos) << text;
  EXPECT_NE(text.find("policy name        : fn-policy"), std::string::npos) << text;
  EXPECT_EQ(text.find(kPassword), std::string::npos) << text;
  EXPECT_EQ(text.find("AKIADECOY"), std::string::npos) << text;
}

}  // namespace
}  // namespace qeltest
