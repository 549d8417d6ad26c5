// The container information file: the line parser (hostile lines included)
// and the reader that fills the workload identity.
#include <string.h>
#include <unistd.h>

#include <string>

#include "context/internal.h"
#include "core/context.h"
#include "core/internal.h"
#include "core/native.h"
#include "policy/test_helpers.h"
#include "qellib/context.h"
#include "support/test_util.h"

namespace {

using qeltest::LogCapture;
using qeltest::TempDir;

// One expectation about a parse result. A case lists just the keys it is about, and keys it leaves
// out are not checked: the case without a last newline says nothing about podns.
struct Want {
  int key;
  const char* value;  // null: absent
};

// Each case is one text and the fields it must or must not fill. The parser splits a line at its
// first '=': "imagename=id=evil" is cut at position 9, so the whole of "id=evil" is the image name
// and no id is found. In the NUL case the explicit length 15 keeps the zero byte in the string and
// ends the text just before its last newline.
TEST(ContInfoParse, KeysAtLineStartOnly) {
  // Must outlive kCases, since the last case stores a pointer into it as its wanted value.
  std::string long_value(100000, 'v');
  struct Case {
    const char* what;
    std::string text;
    std::vector<Want> want;
  } kCases[] = {
      {"contid is not id", "contid=abc\n", {{qel::kCiContId, "abc"}, {qel::kCiId, nullptr}}},
      {"both keys", "id=A\ncontid=B\n", {{qel::kCiId, "A"}, {qel::kCiContId, "B"}}},
      {"last line without newline", "podns=x\nimagename=nginx", {{qel::kCiImageName, "nginx"}}},
      {"empty value is absent", "podname=\nid=1\n", {{qel::kCiPodName, nullptr}, {qel::kCiId, "1"}}},
      {"first line of a key wins", "podns=a\npodns=b\n", {{qel::kCiPodNs, "a"}}},
      {"first line decides even when empty", "podns=\npodns=b\n", {{qel::kCiPodNs, nullptr}}},
      {"key inside a value", "imagename=id=evil\n", {{qel::kCiId, nullptr}, {qel::kCiImageName, "id=evil"}}},
      {"longer key with the same start", "idx=5\nid_=6\n", {{qel::kCiId, nullptr}}},
      {"leading blank", " id=1\n", {{qel::kCiId, nullptr}}},
      {"value keeps '='", "id==x\n", {{qel::kCiId, "=x"}}},
      {"carriage return dropped", "id=a\r\ncontname=c\r\n", {{qel::kCiId, "a"}, {qel::kCiContName, "c"}}},
      {"file-format spelling", "pod_dameonset=ds\n", {{qel::kCiPodDaemonSet, "ds"}}},
      {"NUL inside a value", std::string("id=a\0b\ncontid=c\n", 15), {{qel::kCiId, nullptr}, {qel::kCiContId, "c"}}},
      {"lines without '='", "garbage\n\n=x\nid=1", {{qel::kCiId, "1"}}},
      {"empty text", "", {{qel::kCiId, nullptr}}},
      {"policy names", "rt_policies='a','b'\n", {{qel::kCiRtPolicies, "'a','b'"}}},
      {"long value", "target_mounts=" + long_value + "\n", {{qel::kCiTargetMounts, long_value.c_str()}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    qel::ContInfoValues v;
    // The views in v borrow c.text, which lives in the table and so outlasts the checks below.
    qel::parse_cont_info(c.text, &v);
    for (const Want& w : c.want) {
      SCOPED_TRACE(qel::cont_info_key_name(w.key));
      EXPECT_EQ(v.present[w.key], w.value != nullptr);
      if (w.value != nullptr) {
        // A view has no terminator at the end of the value, so it is copied by length before the
        // comparison.
        EXPECT_EQ(std::string(v.value[w.key]), w.value);
      }
    }
  }
}

// Builds the text from the parser's own key names, one line per key. The number in each value
// differs, so a value that lands in the slot of another key shows up.
TEST(ContInfoParse, EveryKeyFillsItsField) {
  std::string text;
  for (int k = 0; k < qel::kCiKeyCount; ++k)
    text += std::string(qel::cont_info_key_name(k)) + "=v" + std::to_string(k) + "\n";
  qel::ContInfoValues v;
  qel::parse_cont_info(text, &v);
  for (int k = 0; k < qel::kCiKeyCount; ++k) {
    SCOPED_TRACE(qel::cont_info_key_name(k));
    // Fields no line fills have no key text: the "=vN" lines made for them
    // (empty key) must fill nothing.
    if (qel::cont_info_key_name(k)[0] == '\0') {
      EXPECT_FALSE(v.present[k]);
      continue;
    }
    ASSERT_TRUE(v.present[k]);
    EXPECT_EQ(std::string(v.value[k]), "v" + std::to_string(k));
  }
}

// The reader fills the process-wide g_ctx, so texts set by one test would still be there in the
// next. The fixture frees them and gives each test a directory of its own to pass as root in place
// of the runtime directory.
class ContInfoReadTest : public qeltest::PolicyStateTest {
 protected:
  void TearDown() override {
    for (char** t : fields()) qel::free_text(*t);
    qeltest::PolicyStateTest::TearDown();
  }
  // Addresses of the fields rather than their values, so that TearDown works on the context's own
  // pointers. The list is kept by hand: a test that fills a further identity text needs it added
  // here.
  static std::vector<char**> fields() {
    qel::Context& c = qel::g_ctx;
    return {&c.audit_id,      &c.container_id, &c.container_name, &c.user_name,     &c.user_id,
            &c.image_name,    &c.profile_id,   &c.pod_name,       &c.pod_namespace, &c.pod_deployment,
            &c.pod_type,      &c.agent_pid_ns, &c.cont_create_time, &c.target_mounts, &c.container_engine,
            &c.cf_app_name,   &c.cf_app_guid,  &c.cf_space,       &c.cf_organization, &c.pod_daemonset,
            &c.pod_job,       &c.image_id,     &c.container_ip};
  }
  TempDir dir_;
};

// A read updates the context line by line of the file: a field with a value is replaced, a field
// without one keeps what it had. The file below has no contid and no podname, so the two texts set
// first must survive.
TEST_F(ContInfoReadTest, FillsTheGettersAndKeepsAbsentFields) {
  // Set through set_text because the reader calls free on the old text when it replaces a field; a
  // literal stored directly would break that.
  qel::set_text(qel::g_ctx.container_id, "from-cgroup");
  qel::set_text(qel::g_ctx.pod_name, "old-pod");
  dir_.write("cont/cont.info",
             "id=aud\ncontname=web\ncontuser=app\ncontuid=1000\nimagename=nginx\nprofileid=prof\n"
             "podns=ns\npoddeployment=dep\npodtype=Deployment\nagent_pid_ns=4026531836\n"
             "rt_policies='p1'\ncont_create_time=1700000000.5\ntarget_mounts=/data\ncontainer_engine=cri-o\n"
             "cf_appname=cfa\ncf_appguid=cfg\ncf_space=cfs\ncf_org=cfo\npod_dameonset=ds\npod_job=job\n"
             "imageid=sha256:1\ncont_ip=10.1.2.3");
  ASSERT_EQ(qel::read_cont_info_file_at(dir_.path().c_str()), 0);
  struct Case {
    const char* (*get)();
    const char* want;
  } kCases[] = {
      {qellib_get_auditid, "aud"},          {qellib_get_containerid, "from-cgroup"},  // no contid line
      {qellib_get_container, "web"},        {qellib_get_username, "app"},
      {qellib_get_userid, "1000"},          {qellib_get_imagename, "nginx"},
      {qellib_get_profileid, "prof"},       {qellib_get_podname, "old-pod"},  // absent: kept
      {qellib_get_podns, "ns"},             {qellib_get_poddeployment, "dep"},
      {qellib_get_podtype, "Deployment"},   {qellib_get_agentpid_ns, "4026531836"},
      {qellib_get_cont_createtime, "1700000000.5"}, {qellib_get_target_mounts, "/data"},
      {qellib_get_container_engine, "cri-o"}, {qellib_get_cfappname, "cfa"},
      {qellib_get_cfappguid, "cfg"},        {qellib_get_cfspace, "cfs"},
      {qellib_get_cforg, "cfo"},            {qellib_get_poddaemonset, "ds"},
      {qellib_get_podjob, "job"},           {qellib_get_imageid, "sha256:1"},
      {qellib_get_container_ip, "10.1.2.3"},  // last line, no newline
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    ASSERT_NE(c.get(), nullptr);
    EXPECT_STREQ(c.get(), c.want);
  }
  // The value is kept as written, quotes included. The call returns a copy made under the lock,
  // which the caller frees.
  char* names = qel::runtime_policy_names();
  EXPECT_STREQ(names, "'p1'");
  free(names);
  EXPECT_EQ(qellib_get_cont_createtime_sec(), 1700000000);
  EXPECT_EQ(qellib_get_cont_createtime_usec(), 5);
  // A later file with contid replaces the cgroup id.
  dir_.write("cont/cont.info", "contid=cid\n");
  // The second file has one line, so just container_id changes. The audit id of the first read
  // stays, since a successful read clears nothing.
  ASSERT_EQ(qel::read_cont_info_file_at(dir_.path().c_str()), 0);
  EXPECT_STREQ(qellib_get_containerid(), "cid");
  EXPECT_STREQ(qellib_get_auditid(), "aud");
}

// With no file under the root, the reader resets the audit id, takes profile and user name from
// the environment, and leaves the other fields alone. The old audit id must go and the image name
// must stay.
TEST_F(ContInfoReadTest, UnreadableFileGivesTheFallbackIdentity) {
  qel::set_text(qel::g_ctx.image_name, "kept");
  qel::set_text(qel::g_ctx.audit_id, "old");
  qeltest::ScopedEnv profile("TAVIK_PROFILE", "env-profile");
  // With no value for this variable the user name becomes an empty text, not null.
  qeltest::ScopedEnv user("TAVIK_CONT_USER", nullptr);
  LogCapture log(1);
  EXPECT_NE(qel::read_cont_info_file_at(dir_.path().c_str()), 0);
  log.stop();
  EXPECT_TRUE(log.has("qellib_read_cont_info_file_data: failed open '" + dir_.path() + "/cont/cont.info'"));
  EXPECT_STREQ(qellib_get_auditid(), "");
  EXPECT_STREQ(qellib_get_profileid(), "env-profile");
  EXPECT_STREQ(qellib_get_username(), "");
  EXPECT_STREQ(qellib_get_imagename(), "kept");
}

TEST_F(ContInfoReadTest, OversizedOrOddFilesAreRefused) {
  std::string path = dir_.write("cont/cont.info", "id=x\n");
  char* data = nullptr;
  size_t len = 0;
  // Bounded like every policy file: 4 MiB is read, one byte past 64 MiB not.
  ASSERT_EQ(truncate(path.c_str(), 4 << 20), 0);
  ASSERT_EQ(qel::read_cont_info_file_data_at(dir_.path().c_str(), &data, &len), 0);
  EXPECT_EQ(len, size_t{4} << 20);
  free(data);
  // Cleared so that the null check after the refusal shows the reader handed out no buffer.
  data = nullptr;
  // 67108865 bytes, one more than kMaxContInfoSize, which is the number the log line names.
  ASSERT_EQ(truncate(path.c_str(), (64 << 20) + 1), 0);
  LogCapture log(1);
  EXPECT_EQ(qel::read_cont_info_file_data_at(dir_.path().c_str(), &data, &len), 1);
  EXPECT_EQ(data, nullptr);
  TempDir d2;
  d2.write("cont/cont.info/inner", "");  // a directory in the file's place
  EXPECT_EQ(qel::read_cont_info_file_data_at(d2.path().c_str(), &data, &len), 1);
  std::string deep(PATH_MAX, 'd');  // a root that leaves no room for the file name
  // The path is meant to fail in format_bounded, which returns before a file is opened.
  EXPECT_EQ(qel::read_cont_info_file_data_at(deep.c_str(), &data, &len), 1);
  log.stop();
  EXPECT_TRUE(log.has("more than the 67108864 a policy file may, not read"));
  EXPECT_TRUE(log.has("is not a regular file, not read"));
  // A null output pointer is refused first, before the path is built.
  EXPECT_EQ(qel::read_cont_info_file_data_at(dir_.path().c_str(), nullptr, &len), 1);
}

// The length counts the six bytes of the file and leaves out the terminator. EXPECT_STREQ relies
// on the zero byte after them, as a caller using the buffer as a C string would.
TEST_F(ContInfoReadTest, DataIsTerminatedAfterTheBytesRead) {
  dir_.write("cont/cont.info", "id=abc");
  char* data = nullptr;
  size_t len = 0;
  ASSERT_EQ(qel::read_cont_info_file_data_at(dir_.path().c_str(), &data, &len), 0);
  EXPECT_EQ(len, 6u);
  EXPECT_STREQ(data, "id=abc");
  free(data);
}

}  // namespace

namespace {

// A read that stops early, as when the file shrinks between its size and
// its reading: at most three bytes, then the end, on every open.
ssize_t (*g_real_read)(int, void*, size_t);
// Bytes handed out since the test reset it. The count runs over all reads, not per open, so once
// three are given a later read reports the end at once, even on a fresh open.
size_t g_short_given;
ssize_t short_read(int fd, void* buf, size_t n) {
  if (g_short_given >= 3) return 0;
  // The smaller of the request and what is left of the three bytes. A request for 4096 is cut to
  // 3; a request for 2 gets 2, and the next one gets 1.
  size_t want = n < 3 - g_short_given ? n : 3 - g_short_given;
  ssize_t got = g_real_read(fd, buf, want);
  // A failed read returns -1, which would wrap to a huge size if it were added.
  if (got > 0) g_short_given += static_cast<size_t>(got);
  return got;
}

// A file that yields fewer bytes than its size is not whole: it is read
// again a bounded number of times and then not taken.
TEST_F(ContInfoReadTest, AFileThatIsNotReadWholeIsNotTaken) {
  dir_.write("cont/cont.info", "id=abcdefghijklmnopqrstuvwxyz\n");
  // Must be fetched before _C_read is replaced: short_read calls through it, and would call itself
  // if it held the replacement.
  g_real_read = qel::ensure_native(_C_read, "read");
  ASSERT_NE(g_real_read, nullptr);
  g_short_given = 0;
  auto saved = _C_read;
  _C_read = short_read;
  char* data = nullptr;
  size_t len = 0;
  LogCapture log(1);
  int rc = qel::read_cont_info_file_data_at(dir_.path().c_str(), &data, &len);
  // Put back before the checks, because the pointer is shared by the whole process and later reads
  // would be cut short too.
  _C_read = saved;
  log.stop();
  // Three of the 30 bytes arrive. Taking them would give the text "id=", which parses as an absent
  // id, so the reader must fail instead.
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(data, nullptr);
  EXPECT_TRUE(log.has("kept changing while it was read, not taken"));
}

}  // namespace
