// The file checks against policies loaded from runtime policy documents:
// read-only directories (the directory itself included), exceptions, the
// process's own /proc entries, audit-only mode, blocked files with their
// exceptions, compiled Python, and user and process scoping.
#include <cjson/cJSON.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "core/locks.h"
#include "engine/file_internal.h"
#include "policy/internal.h"
#include "policy/test_helpers.h"
#include "qellib/file.h"
#include "support/test_util.h"

namespace {

// Runs the file checks against policies built from JSON text and compares their numeric verdicts:
// 1 allows, 2 denies and 3 only warns. The fixture writes a mode record into a temporary
// directory, and load() then parses a document, loads it against that directory and hands back the
// resulting record. Tests take the policy lock once loading is done and pass the record to the
// single-policy checks. The package name of the last match is state that outlives a call, so the
// block tests clear it first. The scope-list and path-pattern tests at the end need no policy and
// call the matchers directly.
class FileChecksTest : public qeltest::PolicyStateTest {
 protected:
  void SetUp() override {
    qeltest::PolicyStateTest::SetUp();
    dir_.write("mode/mode.dat", qeltest::mode_record(1));
  }
  // Loads one runtime policy document; returns its record.
  qellib_policy* load(const std::string& json) {
    // The parsed tree belongs to this function and is freed once the load has read it. EXPECT is
    // used because gtest's ASSERT macros cannot return from a function that yields a value.
    cJSON* doc = cJSON_Parse(json.c_str());
    EXPECT_NE(doc, nullptr) << json;
    EXPECT_EQ(qel::load_runtime_policy_at(doc, dir_.path().c_str()), 0);
    cJSON_Delete(doc);
    // Must follow the load, since the flags are derived from the policies now in place.
    qellib_set_controls_flag_according_to_policies();
    // The new record is taken to be the last one; the pointer is borrowed from the shared policy
    // state.
    return policy_at(qel::pstate().policies.count - 1);
  }
  qeltest::TempDir dir_;
};

TEST_F(FileChecksTest, ReadOnlyRules) {
  qellib_policy* p = load(R"({"name": "ro", "readonly_files": ["/srv/conf/", "/srv/app.ini", "/srv/*.key"],
                               "exceptional_readonly_files": ["/srv/conf/local.ini", "/srv/conf/*.tmp"]})");
  ASSERT_NE(p, nullptr);
  struct Case {
    const char* path;
    int want;
  } kCases[] = {
      {"/srv/conf/a.ini", 2},    // under the directory
      {"/srv/conf", 2},          // the directory itself: it cannot be renamed or removed
      {"/srv/conf/", 2},
      {"/srv/confx", 1},         // only a name that begins the same
      {"/srv/app.ini", 2},       // exact file
      {"/srv/app.ini.bak", 1},
      {"/srv/id.key", 2},        // pattern
      {"/srv/conf/local.ini", 1},  // exempt file
      {"/srv/conf/x.tmp", 1},      // exempt pattern
      {"/srv/other", 1},
  };
  qel::PolicyLockGuard lock;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(qellib_check_allow_file_aux(p, c.path), c.want);
  }
}

TEST_F(FileChecksTest, OwnProcEntriesThroughTheNumericDirectory) {
  qellib_policy* p = load(R"({"name": "ro", "readonly_files": ["/proc/self/attr/"]})");
  // For process 4321 this gives /proc/4321/attr/current, a text that shares no prefix with the
  // rule's /proc/self/attr/ beyond /proc/.
  std::string own = "/proc/" + std::to_string(getpid()) + "/attr/current";
  qel::PolicyLockGuard lock;
  EXPECT_EQ(qellib_check_allow_file_aux(p, own.c_str()), 2);
  EXPECT_EQ(qellib_check_allow_file_aux(p, "/proc/self/attr/current"), 2);
  // In a container the test itself may be process 1, and the path is then its own entry.
  EXPECT_EQ(qellib_check_allow_file_aux(p, "/proc/1/attr/current"), getpid() == 1 ? 2 : 1);
}

TEST_F(FileChecksTest, AuditOnlyReadOnlyWarnsAndDoesNotBlock) {
  // Replaces the record written by SetUp, and has to happen before load().
  dir_.write("mode/mode.dat", qeltest::mode_record(0));
  qellib_policy* p = load(R"({"name": "ro", "readonly_files": ["/srv/conf/"]})");
  qel::PolicyLockGuard lock;
  EXPECT_EQ(qellib_check_allow_file_aux(p, "/srv/conf/a"), 3);
  // The same rule that yields 3 for the single policy ends as 1 here: the overall answer lets a
  // warning through.
  EXPECT_EQ(qellib_check_allow_file("file", "open write", "/srv/conf/a", "/bin/x"), 1);
}

TEST_F(FileChecksTest, BlockedFiles) {
  qellib_policy* p = load(R"({"name": "bf", "block_files": ["/srv/secret", "/srv/app/main.py@web", "*.pem",
                                                            "/srv/both"],
                               "exceptional_block_files": ["/srv/both"]})");
  struct Case {
    const char* name;
    const char* epath;
    const char* origpath;
    int want;
    const char* package;
  } kCases[] = {
      {"exact", "/srv/secret", "/srv/secret", 2, nullptr},
      {"named by the given text", "/srv/other", "/srv/secret", 2, nullptr},
      {"pattern by last component", "/etc/ssl/server.pem", "server.pem", 2, nullptr},
      {"package entry", "/srv/app/main.py", "/srv/app/main.py", 2, "web"},
      {"compiled form", "/srv/app/__pycache__/main.cpython-311.pyc", "x", 2, "web"},
      {"exception wins", "/srv/both", "/srv/both", 1, nullptr},
      {"unlisted", "/srv/free", "/srv/free", 1, nullptr},
  };
  qel::PolicyLockGuard lock;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Without this reset, "web" left by the package entry would hide a miss in the compiled-form
    // case and fail the exception case after it.
    qellib_set_act_package_name(nullptr);
    // Only the last argument differs, so /srv/other is denied purely through its original name
    // /srv/secret, and the .pyc case purely through its resolved one.
    EXPECT_EQ(qellib_check_block_file_aux(p, c.epath, c.epath, c.origpath), c.want);
    const char* pkg = qellib_get_act_package_name();
    EXPECT_EQ(std::string(pkg != nullptr ? pkg : "<none>"), std::string(c.package != nullptr ? c.package : "<none>"));
  }
}

// A match bypassed for the caller is not reported, and its package name must
// not reach the next event.
TEST_F(FileChecksTest, ScopingBypassesAndLeavesNoPackageName) {
  // The process scope names a program that is not running this test, so a path that would
  // otherwise give 2 and "web" gives 1.
  qellib_policy* p = load(R"({"name": "bf", "block_files": ["/srv/app/main.py@web"],
                               "block_files_processes": ["/no/such/program"]})");
  qel::PolicyLockGuard lock;
  qellib_set_act_package_name(nullptr);
  EXPECT_EQ(qellib_check_block_file_aux(p, "/srv/app/main.py", "/srv/app/main.py", "/srv/app/main.py"), 1);
  EXPECT_EQ(qellib_get_act_package_name(), nullptr);
}

TEST(ScopeLists, ProcessesByPathPatternOrLastComponent) {
  // Writable arrays, because the list holds char* and string literals are const.
  char python[] = "python*";
  char abs[] = "/usr/local/bin/*";
  char* list[] = {python, abs};
  struct Case {
    const char* proc;
    const char* orig;
    int want;
  } kCases[] = {
      {"/usr/bin/python3.11", nullptr, 1},   // last component against a pattern without '/'
      {"/usr/local/bin/tool", nullptr, 1},   // whole path against a pattern with '/'
      {"/usr/bin/perl", nullptr, 0},
      {"/usr/bin/perl", "/usr/bin/python3", 1},  // the start-up name counts too
      {"", nullptr, 1},                      // no process name: no scoping
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.proc);
    EXPECT_EQ(is_process_in_list(c.proc, c.orig, list, 2), c.want);
  }
  // An unknown process falls under a scoped rule but earns no exception, so the empty name gives 1
  // above and 0 here.
  EXPECT_EQ(is_process_in_exception_list("", nullptr, list, 2), 0);
  char root[] = "root";
  char* users[] = {root};
  EXPECT_EQ(is_user_in_list("app", users, 1), 0);
  EXPECT_EQ(is_user_in_list("root", users, 1), 1);
  // An empty user list means no scoping, so the rule covers everyone.
  EXPECT_EQ(is_user_in_list("app", nullptr, 0), 1);
  EXPECT_EQ(is_user_in_exception_list("root", users, 1), 1);
  EXPECT_EQ(is_user_in_exception_list("", users, 1), 0);
}

TEST(PathMatchPattern, WholePathOrLastComponent) {
  EXPECT_EQ(qellib_path_match_pattern("/a/b/id_rsa", "id_rsa*"), 1);
  EXPECT_EQ(qellib_path_match_pattern("/a/b/id_rsa", "/a/*"), 1);
  EXPECT_EQ(qellib_path_match_pattern("/a/b/x", "y"), 0);
  EXPECT_EQ(qellib_path_match_pattern(nullptr, "y"), 0);
}

}  // namespace
