// Environment propagation: the child environment, the entry routines, the
// start-up placeholder entries and what the diagnostic log may show.
#include "core/environment.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/context.h"
#include "qellib/context.h"
#include "qellib/core.h"
#include "support/test_util.h"

extern char** environ;

namespace {

using Strings = std::vector<std::string>;

constexpr const char* kLib = "/.orvane/bin/$PLATFORM/qellib.so";
constexpr const char* kLibLd = "/.orvane/bin/$PLATFORM/qellib-ld.so";
constexpr const char* kDoubled = "/.orvane/bin/$$PLATFORM/qellib.so";
constexpr const char* kDoubledLd = "/.orvane/bin/$$PLATFORM/qellib-ld.so";
const std::string kPreloadLib = std::string("LD_PRELOAD=") + kLib;

// A null-terminated array whose texts live in the given strings.
struct EnvArray {
  explicit EnvArray(const Strings& s) : texts(s) {
    for (auto& t : texts) ptrs.push_back(t.data());
    ptrs.push_back(nullptr);
  }
  char** get() { return ptrs.data(); }
  Strings texts;
  std::vector<char*> ptrs;
};

Strings to_strings(char* const* env) {
  Strings out;
  for (; env != nullptr && *env != nullptr; ++env) out.emplace_back(*env);
  return out;
}

std::string text_or_null(char* t) {
  std::string s = t != nullptr ? t : "<null>";
  free(t);
  return s;
}

// The settings of a plain container process whose library path exists.
qel::ChildEnvSettings base_settings() {
  qel::ChildEnvSettings s{};
  s.lib_path = kLib;
  s.lib_accessible = true;
  return s;
}

using qeltest::capture_stderr;

TEST(ChildEnv, PreloadEntry) {
  struct Case {
    const char* what;
    Strings env;
    const char* lib;   // library path (kLib unless stated)
    bool accessible;   // the library path exists
    bool qellib_ld;    // the qellib-ld variant is on
    Strings want;
  } kCases[] = {
      // No LD_PRELOAD: ours heads the environment.
      {"absent", {"A=1", "B=2"}, kLib, true, false, {kPreloadLib, "A=1", "B=2"}},
      // No LD_PRELOAD and our library is gone: nothing to add.
      {"absent, not accessible", {"A=1"}, kLib, false, false, {"A=1"}},
      // Another library: ours first, separated by a blank, in place of the old entry.
      {"other", {"A=1", "LD_PRELOAD=/x.so"}, kLib, true, false, {kPreloadLib + " /x.so", "A=1"}},
      // Already named: passed on unchanged, in place.
      {"present", {"A=1", kPreloadLib + ":/x.so"}, kLib, true, false, {"A=1", kPreloadLib + ":/x.so"}},
      // A library whose path merely ends like ours is another library.
      {"suffix only", {"LD_PRELOAD=/opt/lib/q.so"}, "/lib/q.so", true, false,
       {"LD_PRELOAD=/lib/q.so /opt/lib/q.so"}},
      // Doubled-dollar form and ':' dropped; ours already there: the cleaned entry replaces the old.
      {"doubled, ours present", {"A=1", std::string("LD_PRELOAD=") + kDoubled + ":" + kLib}, kLib,
       true, false, {kPreloadLib, "A=1"}},
      // Doubled-dollar form before another library: cleaned, then ours put first.
      {"doubled, other", {std::string("LD_PRELOAD=") + kDoubled + ":/x.so"}, kLib, true, false,
       {kPreloadLib + " /x.so"}},
      // Doubled-dollar form of the qellib-ld variant alone: the value is ours only.
      {"doubled ld variant", {std::string("LD_PRELOAD=") + kDoubledLd}, kLibLd, true, true,
       {std::string("LD_PRELOAD=") + kLibLd, "TAVIK_PRLD_LD=1"}},
      // The variant's doubled form is left alone when the variant is off.
      {"doubled other variant", {std::string("LD_PRELOAD=") + kDoubledLd}, kLib, true, false,
       {kPreloadLib + " " + kDoubledLd}},
      // Our library is gone: it is taken out of LD_PRELOAD with its ':'.
      {"not accessible, named", {"LD_PRELOAD=/x.so:" + std::string(kLib)}, kLib, false, false,
       {"LD_PRELOAD=/x.so"}},
      // Doubled form cleaned while our library is gone: the cleaned entry is passed on.
      {"doubled, not accessible", {std::string("LD_PRELOAD=") + kDoubled + ":/x.so"}, kLib, false,
       false, {"LD_PRELOAD=/x.so"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    EnvArray env(c.env);
    qel::ChildEnvSettings s = base_settings();
    s.lib_path = c.lib;
    s.lib_accessible = c.accessible;
    s.qellib_ld = c.qellib_ld;
    char** got = qel::build_child_env(env.get(), nullptr, nullptr, s);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(to_strings(got), c.want);
    qel::free_child_env(got);
  }
}

TEST(ChildEnv, ProgramDigestAndModeVariables) {
  const std::string digest64(64, 'a');
  struct Case {
    const char* what;
    Strings env;
    const char* program;
    const char* digest;
    bool boxwarden;
    Strings want;
  } kCases[] = {
      // The caller's values are replaced by ours.
      {"replaced", {"TAVIK_BIN=/evil", "A=1", "TAVIK_DIGEST=bad"}, "/usr/bin/nc", "abc", false,
       {"TAVIK_BIN=/usr/bin/nc", "TAVIK_DIGEST=abc", "A=1"}},
      // No program path and no digest: the caller's entries are removed, none added.
      {"removed", {"TAVIK_BIN=/evil", "A=1", "TAVIK_DIGEST=bad"}, "", nullptr, false, {"A=1"}},
      // Empty digest: removed too, even when the program path is announced.
      {"empty digest", {"TAVIK_DIGEST=bad"}, "/bin/sh", "", false, {"TAVIK_BIN=/bin/sh"}},
      // A longer digest text is cut to 64 characters.
      {"long digest", {}, nullptr, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaabbbb", false,
       {"TAVIK_DIGEST=" + digest64}},
      // Mode variables of the caller never reach the child of a container process.
      {"modes removed", {"TAVIK_FUNCTION=1", "A=1", "TAVIK_BOXWARDEN=1"}, nullptr, nullptr, false,
       {"A=1"}},
      // A boxwarden parent makes a boxwarden child, whatever the caller said.
      {"boxwarden", {"TAVIK_BOXWARDEN=0", "TAVIK_FUNCTION="}, nullptr, nullptr, true,
       {"TAVIK_BOXWARDEN=1"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    EnvArray env(c.env);
    qel::ChildEnvSettings s = base_settings();
    s.lib_accessible = false;  // keep LD_PRELOAD out of these cases
    s.boxwarden = c.boxwarden;
    char** got = qel::build_child_env(env.get(), c.program, c.digest, s);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(to_strings(got), c.want);
    qel::free_child_env(got);
  }
}

TEST(ChildEnv, StartupEntriesAndSwitches) {
  Strings startup_texts = {"DB_PASS={db}", "API={api}"};
  struct Case {
    const char* what;
    Strings env;
    bool cont_enc;      // container-level encryption on
    bool had_secrets;   // TAVIK_SECRETS non-empty at start-up
    bool had_cont_enc;  // TAVIK_CONT_LVL_ENCRYPT non-empty at start-up
    Strings want;
  } kCases[] = {
      // A substituted value goes back to its start-up form, in place.
      {"restored", {"A=1", "DB_PASS=hunter2", "B=2"}, false, false, false,
       {"A=1", "DB_PASS={db}", "B=2"}},
      // Two entries of the name: one start-up form, in place of the first.
      {"restored once", {"DB_PASS=x", "A=1", "DB_PASS=y"}, false, false, false,
       {"DB_PASS={db}", "A=1"}},
      // A variable the caller removed stays removed.
      {"removed by caller", {"A=1"}, false, false, false, {"A=1"}},
      // Under container-level encryption nothing was substituted: passed as is.
      {"encryption", {"DB_PASS={db}", "API=x"}, true, false, false, {"DB_PASS={db}", "API=x"}},
      // Entries without '=' or without a name are not passed on.
      {"malformed", {"NOEQUALS", "=value", "A="}, false, false, false, {"A="}},
      // The switches start-up removed come back for the child.
      {"switches", {"A=1"}, false, true, true,
       {"TAVIK_SECRETS=1", "TAVIK_CONT_LVL_ENCRYPT=1", "A=1"}},
      // ... but the caller's own entries of them are kept.
      {"switches present", {"TAVIK_SECRETS=x", "TAVIK_CONT_LVL_ENCRYPT="}, false, true, true,
       {"TAVIK_SECRETS=x", "TAVIK_CONT_LVL_ENCRYPT="}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    EnvArray env(c.env);
    EnvArray startup(startup_texts);
    qel::ChildEnvSettings s = base_settings();
    s.lib_accessible = false;
    s.cont_level_enc = c.cont_enc;
    s.startup_had_secrets = c.had_secrets;
    s.startup_had_cont_enc = c.had_cont_enc;
    s.startup_env = startup.get();
    char** got = qel::build_child_env(env.get(), nullptr, nullptr, s);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(to_strings(got), c.want);
    qel::free_child_env(got);
  }
}

TEST(ChildEnv, FnwardenLeavesTheCallersEnvironment) {
  EnvArray env({"A=1", "TAVIK_BIN=/x"});
  qel::ChildEnvSettings s = base_settings();
  s.fnwarden = true;
  EXPECT_EQ(qel::build_child_env(env.get(), "/bin/sh", "abc", s), nullptr);
}

TEST(ChildEnv, NullEnvironmentGetsOurEntries) {
  char** got = qel::build_child_env(nullptr, "/bin/sh", nullptr, base_settings());
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(to_strings(got), (Strings{kPreloadLib, "TAVIK_BIN=/bin/sh"}));
  qel::free_child_env(got);
}

TEST(ChildEnv, LargeEnvironmentIsCopiedWhole) {
  // Far more entries than any fixed capacity: every one reaches the child.
  Strings big;
  for (int i = 0; i < 20000; ++i) big.push_back("V" + std::to_string(i) + "=" + std::to_string(i));
  EnvArray env(big);
  char** got = qel::build_child_env(env.get(), nullptr, nullptr, base_settings());
  ASSERT_NE(got, nullptr);
  Strings want = big;
  want.insert(want.begin(), kPreloadLib);
  EXPECT_EQ(to_strings(got), want);
  qel::free_child_env(got);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// In a forked child: builds env under an address-space limit a little above
// what the process uses; exits 0 when the result is null.
[[noreturn]] void build_with_little_memory(char** env) {
  long pages = 0;
  FILE* f = fopen("/proc/self/statm", "r");
  if (f == nullptr || fscanf(f, "%ld", &pages) != 1) _exit(2);
  fclose(f);
  rlim_t limit = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (16u << 20);
  struct rlimit rl = {limit, limit};
  if (setrlimit(RLIMIT_AS, &rl) != 0) _exit(3);
  char** got = qel::build_child_env(env, nullptr, nullptr, base_settings());
  _exit(got == nullptr ? 0 : 1);
}

TEST(ChildEnvDeathTest, NoMemoryGivesTheCallersEnvironmentNotAPartOfIt) {
  // One entry too big to copy under the limit: a builder that skipped it
  // would hand the child an environment without it.
  std::string big = "BIG=" + std::string(64u << 20, 'x');
  EnvArray env({"A=1", big, "B=2"});
  EXPECT_EXIT(build_with_little_memory(env.get()), ::testing::ExitedWithCode(0), "");
}
#endif

// The process-level entry points read the context record; these fixtures set
// it up with a library path that exists and restore it afterwards.
class ProcessEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lib_ = dir_.write("qellib.so", "");
    saved_lib_ = qel::g_ctx.lib_path;
    saved_modes_[0] = qel::g_ctx.fnwarden;
    saved_modes_[1] = qel::g_ctx.boxwarden;
    saved_modes_[2] = qel::g_ctx.qellib_ld;
    qel::g_ctx.lib_path = lib_.data();
    qel::g_ctx.fnwarden = qel::g_ctx.boxwarden = qel::g_ctx.qellib_ld = 0;
    qellib_set_contencrypt(nullptr);
    qellib_free_startup_env();
  }
  void TearDown() override {
    qel::g_ctx.lib_path = saved_lib_;
    qel::g_ctx.fnwarden = saved_modes_[0];
    qel::g_ctx.boxwarden = saved_modes_[1];
    qel::g_ctx.qellib_ld = saved_modes_[2];
    qel::g_ctx.debug_level = 0;
    qellib_free_startup_env();
  }
  qeltest::TempDir dir_;
  std::string lib_;
  char* saved_lib_ = nullptr;
  uint32_t saved_modes_[3] = {};
};

TEST_F(ProcessEnvTest, FromEnvironLeavesEnvironAlone) {
  qeltest::ScopedEnv marker("QEL_TEST_MARK", "1");
  char** before = environ;
  Strings before_texts = to_strings(environ);
  char** got = qel::build_child_env_from_environ("/bin/true", nullptr);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(environ, before);
  EXPECT_EQ(to_strings(environ), before_texts);
  Strings child = to_strings(got);
  ASSERT_FALSE(child.empty());
  EXPECT_EQ(child[0].rfind("LD_PRELOAD=" + lib_, 0), 0u) << child[0];
  EXPECT_NE(std::find(child.begin(), child.end(), "QEL_TEST_MARK=1"), child.end());
  EXPECT_NE(std::find(child.begin(), child.end(), "TAVIK_BIN=/bin/true"), child.end());
  qel::free_child_env(got);

  qel::g_ctx.fnwarden = 1;
  EXPECT_EQ(qel::build_child_env_from_environ("/bin/true", nullptr), nullptr);
}

TEST_F(ProcessEnvTest, RestoreReplacesThePointer) {
  EnvArray env({"A=1"});
  char** envp = env.get();
  EXPECT_EQ(qellib_restore_environment(&envp, "/bin/true", nullptr), 0);
  ASSERT_NE(envp, env.get());
  EXPECT_EQ(to_strings(envp), (Strings{"LD_PRELOAD=" + lib_, "TAVIK_BIN=/bin/true", "A=1"}));
  qel::free_child_env(envp);

  // fnwarden: success without a change; null pointers: failure.
  qel::g_ctx.fnwarden = 1;
  envp = env.get();
  EXPECT_EQ(qellib_restore_environment(&envp, "/bin/true", nullptr), 0);
  EXPECT_EQ(envp, env.get());
  qel::g_ctx.fnwarden = 0;
  char** null_env = nullptr;
  EXPECT_EQ(qellib_restore_environment(&null_env, "/bin/true", nullptr), 1);
  EXPECT_EQ(qellib_restore_environment(nullptr, "/bin/true", nullptr), 1);
}

TEST_F(ProcessEnvTest, StartupEntriesAreSavedAndRestoredInChildren) {
  qeltest::ScopedEnv placeholder("QEL_TEST_DB", "{dbtoken}");
  qeltest::ScopedEnv encoded("QEL_TEST_ENC", "tavik-enc:QUJDRA==");
  qeltest::ScopedEnv secrets("TAVIK_SECRETS", "1");
  qeltest::ScopedEnv enc("TAVIK_CONT_LVL_ENCRYPT", nullptr);
  qellib_save_startup_env();
  Strings saved = to_strings(qel::g_ctx.startup_env);
  EXPECT_NE(std::find(saved.begin(), saved.end(), "QEL_TEST_DB={dbtoken}"), saved.end());
  for (const auto& e : saved)
    EXPECT_TRUE(e.find("={") != std::string::npos || e.find("=tavik-enc:") != std::string::npos ||
                e.find("=enc:") != std::string::npos)
        << e;

  // What start-up substitution and the secret loader do afterwards.
  setenv("QEL_TEST_DB", "s3cr3t", 1);
  setenv("QEL_TEST_ENC", "d3c0d3d", 1);
  unsetenv("TAVIK_SECRETS");
  char** got = qellib_set_environment(environ, nullptr, nullptr);
  ASSERT_NE(got, nullptr);
  Strings child = to_strings(got);
  EXPECT_NE(std::find(child.begin(), child.end(), "QEL_TEST_DB={dbtoken}"), child.end());
  EXPECT_EQ(std::find(child.begin(), child.end(), "QEL_TEST_DB=s3cr3t"), child.end());
  // A decoded value goes to children in its encrypted form.
  EXPECT_NE(std::find(child.begin(), child.end(), "QEL_TEST_ENC=tavik-enc:QUJDRA=="), child.end());
  EXPECT_EQ(std::find(child.begin(), child.end(), "QEL_TEST_ENC=d3c0d3d"), child.end());
  EXPECT_NE(std::find(child.begin(), child.end(), "TAVIK_SECRETS=1"), child.end());
  qel::free_child_env(got);

  qellib_free_startup_env();
  EXPECT_EQ(qel::g_ctx.startup_env, nullptr);
}

TEST_F(ProcessEnvTest, LogShowsSecretsByNameOnly) {
  qeltest::ScopedEnv placeholder("QEL_TEST_DB", "{dbtoken}");
  qeltest::ScopedEnv encoded("QEL_TEST_ENC", "tavik-enc:QUJDRA==");
  qeltest::ScopedEnv key("QEL_TEST_API_KEY", "k-e-y");
  qeltest::ScopedEnv plain("QEL_TEST_PLAIN", "visible");
  qel::g_ctx.debug_level = 2;
  std::string at_startup = capture_stderr([] {
    qellib_show_env_var();
    qellib_save_startup_env();
  });
  // After substitution and decoding the values are clear text.
  setenv("QEL_TEST_DB", "s3cr3t", 1);
  setenv("QEL_TEST_ENC", "d3c0d3d", 1);
  std::string later = capture_stderr([] { qellib_show_env_var(); });

  for (const std::string& log : {at_startup, later}) {
    EXPECT_NE(log.find("QEL_TEST_DB=<hidden>"), std::string::npos) << log;
    EXPECT_NE(log.find("QEL_TEST_ENC=<hidden>"), std::string::npos);
    EXPECT_NE(log.find("QEL_TEST_API_KEY=<hidden>"), std::string::npos);
    EXPECT_NE(log.find("QEL_TEST_PLAIN=visible"), std::string::npos);
    for (const char* secret : {"dbtoken", "QUJDRA", "k-e-y", "s3cr3t", "d3c0d3d"})
      EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

TEST(EnvSensitive, Predicate) {
  char startup0[] = "DB={tok}";
  char* startup[] = {startup0, nullptr};
  char decoded0[] = "CIPHER";
  char* decoded[] = {decoded0, nullptr};
  struct Case {
    const char* entry;
    bool want;
  } kCases[] = {
      {"HOME=/root", false},                  // ordinary
      {"X={token}", true},                    // placeholder
      {"X=a={token}", true},                  // placeholder after '='
      {"X=tavik-enc:AAAA", true},             // encoded
      {"X=enc:AAAA", true},                   // encoded, short prefix
      {"DB=clear", true},                     // substituted at start-up
      {"DB_user=clear", true},                // member of a multi-value secret
      {"DBX=clear", false},                   // another variable sharing a prefix
      {"CIPHER=clear", true},                 // decoded at start-up
      {"AWS_SECRET_ACCESS_KEY=x", true},      // credentials by name
      {"AWS_SESSION_TOKEN=x", true},
      {"db_password=x", true},                // any case
      {"MYSQL_PASSWD=x", true},
      {"GOOGLE_APPLICATION_CREDENTIALS=/k", true},
      {"PATH=/usr/bin:/bin", false},
      {"PWD=/", false},                       // the working directory is no password
      {"NOEQUALS_TOKEN", true},               // name only
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(qel::env_entry_is_sensitive(c.entry, startup, decoded), c.want);
  }
  EXPECT_FALSE(qel::env_entry_is_sensitive("DB=clear", nullptr, nullptr));
}

TEST(EnvEntries, RemovePath) {
  struct Case {
    const char* entry;
    const char* path;
    const char* want;
  } kCases[] = {
      {"LD_PRELOAD=/a.so:/b.so", "/a.so", "LD_PRELOAD=/b.so"},      // first, with its ':'
      {"LD_PRELOAD=/a.so: /b.so", "/a.so", "LD_PRELOAD=/b.so"},     // ':' and a blank
      {"LD_PRELOAD=/a.so /b.so", "/a.so", "LD_PRELOAD=/b.so"},      // blank
      {"LD_PRELOAD=/b.so:/a.so", "/a.so", "LD_PRELOAD=/b.so"},      // last: trailing ':' dropped
      {"LD_PRELOAD=/b.so:/a.so:/c.so", "/a.so", "LD_PRELOAD=/b.so:/c.so"},  // middle
      {"LD_PRELOAD=/a.so", "/a.so", "LD_PRELOAD="},                 // only item
      {"PATH=/usr/bin:/bin", "/bin", "PATH=/usr/bin"},              // whole items only
      {"LD_PRELOAD=/x/a.so", "/a.so", "<null>"},                    // a suffix is not the item
      {"LD_PRELOAD=/b.so", "/a.so", "<null>"},                      // absent
      {"LD_PRELOAD=/b.so", "", "<null>"},                           // empty path
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.entry) + " - " + c.path);
    EXPECT_EQ(text_or_null(qellib_env_remove_path(c.entry, c.path)), c.want);
  }
  EXPECT_EQ(qellib_env_remove_path(nullptr, "/a"), nullptr);
  EXPECT_EQ(qellib_env_remove_path("A=/a", nullptr), nullptr);
}

TEST(EnvEntries, PrependNameFindAdd) {
  EXPECT_EQ(text_or_null(qellib_env_prepend_path("LD_PRELOAD=/b.so", "/a.so")),
            "LD_PRELOAD=/a.so /b.so");
  EXPECT_EQ(text_or_null(qellib_env_prepend_path("LD_PRELOAD=", "/a.so")), "LD_PRELOAD=/a.so");
  EXPECT_EQ(text_or_null(qellib_env_prepend_path("NOEQUALS", "/a.so")), "<null>");

  struct Case {
    const char* text;
    char ch;
    int include;
    const char* want;
  } kCases[] = {
      {"NAME=v=w", '=', 1, "NAME="},   // up to the first, with it
      {"NAME=v", '=', 0, "NAME"},      // without it
      {"=v", '=', 1, "<null>"},        // character first: no name
      {"NAME", '=', 1, "<null>"},      // character absent
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(text_or_null(qellib_env_name(c.text, c.ch, c.include)), c.want);
  }

  EnvArray env({"LD_PRELOADX=1", "LD_PRELOAD=/a.so"});
  EXPECT_STREQ(qellib_env_find(env.get(), "LD_PRELOAD="), "LD_PRELOAD=/a.so");
  EXPECT_EQ(qellib_env_find(env.get(), "HOME="), nullptr);
  EXPECT_EQ(qellib_env_find(nullptr, "HOME="), nullptr);

  char** added = qellib_add_env_var(nullptr, "A=1");
  added = qellib_add_env_var(added, "B=2");
  EXPECT_EQ(to_strings(added), (Strings{"A=1", "B=2"}));
  EXPECT_EQ(qellib_env_count(added), 2);
  EXPECT_EQ(qellib_env_count(nullptr), 0);
  qel::free_child_env(added);
}

}  // namespace
