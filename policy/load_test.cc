// The load pass under a temporary runtime directory: image profile and mode
// record, what survives a pass, canonical rule paths, file reading and the
// reload test.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/internal.h"
#include "core/native.h"
#include "core/locks.h"
#include "context/internal.h"
#include "policy/internal.h"
#include "policy/test_helpers.h"
#include "qellib/context.h"
#include "support/test_util.h"

namespace {

using qeltest::LogCapture;
using qeltest::simple_profile;
using qeltest::TempDir;

class LoadTest : public qeltest::PolicyStateTest {
 protected:
  const char* root() const { return dir_.path().c_str(); }
  void pass() { qel::load_policies_at(root()); }
  TempDir dir_;
};

TEST_F(LoadTest, ModeRecordDecidesEveryPolicyOfThePass) {
  struct Case {
    const char* what;
    std::string mode_file;  // empty: no mode.dat
    int32_t profile_enforce;
    const char* runtime_json;
    int profile_mode, runtime_mode, protection;
    const char* log;
  } kCases[] = {
      {"enforcing record", qeltest::mode_record(1), -1, R"({"name":"rt"})", 1, 1, 1, nullptr},
      {"policy not enforced", qeltest::mode_record(1), 0, R"({"name":"rt","enforce":false})", 0, 0, 1, nullptr},
      {"audit-only record wins over enforce", qeltest::mode_record(0), 1, R"({"name":"rt","enforce":true})", 0, 0,
       1, nullptr},
      {"wrong profile enforce", qeltest::mode_record(1), 7, R"({"name":"rt"})", 0, 1, 1,
       "qellib_read_acl_policy, wrong value of profile enforce = 7"},
      {"no mode file", "", 1, R"({"name":"rt"})", 0, 0, 1, "qellib_read_acl_policy_mode: failed open"},
      {"short mode file", std::string("\x01\x00\x00\x00\x00\x00\x00", 7), 1, R"({"name":"rt"})", 1, 1, 1,
       "qellib_read_acl_policy_mode: failed read from"},
      {"protection off in the record", qeltest::mode_record(1, 0, 0, 0), 1, R"({"name":"rt"})", 1, 1, 0, nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    reset();
    TempDir d;
    d.write("cont/policy.dat", simple_profile("image", c.profile_enforce));
    if (!c.mode_file.empty()) d.write("mode/mode.dat", c.mode_file);
    d.write("rtpol/rt.json", c.runtime_json);
    d.write("cont/cont.info", "rt_policies='rt'\n");
    LogCapture log(1);
    ASSERT_EQ(qel::read_cont_info_file_at(d.path().c_str()), 0);
    qel::load_policies_at(d.path().c_str());
    log.stop();
    ASSERT_EQ(qellib_policies_number(), 2);
    ASSERT_NE(policy_at(0), nullptr);
    ASSERT_NE(policy_at(1), nullptr);
    EXPECT_EQ(policy_at(0), qellib_get_image_profile());
    EXPECT_EQ(policy_at(0)->policy_type, 1u);
    EXPECT_EQ(policy_at(0)->mode, c.profile_mode);
    EXPECT_EQ(policy_at(1)->policy_type, 3u);
    EXPECT_EQ(policy_at(1)->mode, c.runtime_mode);
    EXPECT_EQ(qellib_runtime_protection_on(), c.protection);
    if (c.log != nullptr) {
      EXPECT_TRUE(log.has(c.log)) << log.text();
    }
  }
}

TEST_F(LoadTest, ShortModeFileWithoutRuntimePolicyLeavesProtectionOff) {
  dir_.write("cont/policy.dat", simple_profile("image", 1));
  dir_.write("mode/mode.dat", std::string("\x01\x00\x00\x00\x00\x00\x00", 7));
  pass();
  ASSERT_EQ(qellib_policies_number(), 1);
  EXPECT_EQ(qellib_runtime_protection_on(), 0);
  EXPECT_EQ(qel::pstate().policy_mode[0], 1);  // the bytes read stay
}

TEST_F(LoadTest, ForcedAuditBytesSwitchAuditingOn) {
  dir_.write("cont/policy.dat", simple_profile("image", 1));
  dir_.write("mode/mode.dat", qeltest::mode_record(1, 1, 1));
  pass();
  ASSERT_NE(qellib_get_image_profile(), nullptr);
  EXPECT_EQ(qellib_get_image_profile()->audit_process_cmdline, 1);
  EXPECT_EQ(qellib_get_image_profile()->audit_all_processes, 1);
  EXPECT_TRUE(qellib_is_control_flag_enabled(CTL_AUDIT_ALL_PROCESSES));
}

TEST_F(LoadTest, ImageProfileIsLookedForInOrder) {
  struct Case {
    const char* what;
    std::vector<std::string> present;  // relative paths holding a profile, named by their place
    const char* want;                  // name of the profile loaded, or null
  } kCases[] = {
      {"container place first", {"cont/policy.dat", "policy/policy.dat", "cont/image/policy.dat"}, "cont"},
      {"policy directory second", {"policy/policy.dat", "cont/image/policy.dat"}, "policy"},
      {"image directory last", {"cont/image/policy.dat"}, "image"},
      {"none", {}, nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    reset();
    TempDir d;
    for (const std::string& rel : c.present) {
      std::string place = rel.substr(0, rel.find('/'));
      if (rel.find("image") != std::string::npos) place = "image";
      d.write(rel, simple_profile(place, 1));
    }
    LogCapture log(1);
    qel::load_policies_at(d.path().c_str());
    log.stop();
    if (c.want == nullptr) {
      EXPECT_EQ(qellib_get_image_profile(), nullptr);
      EXPECT_TRUE(log.has("qellib_read_acl_policy, no such file " + d.path() + "/cont/image/policy.dat"));
    } else {
      ASSERT_NE(qellib_get_image_profile(), nullptr);
      EXPECT_STREQ(qellib_get_image_profile()->name, c.want);
    }
  }
}

TEST_F(LoadTest, BrokenImageProfileIsDroppedAndLogged) {
  dir_.write("cont/policy.dat", "NOPE and more bytes");
  LogCapture log(1);
  pass();
  log.stop();
  EXPECT_EQ(qellib_policies_number(), 0);
  EXPECT_EQ(qellib_get_image_profile(), nullptr);
  EXPECT_TRUE(log.has("qellib_read_acl_policy: failed to parse policy file " + dir_.path() + "/cont/policy.dat"));
}

TEST_F(LoadTest, NextPassWithoutProfileLeavesNothingPointingAtFreedRecords) {
  dir_.write("cont/policy.dat", simple_profile("image", 1));
  pass();
  qellib_policy* p = qellib_get_image_profile();
  ASSERT_NE(p, nullptr);
  qellib_set_act_policy(p);
  qellib_set_act_policy_name(p->name);
  qellib_set_act_policy_type(p->type);
  unlink((dir_.path() + "/cont/policy.dat").c_str());
  pass();
  EXPECT_EQ(qellib_policies_number(), 0);
  EXPECT_EQ(qellib_get_image_profile(), nullptr);
  EXPECT_EQ(qellib_get_act_policy(), nullptr);
  EXPECT_EQ(qellib_get_act_policy_name(), nullptr);
  EXPECT_EQ(qellib_get_act_policy_type(), nullptr);
}

TEST_F(LoadTest, PassRebuildsFlagsAndForensicsMark) {
  dir_.write("rtpol/f.json", std::string(R"({"name":")") + kForensicsPolicyName + R"(","max_processes":5})");
  dir_.write("rtpol/b.json", R"({"name":"b","block_executables":["/x"]})");
  dir_.write("cont/cont.info", "rt_policies='f','b'\n");
  ASSERT_EQ(qel::read_cont_info_file_at(root()), 0);
  pass();
  EXPECT_EQ(qellib_policies_number(), 2);
  EXPECT_EQ(qel::pstate().forensics_policy_loaded, 1u);
  EXPECT_EQ(qellib_get_controls_flag(), static_cast<uint32_t>(CTL_BLOCK_EXEC));  // forensics adds nothing
  dir_.write("cont/cont.info", "rt_policies='b'\n");
  ASSERT_EQ(qel::read_cont_info_file_at(root()), 0);
  pass();
  EXPECT_EQ(qellib_policies_number(), 1);
  EXPECT_EQ(qel::pstate().forensics_policy_loaded, 0u);
  EXPECT_GT(qel::pstate().policies_load_time, 0);
}

TEST_F(LoadTest, RulePathsGetTheirCanonicalForm) {
  dir_.write("real/dir/file", "x");
  ASSERT_EQ(symlink((dir_.path() + "/real").c_str(), (dir_.path() + "/link").c_str()), 0);
  const std::string r = dir_.path() + "/real";
  const std::string l = dir_.path() + "/link";
  struct Case {
    std::string path;
    uint8_t mode;
    char kind;
    std::string want;
  } kCases[] = {
      {l + "/dir/file", QELLIB_RULE_READONLY, 'f', r + "/dir/file"},  // symbolic link resolved
      {l + "/dir/", QELLIB_RULE_READONLY, 'd', r + "/dir/"},           // directory keeps its slash
      {l + "/dir", QELLIB_RULE_EXC_READONLY, 'f', r + "/dir"},         // a file rule gets none
      {r + "/dir", QELLIB_RULE_READONLY, 'd', r + "/dir/"},            // written without it, as a profile may
      {"/proc/self/exe", QELLIB_RULE_ALLOW_EXEC, 'f', "/proc/self/exe"},  // never resolved
      {"relative/x", QELLIB_RULE_BLOCK_EXEC, 'f', "relative/x"},        // kept as written
      {l + "/missing", QELLIB_RULE_READONLY, 'f', r + "/missing"},      // a missing leaf under a real directory
      {"/" + std::string(PATH_MAX + 10, 'p'), QELLIB_RULE_READONLY, 'f',
       "/" + std::string(PATH_MAX + 10, 'p')},  // longer than any path
  };
  qellib_policy p{};
  p.nrules = sizeof kCases / sizeof kCases[0];
  p.rules = static_cast<qellib_rule*>(calloc(p.nrules, sizeof(qellib_rule)));
  for (uint32_t i = 0; i < p.nrules; ++i) {
    p.rules[i].path = strdup(kCases[i].path.c_str());
    p.rules[i].mode = kCases[i].mode;
    p.rules[i].kind = kCases[i].kind;
  }
  p.exec_lockdown = 1;
  p.exec_lockdown_white_list.items = static_cast<char**>(calloc(3, sizeof(char*)));
  p.exec_lockdown_white_list.items[0] = strdup((l + "/dir/file").c_str());
  p.exec_lockdown_white_list.items[1] = strdup((l + "/*").c_str());
  p.exec_lockdown_white_list.items[2] = strdup("tool");
  p.exec_lockdown_white_list.count = 3;
  p.exceptional_monitored_files_processes.items = static_cast<char**>(calloc(1, sizeof(char*)));
  p.exceptional_monitored_files_processes.items[0] = strdup((l + "/dir/file").c_str());
  p.exceptional_monitored_files_processes.count = 1;
  p.monitored_files_processes.items = static_cast<char**>(calloc(1, sizeof(char*)));
  p.monitored_files_processes.items[0] = strdup((l + "/dir/file").c_str());
  p.monitored_files_processes.count = 1;
  EXPECT_EQ(qellib_extend_policy_rules(&p), 0);
  for (uint32_t i = 0; i < p.nrules; ++i) {
    SCOPED_TRACE(kCases[i].path.substr(0, 80));
    EXPECT_EQ(std::string(p.rules[i].epath), kCases[i].want);
  }
  EXPECT_EQ(std::string(p.exec_lockdown_white_list.items[0]), r + "/dir/file");
  EXPECT_EQ(std::string(p.exec_lockdown_white_list.items[1]), l + "/*");  // patterns stay
  EXPECT_STREQ(p.exec_lockdown_white_list.items[2], "tool");
  EXPECT_EQ(std::string(p.exceptional_monitored_files_processes.items[0]), r + "/dir/file");
  EXPECT_EQ(std::string(p.monitored_files_processes.items[0]), l + "/dir/file");  // left as written
  qellib_clean_policy(&p);
}

TEST_F(LoadTest, LoadFileChecksWhatItFinds) {
  std::string ok = dir_.write("ok", std::string("a\0b", 3));
  std::string empty = dir_.write("empty", "");
  std::string big = dir_.write("big", "");
  ASSERT_EQ(truncate(big.c_str(), static_cast<off_t>(qel::kMaxPolicyFileSize) + 1), 0);
  std::string fifo = dir_.path() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  int keep_open = open(fifo.c_str(), O_RDWR | O_NONBLOCK);  // so opening the reader does not block
  ASSERT_GE(keep_open, 0);
  struct Case {
    std::string path;
    int rc;
    size_t size;
  } kCases[] = {
      {ok, 0, 3},                        // bytes kept whole, NUL included
      {empty, 0, 0},                     // an empty file is an empty text
      {big, 1, 0},                       // beyond the limit
      {fifo, 1, 0},                      // no size to take
      {dir_.path() + "/missing", 1, 0},  // cannot be opened
  };
  LogCapture log(1);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    char* data = nullptr;
    size_t size = 99;
    ASSERT_EQ(qellib_load_file(c.path.c_str(), &data, &size), c.rc);
    if (c.rc == 0) {
      ASSERT_NE(data, nullptr);
      EXPECT_EQ(size, c.size);
      EXPECT_EQ(data[size], '\0');
      EXPECT_EQ(std::string(data, size), qeltest::read_file(c.path));
    } else {
      EXPECT_EQ(data, nullptr);
    }
    free(data);
  }
  log.stop();
  close(keep_open);
  EXPECT_TRUE(log.has("Failed to open file '" + dir_.path() + "/missing', error = 2"));
  EXPECT_EQ(qellib_load_file(nullptr, nullptr, nullptr), 1);
}

ssize_t (*g_real_read)(int, void*, size_t);
// Half of what is asked, then the end: a file that reads shorter than its size.
ssize_t half_read(int fd, void* buf, size_t n) {
  static int calls;
  if (++calls % 2 == 0) return 0;
  return g_real_read(fd, buf, n / 2);
}

TEST_F(LoadTest, LoadFileFailsOnAShortRead) {
  std::string path = dir_.write("p.json", R"({"name":"cut"})");
  g_real_read = qel::ensure_native(_C_read, "read");
  ASSERT_NE(g_real_read, nullptr);
  auto saved = _C_read;
  _C_read = half_read;
  char* data = nullptr;
  size_t size = 0;
  LogCapture log(1);
  int rc = qellib_load_file(path.c_str(), &data, &size);
  _C_read = saved;
  log.stop();
  EXPECT_EQ(rc, 1);  // half a document is no document
  EXPECT_EQ(data, nullptr);
  EXPECT_TRUE(log.has("'" + path + "' kept changing while it was read, not taken"));
}

// Reads that find nothing for the first g_empty_reads calls: a file a writer
// rewrites in place, caught again and again between truncation and write.
int g_empty_reads;
ssize_t empty_then_real_read(int fd, void* buf, size_t n) {
  if (g_empty_reads > 0) {
    --g_empty_reads;
    return 0;
  }
  return g_real_read(fd, buf, n);
}

bool take_text(const char* data, size_t size, void* ctx) {
  static_cast<std::string*>(ctx)->assign(data, size);
  return true;
}

// A new process has no earlier version to fall back on: a policy file, mode
// record or container information that changes under every one of a read's
// tries is waited for and then taken whole, never given up on (which would
// leave the process without that policy).
TEST_F(LoadTest, AFileChangingUnderEveryReadIsWaitedFor) {
  const std::string policy = dir_.write("rtpol/p.json", R"({"name":"p"})");
  const std::string mode(8, '\1');
  dir_.write("mode/mode.dat", mode);
  const std::string info = "contid=web-1\nrt_policies='p'\n";
  dir_.write("cont/cont.info", info);
  struct Case {
    const char* what;
    std::string (*load)(const char* root, const std::string& policy);
    std::string want;
  } kCases[] = {
      {"runtime policy",
       [](const char*, const std::string& path) {
         std::string text;
         return qel::load_policy_parsed(path.c_str(), take_text, &text) == 0 ? text : "<failed>";
       },
       R"({"name":"p"})"},
      {"mode record",
       [](const char* root, const std::string&) {
         uint8_t area[8] = {};
         return qel::read_acl_policy_mode_at(root, area) == 0 ? std::string(reinterpret_cast<char*>(area), 8)
                                                              : "<failed>";
       },
       mode},
      {"container information",
       [](const char* root, const std::string&) {
         char* data = nullptr;
         size_t len = 0;
         if (qel::read_cont_info_file_data_at(root, &data, &len) != 0) return std::string("<failed>");
         std::string text(data, len);
         free(data);
         return text;
       },
       info},
  };
  g_real_read = qel::ensure_native(_C_read, "read");
  ASSERT_NE(g_real_read, nullptr);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    reset();
    auto saved = _C_read;
    _C_read = empty_then_real_read;
    // More empty reads than one read of the file tries.
    g_empty_reads = 20;
    std::string got = c.load(root(), policy);
    _C_read = saved;
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(g_empty_reads, 0);
  }
}

TEST_F(LoadTest, BoundedReadTakesAtMostTheBuffer) {
  std::string path = dir_.write("data", "0123456789");
  char buf[4];
  size_t size = sizeof buf;
  ASSERT_EQ(qellib_read_policy_data(buf, &size, path.c_str()), 0);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(std::string(buf, 4), "0123");
  size = sizeof buf;
  EXPECT_EQ(qellib_read_policy_data(buf, &size, (dir_.path() + "/none").c_str()), 1);
}

TEST_F(LoadTest, BoxwardenModeFile) {
  qel::g_ctx.boxwarden = 1;
  struct Case {
    const char* content;  // null: no file
    int mode;
  } kCases[] = {{"0", 0}, {"1", 1}, {nullptr, 1}, {"x", 1}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.content != nullptr ? c.content : "absent");
    TempDir d;
    if (c.content != nullptr) d.write("mode/mode_bw.txt", c.content);
    d.write("policy/p.json", R"({"name":"p"})");
    d.write("cont/cont.info", "rt_policies='p'\n");
    while (qellib_policies_number() > 0) qel::release_policies();
    ASSERT_EQ(qel::read_cont_info_file_at(d.path().c_str()), 0);
    qel::load_policies_at(d.path().c_str());
    ASSERT_EQ(qellib_policies_number(), 1);
    ASSERT_NE(policy_at(0), nullptr);
    EXPECT_EQ(policy_at(0)->mode, c.mode);
  }
}

// The reload test, with the clock given by the test.
class ReloadTest : public LoadTest {
 protected:
  void SetUp() override {
    LoadTest::SetUp();
    info_ = dir_.write("cont/cont.info", "contid=one\n");
    pass();  // remembers the watched files
  }
  // Tick 0: no clock reading, so every boxwarden call looks at the marker.
  int check(int64_t now, int64_t tick = 0) { return qel::policies_reload_needed_at(root(), now, tick); }
  // Gives the file a modification time one nanosecond on: a touch within
  // the same second.
  static void nudge(const std::string& path) {
    struct timespec t = mtime_of(path);
    t.tv_nsec = (t.tv_nsec + 1) % 1000000000;
    set_mtime(path, t);
  }
  // Sets the modification (and access) time of a file exactly.
  static void set_mtime(const std::string& path, const struct timespec& t) {
    struct timespec ts[2] = {t, t};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
  }
  static struct timespec mtime_of(const std::string& path) {
    struct stat st{};
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    return st.st_mtim;
  }
  std::string info_;
};

TEST_F(ReloadTest, NothingChangedMeansNoPass) {
  EXPECT_EQ(check(1000), 0);
  EXPECT_EQ(check(2000), 0);
}

TEST_F(ReloadTest, ChangeInTheSameSecondIsSeen) {
  struct timespec t = mtime_of(info_);
  // Rewritten within the same second as the pass: only the nanoseconds differ.
  dir_.write("cont/cont.info", "contid=two\n");
  struct timespec same_second = t;
  same_second.tv_nsec = (t.tv_nsec + 1) % 1000000000;
  if (same_second.tv_nsec == 0) same_second.tv_nsec = 2;
  set_mtime(info_, same_second);
  LogCapture log(1);
  EXPECT_EQ(check(1000), 1);
  log.stop();
  EXPECT_TRUE(log.has("File " + info_ + " is modified, reload all policies"));
  EXPECT_EQ(check(2000), 0);  // seen once
}

TEST_F(ReloadTest, ReplacedFileWithTheSameTimeIsSeen) {
  struct timespec t = mtime_of(info_);
  std::string fresh = dir_.write("cont/cont.info.new", "contid=xyz\n");  // same size as before
  set_mtime(fresh, t);
  ASSERT_EQ(rename(fresh.c_str(), info_.c_str()), 0);
  EXPECT_EQ(check(1000), 1);
}

TEST_F(ReloadTest, ChecksAreTenSecondsApart) {
  EXPECT_EQ(check(1000), 0);
  dir_.write("cont/cont.info", "contid=three\n");
  EXPECT_EQ(check(1005), 0);  // too soon after the last check
  EXPECT_EQ(check(1010), 0);  // still not more than ten seconds
  EXPECT_EQ(check(1011), 1);
}

TEST_F(ReloadTest, EveryWatchedFileCounts) {
  const char* kFiles[] = {"cont/policy.dat", "policy/policy.dat", "cont/image/policy.dat", "mode/mode.dat"};
  int64_t now = 1000;
  for (const char* rel : kFiles) {
    SCOPED_TRACE(rel);
    dir_.write(rel, "x");
    EXPECT_EQ(check(now += 20), 1);
    EXPECT_EQ(check(now += 20), 0);
    unlink((dir_.path() + "/" + rel).c_str());  // a removal is a change too
    EXPECT_EQ(check(now += 20), 1);
  }
}

TEST_F(ReloadTest, BoxwardenMarkerAndTestMode) {
  qel::g_ctx.boxwarden = 1;
  EXPECT_EQ(check(1), 0);  // no marker
  std::string marker = dir_.write("boxwarden/.reload", "");
  EXPECT_EQ(check(2), 1);
  EXPECT_EQ(qel::pstate().boxwarden_reload_time, 2);
  EXPECT_EQ(check(3), 0);
  nudge(marker);
  EXPECT_EQ(check(4), 1);  // touched within the same second
  qeltest::ScopedEnv env("TAVIK_ENV", "test");
  EXPECT_EQ(check(5), 1);
  EXPECT_EQ(check(6), 1);
}

// Within one tick of the coarse clock the marker is looked at once; the
// next tick sees a touch made meanwhile. Test mode looks on every call.
TEST_F(ReloadTest, BoxwardenMarkerIsLookedAtOncePerTick) {
  qel::g_ctx.boxwarden = 1;
  std::string marker = dir_.write("boxwarden/.reload", "");
  EXPECT_EQ(check(1, 100), 1);  // a new marker
  nudge(marker);
  EXPECT_EQ(check(1, 100), 0);  // same tick: not looked at again
  EXPECT_EQ(check(1, 100), 0);
  EXPECT_EQ(check(1, 101), 1);  // the next tick sees the touch
  EXPECT_EQ(check(1, 101), 0);
  EXPECT_EQ(check(1, 102), 0);  // looked at, nothing changed
  nudge(marker);
  EXPECT_EQ(check(1, 0), 1);    // no clock reading: looked at at once
  {
    qeltest::ScopedEnv env("TAVIK_ENV", "test");
    EXPECT_EQ(check(1, 103), 1);
    EXPECT_EQ(check(1, 103), 1);  // every call, whatever the tick
    nudge(marker);
    EXPECT_EQ(check(1, 103), 1);
  }
  // The touch seen in test mode was remembered: out of it, nothing is due.
  EXPECT_EQ(check(1, 104), 0);
}

// A forked child looks at the marker on its first call, even within the
// tick in which its parent last looked.
TEST_F(ReloadTest, ForkedChildLooksAtTheMarkerAtOnce) {
  qel::install_fork_handlers();
  qel::g_ctx.boxwarden = 1;
  std::string marker = dir_.write("boxwarden/.reload", "");
  ASSERT_EQ(check(1, 200), 1);
  nudge(marker);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(check(1, 200) == 1 ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(check(1, 200), 0);  // the parent still waits for its next tick
}

TEST_F(ReloadTest, FnwardenNeverReloads) {
  qel::g_ctx.fnwarden = 1;
  dir_.write("cont/cont.info", "contid=changed\n");
  EXPECT_EQ(check(5000), 0);
}

// Threads asking the reload test while the files change, each running a
// pass under the policy lock when told to, as the interposers do.
TEST_F(ReloadTest, ConcurrentChecksRunWholePasses) {
  dir_.write("rtpol/a.json", R"({"name":"a"})");
  std::atomic<int64_t> clock{100};
  std::atomic<int> passes{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        if (qel::policies_reload_needed_at(root(), clock.fetch_add(11), 0) == 1) {
          qel::PolicyLockGuard lock;
          qel::read_cont_info_file_at(root());
          qel::load_policies_at(root());
          passes.fetch_add(1);
        }
      }
    });
  }
  for (int i = 0; i < 50; ++i) {
    dir_.write("cont/cont.info", i % 2 == 0 ? "rt_policies='a'\n" : "contid=x\n");
    usleep(1000);
  }
  dir_.write("cont/cont.info", "rt_policies='a'\n");
  // Bounded wait for the pass that takes the last change.
  auto loaded = [] {
    qel::PolicyLockGuard lock;
    return qellib_policies_number();
  };
  for (int i = 0; i < 2000 && !(passes.load() > 0 && loaded() == 1); ++i) usleep(1000);
  int before = passes.load();
  usleep(20000);
  stop.store(true);
  for (auto& th : threads) th.join();
  EXPECT_GT(before, 0);
  qel::PolicyLockGuard lock;
  ASSERT_EQ(qellib_policies_number(), 1);
  ASSERT_NE(policy_at(0), nullptr);
  EXPECT_STREQ(policy_at(0)->name, "a");
}

}  // namespace
