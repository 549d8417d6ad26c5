// The send of the vfork road: only a listener of the trusted user hears it,
// and a listener that is gone costs the child nothing (no SIGPIPE, no wait).
#include <signal.h>
#include <sys/stat.h>

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audit/test_agent.h"
#include "audit/test_support.h"
#include "policy/state.h"
#include "qellib/policy.h"
#include "qellib/core.h"
#include "qellib/userdb.h"
#include "engine/exec_internal.h"
#include "support/test_util.h"

namespace qeltest {
namespace {

TEST(VforkSend, OnlyTheTrustedUserHearsTheLine) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a listener as another user";
  TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
  std::string path = dir.path() + "/qelaudit.sock";
  ForeignListener foreign;
  ASSERT_TRUE(foreign.start(path, 65534));
  const std::string line = "alert:{\"x\":1}\n";
  // Root is the agent's user: the listener run as nobody gets nothing...
  EXPECT_FALSE(qel::vfork_send(path.c_str(), 0, line.data(), line.size()));
  // ...and the same listener gets the line once its user is the trusted one,
  // so the refusal above comes from the user check alone.
  EXPECT_TRUE(qel::vfork_send(path.c_str(), 65534, line.data(), line.size()));
  EXPECT_EQ(foreign.stop(), static_cast<long>(line.size()));
}

TEST(VforkSend, ListenerThatIsGoneCostsNothing) {
  TempDir dir;
  std::string path = dir.path() + "/qelaudit.sock";
  const std::string line = "alert:{}\n";
  // Nobody at the path at all.
  EXPECT_FALSE(qel::vfork_send(path.c_str(), getuid(), line.data(), line.size()));
  // A listener that accepts and closes at once: a send into the closed
  // connection must not raise SIGPIPE (the test process would die of it).
  TestListener hangup;
  ASSERT_TRUE(hangup.start(path, TestListener::Mode::kHangUp));
  struct sigaction old;
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &dfl, &old);
  // More than a socket buffer holds: never delivered whole, never waited for.
  std::string big(1 << 20, 'x');
  for (int i = 0; i < 20; ++i)
    EXPECT_FALSE(qel::vfork_send(path.c_str(), getuid(), big.data(), big.size())) << i;
  sigaction(SIGPIPE, &old, nullptr);
  hangup.stop();
}

}  // namespace
}  // namespace qeltest

namespace qeltest {
namespace {

// The members of an event other than its clock readings, which differ
// between two calls.
cJSON* without_clock(cJSON* doc) {
  cJSON_DeleteItemFromObjectCaseSensitive(doc, "timestamp");
  cJSON_DeleteItemFromObjectCaseSensitive(doc, "time");
  return doc;
}

std::string text_member(const cJSON* doc, const char* key) {
  const cJSON* v = cJSON_GetObjectItemCaseSensitive(doc, key);
  return cJSON_IsString(v) ? v->valuestring : "<missing>";
}

// A finding in a vfork child is reported as the full decision reports the
// same finding: same members, same values, the user's name and the file's
// digests included.
TEST(VforkAlert, SameEventAsTheFullDecision) {
  ScopedContext ctx;
  if (qellib_findpwuid(0) == nullptr) qellib_passwd_init();
  qel::Context& c = qel::g_ctx;
  c.fnwarden = 0;
  c.container_name = T("web-1");
  c.container_id = T("c0ffee");
  c.image_name = T("nginx:1.25");
  c.image_id = T("sha256:1234");
  c.user_name = T("app");
  c.user_id = T("1000");
  c.pod_name = T("web-1-abc");
  c.container_ip = T("10.0.0.7");
  qel::pstate().policy_mode[qel::kModeForceAuditCmdline] = 1;
  qel::pstate().active = {};

  TempDir dir;
  const std::string program = dir.write("bin/tool", "#!/bin/sh\necho hi\n");
  qellib_policy policy{};
  snprintf(policy.name, sizeof policy.name, "%s", "acme_shadow_prod");
  snprintf(policy.type, sizeof policy.type, "%s", "image");
  std::string long_arg(3000, 'x');
  char* short_argv[] = {T("tool"), T("-v"), T("a \"b\""), nullptr};
  char* long_argv[] = {T("tool"), long_arg.data(), nullptr};
  struct Case {
    const char* name;
    const char* category;
    const char* resource;  // null: no file
    char* const* argv;
    int verdict, reason, control;
  } kCases[] = {
      // A denied program: its digest is reported.
      {"deny", "file", program.c_str(), short_argv, 2, QELLIB_REASON_EXEC_NOT_ALLOWED, QELLIB_CONTROL_BLOCK_EXEC},
      // A warning: the digest too.
      {"warn", "file", program.c_str(), short_argv, 3, QELLIB_REASON_EXEC_NOT_ALLOWED, QELLIB_CONTROL_ALLOW_EXEC},
      // Drift: the digest and the MD5.
      {"drift", "file", program.c_str(), short_argv, 2, QELLIB_REASON_DRIFT, QELLIB_CONTROL_DRIFT},
      // A long command is cut alike.
      {"long command", "file", program.c_str(), long_argv, 2, QELLIB_REASON_EXEC_NOT_ALLOWED, QELLIB_CONTROL_BLOCK_EXEC},
      // No file: no digest on either road.
      {"no file", "proc", nullptr, nullptr, 3, QELLIB_REASON_REVERSE_SHELL, QELLIB_CONTROL_REVERSE_SHELL},
  };
  TestListener agent;
  const std::string path = dir.path() + "/agent.sock";
  ASSERT_TRUE(agent.start(path, TestListener::Mode::kRecord));
  const qel::AgentEndpoint ep = test_endpoint(path);
  size_t seen = 0;
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    char* command = k.argv != nullptr ? qellib_argv_to_string(k.argv) : nullptr;
    char* slot = nullptr;
    qellib_set_act_policy(&policy);
    qel::audit_event_to(ep, k.category, "exec", k.resource, k.resource != nullptr ? &slot : nullptr,
                        "tool", command, k.verdict, k.reason, k.control);
    ASSERT_TRUE(agent.wait_for_messages(seen + 1));
    qel::vfork_alert_to(ep, &policy, k.category, "exec", k.resource, "tool", k.argv, k.verdict, k.reason,
                        k.control, nullptr);
    ASSERT_TRUE(agent.wait_for_messages(seen + 2));
    std::vector<std::string> got = agent.messages();
    seen += 2;
    cJSON* full = without_clock(parse_message(got[seen - 2], "alert:"));
    cJSON* shared = without_clock(parse_message(got[seen - 1], "alert:"));
    ASSERT_NE(full, nullptr);
    ASSERT_NE(shared, nullptr);
    EXPECT_TRUE(cJSON_Compare(full, shared, true)) << got[seen - 2] << "\n" << got[seen - 1];
    // What the shared child's alert used to lack.
    const qellib_passwd* pw = qellib_findpwuid(getuid());
    EXPECT_EQ(text_member(shared, "euser"), pw != nullptr ? pw->pw_name : "");
    EXPECT_EQ(cJSON_HasObjectItem(shared, "resource_digest"), k.resource != nullptr);
    EXPECT_EQ(cJSON_HasObjectItem(shared, "resource_md5"), k.control == QELLIB_CONTROL_DRIFT);
    cJSON_Delete(full);
    cJSON_Delete(shared);
    free(slot);
    free(command);
  }
  agent.stop();
}

}  // namespace
}  // namespace qeltest
