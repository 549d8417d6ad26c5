// Profiling records and state reports: their exact text, valid JSON whatever
// the values hold, and when they are sent at all.
#include <string>
#include <vector>

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include "audit/internal.h"
#include "audit/test_agent.h"
#include "core/context.h"
#include "qellib/userdb.h"
#include "audit/test_support.h"
#include "support/test_util.h"

namespace qeltest {
namespace {

// Checks the record builders on exact text and on awkward values, then runs the sending functions
// against a listener on a socket in a temporary directory. The take helper copies a builder's
// result and frees it, and turns null into a visible text so that a failed build shows up as a
// mismatch. For the tests of when records are sent, send_all_kinds sends each kind once and
// returns only the prefixes that arrived. Those tests set the identity in the global context
// first, because the senders read it from there.
std::string take(char* text) {
  std::string s = text != nullptr ? text : "<null>";
  free(text);
  return s;
}

TEST(ProfileRecords, ExactTexts) {
  struct Case {
    const char* name;
    std::string text;
    const char* expected;
  } kCases[] = {
      // Note the four blanks after the first comma.
      {"resource use", take(qel::profile_rec_text(100, "p1", "c1", "/bin/ls", "x")),
       "profile:rec:{\"time\":100,    \"id\":\"p1\", \"container\":\"c1\", \"resource\":\"/bin/ls\", "
       "\"mode\":\"x\"}\n"},
      {"network", take(qel::profile_net_text(100, "p1", "c1", "10.0.0.1", 443, 2)),
       "profile:net:{\"time\":100, \"id\":\"p1\", \"container\":\"c1\", \"ip\":\"10.0.0.1\", "
       "\"port\":443, \"type\":2}\n"},
      {"environment", take(qel::profile_env_text(100, "p1", "c1", "HOME=/root")),
       "profile:env:{\"time\":100, \"id\":\"p1\", \"container\":\"c1\", \"val\":\"HOME=/root\"}\n"},
      // User ids beyond 2^31 stay positive; no group entry gives -1.
      {"account", take(qel::profile_acc_text(100, "p1", "c1", 4294967294u, 0, "", "root", -1)),
       "profile:acc:{\"time\":100,\"id\":\"p1\",\"container\":\"c1\",\"uid\":4294967294,"
       "\"euid\":0,\"user\":\"\",\"euser\":\"root\",\"gid\":-1,\"grp\":\"\"}\n"},
      {"listening port", take(qel::profile_port_text(100, "p1", "c1", "tcp", "nginx", 80)),
       "profile:port:{\"time\":100,\"id\":\"p1\",\"container\":\"c1\",\"type\":\"tcp\","
       "\"proc\":\"nginx\",\"port\":80}\n"},
      {"state", take(qel::report_state_text(100, 5000, 1, "c1")),
       "report:state:{\"time_seconds\":100,\"time_nanos\":5000,\"state\":1,\"container\":\"c1\"}\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.text, c.expected);
  }
}

TEST(ProfileRecords, HostileValuesStayValidJson) {
  struct Case {
    const char* name;
    std::string value;
    // What the JSON parser must give back. It equals value except for invalid UTF-8, where each
    // bad byte becomes U+FFFD: /a followed by the bytes ff and c3 returns as /a and twice ef bf
    // bd.
    std::string parsed;
  } kCases[] = {
      {"quote", "/tmp/a\"b", "/tmp/a\"b"},
      {"backslash", "C:\\dir\\", "C:\\dir\\"},
      {"line feed", "/tmp/a\nprofile:rec:{}", "/tmp/a\nprofile:rec:{}"},
      {"control characters", std::string("/t\x01\x1f\t\r\x7f"), std::string("/t\x01\x1f\t\r\x7f")},
      {"valid UTF-8", "/caf\xc3\xa9", "/caf\xc3\xa9"},
      {"invalid UTF-8", "/a\xff\xc3", "/a\xef\xbf\xbd\xef\xbf\xbd"},
      // Far longer than one 4096-byte buffer: whole, never cut.
      {"long path", std::string(10000, 'p'), std::string(10000, 'p')},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The same value fills every text field of a record. Only one key is compared, but a badly
    // escaped value in another field would still break the parse.
    const char* v = c.value.c_str();
    struct Record {
      std::string text;
      const char* prefix;
      const char* key;
    } records[] = {
        {take(qel::profile_rec_text(1, v, v, v, v)), "profile:rec:", "resource"},
        {take(qel::profile_net_text(1, v, v, v, 1, 1)), "profile:net:", "ip"},
        {take(qel::profile_env_text(1, v, v, v)), "profile:env:", "val"},
        {take(qel::profile_acc_text(1, v, v, 0, 0, v, v, 0)), "profile:acc:", "user"},
        {take(qel::profile_port_text(1, v, v, v, v, 1)), "profile:port:", "proc"},
        {take(qel::report_state_text(1, 1, 0, v)), "report:state:", "container"},
    };
    for (const auto& r : records) {
      SCOPED_TRACE(r.prefix);
      cJSON* doc = parse_message(r.text, r.prefix);
      // An ASSERT leaves the whole test, so the first record that does not parse also ends the
      // remaining cases.
      ASSERT_NE(doc, nullptr);
      const cJSON* item = cJSON_GetObjectItemCaseSensitive(doc, r.key);
      ASSERT_TRUE(cJSON_IsString(item));
      EXPECT_EQ(std::string(item->valuestring), c.parsed);
      // Frees item as well, which points into doc, so the comparison has to come first.
      cJSON_Delete(doc);
    }
  }
}

TEST(ProfileRecords, AbsurdlyLongRecordIsDroppedNotCut) {
  // 300 times 1024 is 307200 bytes, so the value alone is already over the limit of 262144.
  std::string huge(300u << 10, 'h');
  EXPECT_EQ(qel::profile_env_text(1, "p", "c", huge.c_str()), nullptr);
}

// Sends every kind of record once under the given identity and returns what
// the agent received.
std::vector<std::string> send_all_kinds(long pid) {
  // Declared before the listener and so destroyed after it, which keeps the directory in place
  // while the socket is in use.
  TempDir dir;
  std::string path = dir.path() + "/agent.sock";
  TestListener listener;
  EXPECT_TRUE(listener.start(path, TestListener::Mode::kRecord));
  qel::AgentEndpoint ep = test_endpoint(path);
  // Writable arrays, since profile_env_to takes char**. The two entries must produce two
  // environment records.
  char env_a[] = "A=1", env_b[] = "B=2";
  char* env[] = {env_a, env_b, nullptr};
  qel::profile_path_to(ep, "/bin/ls", "x");
  qel::profile_network_to(ep, "10.0.0.1", 80, 2);
  qel::profile_env_to(ep, env);
  qel::profile_acc_to(ep);
  qel::profile_ports_to(ep, "nginx", "tcp", 80);
  qel::report_state_to(ep, 1, pid);
  // A sentinel closes the sequence: connections are served in order.
  EXPECT_EQ(qel::agent_send_to(ep, "end\n", 4), qel::AgentResult::kOk);
  // Each round waits for one message more than before, until the sentinel is the last one or the
  // wait gives up. No expected count is needed, so a kind that was wrongly sent is seen as well as
  // one that is absent.
  size_t n = 0;
  while (listener.wait_for_messages(n + 1) && listener.messages().back() != "end\n") ++n;
  std::vector<std::string> got = listener.messages();
  EXPECT_FALSE(got.empty());
  // Drops the sentinel. The check matters because pop_back on an empty vector is undefined.
  if (!got.empty()) got.pop_back();
  std::vector<std::string> kinds;
  // Keeps the part before the first brace, such as "profile:rec:", because the times in the
  // records differ from run to run.
  for (const auto& m : got) kinds.push_back(m.substr(0, m.find('{')));
  return kinds;
}

TEST(ProfileRecords, SentOnlyWhenProfilingAndStateOnlyByTheFirstProcess) {
  // In the order send_all_kinds sends them, with the environment prefix twice for its two entries.
  const std::vector<std::string> kProfile = {"profile:rec:", "profile:net:", "profile:env:",
                                             "profile:env:", "profile:acc:", "profile:port:"};
  std::vector<std::string> profile_and_state = kProfile;
  profile_and_state.push_back("report:state:");
  struct Case {
    const char* name;
    // Null and empty are separate cases, as the code tests for each on its own.
    const char* profile_id;
    const char* container_id;
    uint32_t fnwarden, boxwarden;
    long pid;
    std::vector<std::string> kinds;
  } kCases[] = {
      // Profiling on, first process of a container: everything.
      {"profiling, pid 1", "prof-1", "c1", 0, 0, 1, profile_and_state},
      // Any other process sends no state report.
      {"profiling, pid 7", "prof-1", "c1", 0, 0, 7, kProfile},
      // No profile id: no profiling record, the state report still goes.
      {"empty profile id", "", "c1", 0, 0, 1, {"report:state:"}},
      {"no profile id", nullptr, "c1", 0, 0, 1, {"report:state:"}},
      // Serverless functions: nothing at all, whatever the profile id.
      {"fnwarden", "prof-1", "c1", 1, 0, 1, {}},
      // Boxwarden profiles, but never reports state.
      {"boxwarden", "prof-1", "c1", 0, 1, 1, kProfile},
      // Without a container id nothing is sent.
      {"no container id", "prof-1", nullptr, 0, 0, 1, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ScopedContext ctx;
    qel::g_ctx.profile_id = T(c.profile_id);
    qel::g_ctx.container_id = T(c.container_id);
    qel::g_ctx.fnwarden = c.fnwarden;
    qel::g_ctx.boxwarden = c.boxwarden;
    // The container id and boxwarden play no part in this answer: without a container id it is
    // still 1, although no record is sent.
    EXPECT_EQ(qellib_is_profile(),
              c.profile_id != nullptr && c.profile_id[0] != '\0' && !c.fnwarden ? 1 : 0);
    EXPECT_EQ(send_all_kinds(c.pid), c.kinds);
  }
}

TEST(ProfileRecords, AccountRecordNamesTheProcessUsers) {
  ScopedContext ctx;
  // Looking up uid 0 serves as the probe for a loaded user table, which is set up only if that
  // finds nothing.
  if (qellib_findpwuid(0) == nullptr) qellib_passwd_init();
  qel::g_ctx.profile_id = T("prof");
  qel::g_ctx.container_id = T("c1");
  qel::g_ctx.fnwarden = 0;
  TempDir dir;
  std::string path = dir.path() + "/agent.sock";
  TestListener listener;
  ASSERT_TRUE(listener.start(path, TestListener::Mode::kRecord));
  qel::profile_acc_to(test_endpoint(path));
  ASSERT_TRUE(listener.wait_for_messages(1));
  cJSON* doc = parse_message(listener.messages().at(0), "profile:acc:");
  ASSERT_NE(doc, nullptr);
  // The expected values come from the same lookup the sender uses, so the test also holds where
  // the current user has no entry: the name is then empty and the gid -1.
  const qellib_passwd* pw = qellib_findpwuid(getuid());
  // Compared as double, which holds every 32-bit id exactly; cJSON's valueint would stop at
  // 2147483647.
  EXPECT_EQ(cJSON_GetObjectItem(doc, "uid")->valuedouble, getuid());
  EXPECT_EQ(cJSON_GetObjectItem(doc, "euid")->valuedouble, geteuid());
  EXPECT_STREQ(cJSON_GetObjectItem(doc, "user")->valuestring,
               pw != nullptr && pw->pw_name != nullptr ? pw->pw_name : "");
  // The -1.0 makes both branches double, so that a missing entry is compared as -1 and not as a
  // large unsigned number.
  EXPECT_EQ(cJSON_GetObjectItem(doc, "gid")->valuedouble, pw != nullptr ? pw->pw_gid : -1.0);
  EXPECT_STREQ(cJSON_GetObjectItem(doc, "id")->valuestring, "prof");
  cJSON_Delete(doc);
}

}  // namespace
}  // namespace qeltest
