// Audit events: the JSON object field by field in both forms, the codes of
// every finding, hostile texts, the rule-name filter, command shortening,
// digests and the active-policy context.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include "audit/internal.h"
#include "audit/test_agent.h"
#include "core/context.h"
#include "policy/model.h"
#include "policy/state.h"
#include "qellib/digest.h"
#include "qellib/policy.h"
#include "qellib/userdb.h"
#include "audit/test_support.h"
#include "support/test_util.h"

namespace qeltest {
namespace {

// The tests reach an audit event by two routes. audit_event_to sends one over a socket to a
// recording Agent, while build_audit_message and build_shared_child_event turn hand-filled
// AuditFacts into text with no agent involved. Either way parse_message yields a cJSON document,
// which the small readers below inspect by key order, text, number or presence. The socket tests
// share qel::g_ctx and the active-policy context, so the fixture resets both before each test. In
// those tests an Agent has to be started before the event is sent, and received() then returns
// what came in since its previous call.
std::vector<std::string> keys_of(const cJSON* doc) {
  std::vector<std::string> keys;
  for (const cJSON* c = doc->child; c != nullptr; c = c->next) keys.push_back(c->string);
  return keys;
}

// An absent or non-string member reads as "<missing>", so a comparison with "" passes only when
// the member was really written as an empty text. Optional fields depend on that difference.
std::string text_of(const cJSON* doc, const char* key) {
  const cJSON* v = cJSON_GetObjectItemCaseSensitive(doc, key);
  if (!cJSON_IsString(v)) return "<missing>";
  return v->valuestring;
}

// The fallback is a number that no test expects, so a missing or non-numeric member fails the
// comparison instead of passing as 0.
double number_of(const cJSON* doc, const char* key) {
  const cJSON* v = cJSON_GetObjectItemCaseSensitive(doc, key);
  return cJSON_IsNumber(v) ? v->valuedouble : -12345;
}

// Tests presence whatever the value's type, for fields that must be left out altogether rather
// than written empty.
bool has(const cJSON* doc, const char* key) {
  return cJSON_GetObjectItemCaseSensitive(doc, key) != nullptr;
}

// A recording agent in a temporary directory and what it received from the
// calls made so far. A sentinel message marks the end: the listener serves
// connections in order, so everything sent before it has been read.
class Agent {
 public:
  // A fatal gtest assertion cannot be used in a constructor, so the outcome is stored and each
  // test asserts started() before it sends anything.
  Agent() { started_ = listener_.start(path_, TestListener::Mode::kRecord); }
  bool started() const { return started_; }
  qel::AgentEndpoint endpoint() const { return test_endpoint(path_); }
  // Returns the messages that arrived since the previous call, without the sentinel. Calling it
  // once after each event keeps one case's messages apart from the next case's.
  std::vector<std::string> received() {
    static const char kSentinel[] = "sentinel\n";
    EXPECT_EQ(qel::agent_send_to(endpoint(), kSentinel, strlen(kSentinel)), qel::AgentResult::kOk);
    std::vector<std::string> all;
    // The deadline turns a lost sentinel into a reported failure instead of a test that hangs.
    // What has arrived by then is still returned, so the caller's own checks run too.
    long end = monotonic_ms() + 10000;
    for (;;) {
      all = listener_.messages();
      // Both conditions are needed. After a first call that read one event, the list is [event,
      // sentinel] and consumed_ is 2. A second call that looks before anything new has arrived
      // still sees a sentinel at the back, and only the size test, 2 > 2 being false, keeps it
      // waiting.
      if (all.size() > consumed_ && all.back() == kSentinel) break;
      if (monotonic_ms() > end) {
        ADD_FAILURE() << "the sentinel did not arrive";
        break;
      }
      usleep(2000);
    }
    std::vector<std::string> got;
    for (size_t i = consumed_; i < all.size(); ++i)
      if (all[i] != kSentinel) got.push_back(all[i]);
    // Sentinels are counted too, because consumed_ is an index into the listener's full list and
    // not into the filtered result.
    consumed_ = all.size();
    return got;
  }

 private:
  // Declaration order matters here: path_ is built from dir_, and the constructor body needs both
  // of them and listener_. Destruction runs the other way, so the listener goes before the
  // directory that holds its socket.
  TempDir dir_;
  std::string path_ = dir_.path() + "/agent.sock";
  TestListener listener_;
  bool started_ = false;
  size_t consumed_ = 0;
};

// The identity every container-mode test starts from.
void set_identity() {
  // Every identity text is assigned, the unused ones to null, so a test that sets a pod or cloud
  // field cannot leak it into the next one. The container id must be non-null, since
  // audit_event_to returns without an event when it is missing.
  qel::Context& c = qel::g_ctx;
  c.fnwarden = 0;
  c.boxwarden = 0;
  c.container_name = T("web-1");
  c.container_id = T("c0ffee");
  c.image_name = T("nginx:1.25");
  c.image_id = T("sha256:1234");
  c.user_name = T("app");
  c.user_id = T("1000");
  // Null workload names are left out of the container form, because their table entry is written
  // only when known. Tests that want these members set them afterwards.
  c.pod_name = c.pod_namespace = c.pod_deployment = c.pod_type = c.pod_daemonset = c.pod_job =
      nullptr;
  c.cf_space = c.cf_app_name = c.cf_app_guid = c.cf_organization = nullptr;
  c.container_ip = nullptr;
  c.aws_region = c.aws_lambda_function = nullptr;
  // Without this reset a policy left active by an earlier test would show up as the rule and
  // policy type of the next event.
  qel::pstate().active = {};
}

// Fixture for both kinds of test. Those that only build messages from AuditFacts need little of
// it, but the ones that send depend on the identity and the user database prepared here.
class AuditEvent : public ::testing::Test {
 protected:
  void SetUp() override {
    // The event looks up the real user id in the user database to fill "euser". The database is
    // loaded only if user id 0 cannot be found, so later tests reuse what the first one loaded.
    if (qellib_findpwuid(0) == nullptr) qellib_passwd_init();
    set_identity();
  }
  // As a member it is constructed before SetUp changes g_ctx and destroyed after the test body has
  // finished.
  ScopedContext ctx_;
};

// Sets every optional workload text, so that the one container-form field left out is the MD5,
// which needs the drift control. Key order is checked as well as the values, because the walk
// writes members in table order.
TEST_F(AuditEvent, ContainerEventCarriesEveryFieldInOrder) {
  qel::Context& c = qel::g_ctx;
  c.pod_name = T("web-1-abc");
  c.pod_namespace = T("prod");
  c.pod_deployment = T("web");
  c.pod_type = T("Deployment");
  c.pod_daemonset = T("ds");
  c.pod_job = T("job");
  c.cf_space = T("space");
  c.cf_app_name = T("app");
  c.cf_app_guid = T("guid");
  c.cf_organization = T("org");
  c.container_ip = T("10.1.2.3");
  // The name passes through audit_rule_name, which keeps what follows "_shadow_", so the event's
  // rule is expected to be "block-nc".
  qellib_set_act_policy_name("tenant_shadow_block-nc");
  qellib_set_act_policy_type("runtime");
  qellib_set_act_package_name("netcat");
  Agent agent;
  ASSERT_TRUE(agent.started());
  // A slot that is already filled is reported as it stands and not recomputed, so the result does
  // not depend on whether /usr/bin/nc exists on the test machine.
  char* digest = strdup("ab12");
  // This has to be a writable array and not a string literal: audit_event_to takes a mutable
  // command and shortens long ones in place.
  char command[] = "nc -l 4444";
  qel::audit_event_to(agent.endpoint(), "file", "exec", "/usr/bin/nc", &digest, "sh", command, 2,
                      14, 10);
  std::vector<std::string> got = agent.received();
  ASSERT_EQ(got.size(), 1u);
  cJSON* doc = parse_message(got[0], "alert:");
  ASSERT_NE(doc, nullptr);
  // "resource_package" stands between the workload names and "container_ip" because the field
  // table puts it between those two identity groups. "resource_md5" is absent, as control 10 is
  // not the drift control.
  EXPECT_EQ(keys_of(doc),
            (std::vector<std::string>{"timestamp", "time", "container", "containerid", "image",
                                      "imageid", "resource", "user", "uid", "euser", "euid",
                                      "process", "command", "pid", "ppid", "action", "type",
                                      "reason", "rule", "policytype", "allow", "control",
                                      "podname", "podnamespace", "poddeployment", "podtype",
                                      "poddaemonset", "podjob", "cfspace", "cfappname",
                                      "cfappguid", "cforg", "resource_package", "container_ip",
                                      "resource_digest"}));
  struct Field {
    const char* key;
    std::string value;
  } kTexts[] = {
      {"container", "web-1"},          {"containerid", "c0ffee"},
      {"image", "nginx:1.25"},         {"imageid", "sha256:1234"},
      {"resource", "file:/usr/bin/nc"}, {"user", "app"},
      {"uid", "1000"},                 {"euid", std::to_string(getuid())},
      {"process", "sh"},               {"command", "nc -l 4444"},
      {"action", "exec"},              {"type", "alert"},
      {"rule", "block-nc"},            {"policytype", "runtime"},
      {"podname", "web-1-abc"},        {"podnamespace", "prod"},
      {"poddeployment", "web"},        {"podtype", "Deployment"},
      {"poddaemonset", "ds"},          {"podjob", "job"},
      {"cfspace", "space"},            {"cfappname", "app"},
      {"cfappguid", "guid"},           {"cforg", "org"},
      {"resource_package", "netcat"},  {"container_ip", "10.1.2.3"},
      {"resource_digest", "ab12"},
  };
  for (const auto& f : kTexts) {
    SCOPED_TRACE(f.key);
    EXPECT_EQ(text_of(doc, f.key), f.value);
  }
  // Repeats the lookup the event makes, including its fallback: an unknown user or a null name is
  // written as an empty "euser".
  const qellib_passwd* pw = qellib_findpwuid(getuid());
  EXPECT_EQ(text_of(doc, "euser"), pw != nullptr && pw->pw_name != nullptr ? pw->pw_name : "");
  EXPECT_EQ(number_of(doc, "pid"), getpid());
  EXPECT_EQ(number_of(doc, "ppid"), getppid());
  EXPECT_EQ(number_of(doc, "reason"), 14);
  EXPECT_EQ(number_of(doc, "allow"), 2);
  EXPECT_EQ(number_of(doc, "control"), 10);
  // Both clocks describe one instant.
  double ms = number_of(doc, "timestamp");
  // The bound checks the unit: a count in seconds would be a thousand times smaller and fail. The
  // next check can demand equality because "time" is the same reading divided by 1000 with the
  // remainder dropped, not a second look at the clock.
  EXPECT_GT(ms, 1.6e12);
  EXPECT_EQ(static_cast<long long>(number_of(doc, "time")), static_cast<long long>(ms) / 1000);
  cJSON_Delete(doc);
  // The slot's text still belongs to the caller after the call; audit_event_to frees only the MD5
  // it computed for itself.
  free(digest);
}

// Passes null for every pointer argument. Verdict 1 is an allow, so no digest is attempted on the
// null resource, and the container id from the fixture stays set because without it there would be
// no event at all.
TEST_F(AuditEvent, UnknownOptionalTextsAreLeftOutAndNullTextsAreEmpty) {
  qel::g_ctx.container_name = nullptr;
  qel::g_ctx.image_name = nullptr;
  Agent agent;
  ASSERT_TRUE(agent.started());
  qel::audit_event_to(agent.endpoint(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 1, 98,
                      52);
  std::vector<std::string> got = agent.received();
  ASSERT_EQ(got.size(), 1u);
  cJSON* doc = parse_message(got[0], "alert:");
  ASSERT_NE(doc, nullptr);
  // 22 is the number of members the container form writes unconditionally: 2 times, 4 container
  // and image texts, the resource, 4 user texts, process and command, 2 process ids, then 7 from
  // "action" to "control". Any optional member that slipped in would raise the count.
  EXPECT_EQ(keys_of(doc).size(), 22u) << got[0];
  EXPECT_EQ(text_of(doc, "container"), "");
  EXPECT_EQ(text_of(doc, "image"), "");
  // The separator is appended even when category and resource are both null, which leaves a lone
  // colon.
  EXPECT_EQ(text_of(doc, "resource"), ":");
  EXPECT_EQ(text_of(doc, "action"), "");
  EXPECT_EQ(text_of(doc, "rule"), "");
  EXPECT_EQ(text_of(doc, "policytype"), "");
  cJSON_Delete(doc);
}

// Runs one row per finding through the full send path. "open write" becomes "modify" only when
// reason 80 and control 37 occur together, and the match is a substring search, so "open write
// trunc" changes as well. The rows that have just one of the two codes keep their action.
TEST_F(AuditEvent, EveryFindingCarriesItsCodes) {
  struct Case {
    const char* category;
    const char* action;
    const char* resource;
    int verdict, reason, control;
    const char* shown_action;  // the action as reported
  } kCases[] = {
      {"file", "exec", "/bin/a", 2, 14, 8, "exec"},           // allow list, separate executables
      {"file", "exec", "/bin/a", 3, 14, 9, "exec"},           // allow list
      {"file", "exec", "/bin/nc", 2, 14, 10, "exec"},         // block list
      {"file", "exec", "/bin/new", 2, 16, 11, "exec"},        // drift
      {"file", "exec", "/memfd:x", 2, 106, 77, "exec"},       // fileless exec
      {"proc", "reverse shell", nullptr, 2, 104, 74, "reverse shell"},
      {"file", "open read", "/etc/shadow", 2, 13, 29, "open read"},  // blocked file
      {"file", "open read", "/opt/p/f", 2, 13, 30, "open read"},     // blocked file in package
      {"file", "open write", "/etc/hosts", 2, 13, 34, "open write"}, // read-only file
      // File integrity: a write is reported as a modification ...
      {"file", "open write", "/etc/passwd", 3, 80, 37, "modify"},
      {"file", "open write trunc", "/etc/passwd", 3, 80, 37, "modify"},
      // ... and only under these two codes.
      {"file", "open write", "/etc/passwd", 3, 80, 34, "open write"},
      {"file", "open write", "/etc/passwd", 3, 13, 37, "open write"},
      {"file", "open read", "/tmp/creds", 2, 14, 41, "open read"},  // tripwire
      {"proc", "uid_change", "1000", 2, 15, 46, "uid_change"},
      {"proc", "uid_change", "0", 2, 15, 47, "uid_change"},
      {"proc", "proclimit", "10", 2, 14, 3, "proclimit"},
      {"process", "exec", "/bin/ls", 1, 58, 27, "exec"},
      {"network", "connect", "10.0.0.1:443", 1, 59, 28, "connect"},
      {"network", "connect", "10.0.0.1:25", 2, 11, 33, "connect"},
      {"network", "accept", "0.0.0.0:22", 2, 11, 32, "accept"},
      {"network", "connect", "10.0.0.1:80", 2, 10, 43, "connect"},
      {"network", "accept", "0.0.0.0:80", 2, 10, 42, "accept"},
      {"network", "connect", "10.0.0.1:80", 3, 10, 64, "connect"},
      {"network", "accept", "0.0.0.0:80", 2, 10, 62, "accept"},
      {"network", "connect", "evil.example:80", 2, 11, 2, "connect"},
      {"network", "connect", "pool.mine:3333", 2, 105, 76, "connect"},
      {"container:The system time has changed from a to b", "change system settings", nullptr, 3,
       87, 68, "change system settings"},
      {"start", "drop_capability", nullptr, 1, 98, 52, "drop_capability"},
  };
  Agent agent;
  ASSERT_TRUE(agent.started());
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.category) + " " + c.action + " " + std::to_string(c.control));
    // No digest slot is passed, so a denial of a file that does exist, such as /bin/ls, does not
    // cause a SHA-256 to be computed.
    qel::audit_event_to(agent.endpoint(), c.category, c.action, c.resource, nullptr, "proc",
                        nullptr, c.verdict, c.reason, c.control);
    // Draining the agent in each pass makes got.back() this row's event. The emptiness check has
    // to come first, because back() on an empty vector is undefined.
    std::vector<std::string> got = agent.received();
    ASSERT_FALSE(got.empty());
    cJSON* doc = parse_message(got.back(), "alert:");
    ASSERT_NE(doc, nullptr);
    // A null resource leaves the category and its colon: the last row reports "start:".
    EXPECT_EQ(text_of(doc, "resource"),
              std::string(c.category) + ":" + (c.resource != nullptr ? c.resource : ""));
    EXPECT_EQ(text_of(doc, "action"), c.shown_action);
    EXPECT_EQ(number_of(doc, "allow"), c.verdict);
    EXPECT_EQ(number_of(doc, "reason"), c.reason);
    EXPECT_EQ(number_of(doc, "control"), c.control);
    cJSON_Delete(doc);
  }
}

// Well-formed texts must come back unchanged after parsing, since JSON escapes are undone by the
// parser. Ill-formed UTF-8 is repaired byte by byte: the cut sequence E2 82 becomes two
// replacement characters (EF BF BD twice), and the four bytes of the value above U+10FFFF become
// four.
TEST_F(AuditEvent, HostileTextsStayOneLineOfValidJson) {
  struct Case {
    const char* name;
    std::string resource;
    std::string reported;  // the resource value after parsing ("file:" + ...)
  } kCases[] = {
      {"quotes", "/tmp/a\"b\"", "/tmp/a\"b\""},
      {"backslashes", "C:\\x\\", "C:\\x\\"},
      {"newline and carriage return", "/tmp/a\nalert:{}\r\n", "/tmp/a\nalert:{}\r\n"},
      {"control characters", "/tmp/\x01\x1f\t\x7f", "/tmp/\x01\x1f\t\x7f"},
      {"valid UTF-8 kept", "/tmp/caf\xc3\xa9-\xf0\x9f\x98\x80", "/tmp/caf\xc3\xa9-\xf0\x9f\x98\x80"},
      {"stray byte", "/tmp/\xff", "/tmp/\xef\xbf\xbd"},
      {"cut sequence", "/tmp/\xe2\x82", "/tmp/\xef\xbf\xbd\xef\xbf\xbd"},
      {"overlong form", "/tmp/\xc0\xaf", "/tmp/\xef\xbf\xbd\xef\xbf\xbd"},
      {"surrogate", "/\xed\xa0\x80", "/\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"above U+10FFFF", "/\xf4\x90\x80\x80", "/\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The repair sits in the sink that both forms use, so each text is tried in both. Here the
    // forms differ in their prefix: the serverless one has none.
    for (bool fnwarden : {false, true}) {
      qel::AuditFacts f{};
      f.fnwarden = fnwarden;
      f.category = "file";
      f.resource = c.resource.c_str();
      // The same text goes in as command and process, which reach the sink directly, while the
      // resource is first copied behind its category into a fixed buffer. Both paths must give the
      // same repaired text.
      f.command = c.resource.c_str();
      f.process = c.resource.c_str();
      f.action = "open write";
      f.verdict = 2;
      char* msg = qel::build_audit_message(f);
      ASSERT_NE(msg, nullptr);
      cJSON* doc = parse_message(msg, fnwarden ? "" : "alert:");
      free(msg);
      ASSERT_NE(doc, nullptr);
      EXPECT_EQ(text_of(doc, "resource"), "file:" + c.reported);
      EXPECT_EQ(text_of(doc, "command"), c.reported);
      EXPECT_EQ(text_of(doc, "process"), c.reported);
      cJSON_Delete(doc);
    }
  }
}

// Checks the fixed buffers of EventTexts, where one byte of each is taken by the terminator.
TEST_F(AuditEvent, LongFieldsAreBounded) {
  std::string resource(5000, 'r');
  std::string action(100, 'a');
  qel::AuditFacts f{};
  f.category = "file";
  f.resource = resource.c_str();
  f.action = action.c_str();
  char* msg = qel::build_audit_message(f);
  ASSERT_NE(msg, nullptr);
  cJSON* doc = parse_message(msg, "alert:");
  free(msg);
  ASSERT_NE(doc, nullptr);
  // The buffer holds 1023 characters and "file:" takes 5 of them, which leaves 1018 of the 5000
  // r's.
  EXPECT_EQ(text_of(doc, "resource"), "file:" + resource.substr(0, 1023 - 5));
  // A 64-byte buffer keeps 63 of the 100 characters.
  EXPECT_EQ(text_of(doc, "action"), action.substr(0, 63));
  cJSON_Delete(doc);
  // The serverless form keeps the whole action.
  f.fnwarden = true;
  // The same facts are built again with just the form switched. The serverless form takes the
  // action straight from the facts and not from the 64-byte copy.
  msg = qel::build_audit_message(f);
  ASSERT_NE(msg, nullptr);
  doc = parse_message(msg, "");
  free(msg);
  ASSERT_NE(doc, nullptr);
  EXPECT_EQ(text_of(doc, "action"), action);
  cJSON_Delete(doc);
}

// Fills in facts that this form must ignore next to those it uses, so a field table that picked
// the wrong source would show up as a wrong value or an extra key.
TEST_F(AuditEvent, FunctionFormHasItsOwnFields) {
  qel::AuditFacts f{};
  f.fnwarden = true;
  f.time_ms = 1700000000123;
  f.category = "file";
  f.resource = "/tmp/creds";
  f.action = "open write";
  f.process = "python";
  f.command = "python app.py";
  f.verdict = 2;
  // Together with control 37 and "open write", reason 80 would turn the action into "modify" in
  // the container form. The pair is chosen to show that the serverless form keeps the original.
  f.reason = 80;
  f.control = 37;
  f.identity[qel::kIdContUser] = "sbx_user";
  f.euser = "root";  // the user-database name is not used in this form
  // One below the largest 32-bit value. Printed through a signed type it would come out as -2.
  f.euid = 4294967294u;
  f.pid = 10;
  f.ppid = 9;
  f.rule = "fn-policy";
  f.policy_type = "function";
  f.identity[qel::kIdAwsRegion] = "eu-west-1";
  f.identity[qel::kIdAwsLambda] = "handler";
  // The pod name and the digest have no entry in the serverless table, so the exact key list below
  // fails if either is written.
  f.identity[qel::kIdPodName] = "never shown";
  f.digest = "never shown";
  char* msg = qel::build_audit_message(f);
  ASSERT_NE(msg, nullptr);
  cJSON* doc = parse_message(msg, "");
  free(msg);
  ASSERT_NE(doc, nullptr);
  EXPECT_EQ(keys_of(doc), (std::vector<std::string>{"timestamp", "time", "resource", "euser",
                                                    "euid", "process", "command", "pid", "ppid",
                                                    "action", "type", "reason", "rule",
                                                    "policytype", "location", "function", "allow",
                                                    "control"}));
  EXPECT_EQ(number_of(doc, "timestamp"), 1700000000123.0);
  EXPECT_EQ(number_of(doc, "time"), 1700000000.0);
  EXPECT_EQ(text_of(doc, "euser"), "sbx_user");
  EXPECT_EQ(text_of(doc, "euid"), "4294967294");  // any 32-bit id, printed unsigned
  EXPECT_EQ(text_of(doc, "action"), "open write");  // never replaced in this form
  EXPECT_EQ(text_of(doc, "type"), "audit");
  EXPECT_EQ(text_of(doc, "location"), "eu-west-1");
  EXPECT_EQ(text_of(doc, "function"), "handler");
  cJSON_Delete(doc);
}

// The allocation-free builder of shared children and the cJSON builder make
// the same members, in the same order, with the same values, for any facts.
TEST_F(AuditEvent, BothBuildersMakeTheSameEvent) {
  // Long enough that the joined command passes the 2048-character limit and has to be cut.
  std::string long_word(3000, 'w');
  std::string long_resource(5000, 'r');
  // Word lists end with a null pointer, as argv does; the join stops there and takes no count. The
  // last word carries quotes and a line end, so escaping is tried on joined text too.
  char* short_words[] = {T("/usr/bin/id"), T("-u"), T("a \"quoted\"\n word"), nullptr};
  char* long_words[] = {T("/usr/bin/echo"), long_word.data(), nullptr};
  char* exact_words[] = {T("x"), nullptr};
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas below cannot capture local variables. It is null
    // for rows that change nothing but the command words.
    void (*edit)(qel::AuditFacts& f);
    char* const* words;  // the command as words (replaces the text) when given
  } kCases[] = {
      // Every field known, the digests too.
      {"all known", [](qel::AuditFacts& f) {
         for (int i = 0; i < qel::kIdentityCount; ++i) f.identity[i] = "v";
         f.package = "pkg";
         f.digest = "abc";
         f.md5 = "def";
       }, nullptr},
      // Nothing but the defaults: unknown optional texts left out, null texts empty.
      {"nothing known", [](qel::AuditFacts& f) {
         // Replaces the whole structure, discarding the base values set in the loop, so even the
         // category, the action and the time are empty or zero.
         f = qel::AuditFacts{};
       }, nullptr},
      // Empty optional texts are left out as null ones are.
      {"empty optional", [](qel::AuditFacts& f) {
         f.identity[qel::kIdPodName] = "";
         f.identity[qel::kIdContIp] = "";
         f.digest = "";
       }, nullptr},
      // A monitored-file write is reported as a modification.
      {"monitored write", [](qel::AuditFacts& f) {
         f.action = "open write";
         f.reason = QELLIB_REASON_FILE_MONITORED;
         f.control = QELLIB_CONTROL_MONITORED_FILES;
       }, nullptr},
      // Hostile texts: quotes, line ends, control and ill-formed bytes.
      {"hostile", [](qel::AuditFacts& f) {
         // Ends in a byte that is never valid in UTF-8 (FF) and a lead byte with nothing after it
         // (C3), so both builders must also repair a sequence cut off by the end of the text.
         f.process = "p\"\\\n\r\t\x01\x7f\xff\xc3";
         f.identity[qel::kIdContName] = "\xe2\x82";
         f.rule = "r\"}";
       }, nullptr},
      // A long resource and action are cut alike.
      {"long resource", [](qel::AuditFacts& f) {
         f.action = "a-very-long-action-text-that-goes-past-the-sixty-four-bytes-of-the-field";
       }, nullptr},
      // The command as words: joined by spaces, escaped, and cut as a text is.
      {"short words", nullptr, short_words},
      {"long words", nullptr, long_words},
      {"one word", nullptr, exact_words},
      // The serverless-function form.
      {"function form", [](qel::AuditFacts& f) {
         f.fnwarden = true;
         f.identity[qel::kIdAwsRegion] = "eu-west-1";
         f.action = "a-very-long-action-text-that-goes-past-the-sixty-four-bytes-of-the-field";
       }, nullptr},
      // Negative and large numbers.
      {"numbers", [](qel::AuditFacts& f) {
         f.pid = -1;
         f.ppid = 2147483647;
         f.euid = 4294967295u;
         // Large, yet below 2^53, so the double that cJSON stores still holds it exactly and the
         // two builders can be compared for equality.
         f.time_ms = 18446744073709ull;
       }, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    qel::AuditFacts f{};
    f.time_ms = 1700000000123;
    f.category = "file";
    f.action = "exec";
    // The long resource is chosen by the row's name because its edit function cannot capture
    // long_resource. Renaming that row would quietly drop the long resource from the test.
    f.resource = std::string_view(c.name) == "long resource" ? long_resource.c_str() : "/usr/bin/id";
    f.process = "sh";
    f.command = "sh -c id";
    f.verdict = 2;
    f.reason = 14;
    f.control = 10;
    for (int i = 0; i < qel::kIdentityCount; ++i) f.identity[i] = qel::identity_text(qel::g_ctx, i);
    f.euser = "root";
    f.euid = 0;
    f.pid = 42;
    f.ppid = 1;
    f.rule = "r";
    f.policy_type = "image";
    if (c.edit != nullptr) c.edit(f);
    if (c.words != nullptr) {
      // The command text has to be cleared, since the walk uses the words only when the text is
      // null.
      f.command = nullptr;
      f.command_words = c.words;
    }
    char* full = qel::build_audit_message(f);
    ASSERT_NE(full, nullptr);
    std::string full_text(full);
    free(full);
    // Has to hold the longest line of the table, terminator included, because the shared-child
    // builder returns 0 for a line that does not fit.
    char line[16384];
    size_t n = qel::build_shared_child_event(f, line, sizeof line);
    ASSERT_GT(n, 0u);
    // The returned length leaves out the terminator, and the line must not contain an earlier zero
    // byte.
    ASSERT_EQ(strlen(line), n);
    const char* prefix = f.fnwarden ? "" : "alert:";
    cJSON* a = parse_message(full_text, prefix);
    cJSON* b = parse_message(std::string(line, n), prefix);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // Order needs its own check: cJSON_Compare matches object members by key and accepts them in
    // any order.
    EXPECT_EQ(keys_of(a), keys_of(b));
    EXPECT_TRUE(cJSON_Compare(a, b, true)) << full_text << "\n" << line;
    if (c.words == long_words) {
      // The joined text is 13 + 1 + 3000 = 3014 characters, over the limit, so it becomes the
      // first 2043 plus "...", 2046 in all.
      EXPECT_EQ(text_of(b, "command").size(), 2046u);
    }
    cJSON_Delete(a);
    cJSON_Delete(b);
  }
}

// A line that does not fit the buffer is refused whole, never sent cut.
TEST_F(AuditEvent, SharedChildEventThatDoesNotFitIsRefused) {
  // Every fact is fixed, the time and process ids being zero, so repeated builds have the same
  // length and the sizes measured below stay exact.
  qel::AuditFacts f{};
  f.category = "file";
  f.resource = "/usr/bin/id";
  char line[4096];
  // Built once with ample room to learn the true length, which then sets the two sizes on either
  // side of the boundary.
  size_t whole = qel::build_shared_child_event(f, line, sizeof line);
  ASSERT_GT(whole, 0u);
  // The terminator needs one byte more than the line.
  EXPECT_EQ(qel::build_shared_child_event(f, line, whole + 1), whole);
  // One byte short, with room for the text but not for its terminator, must give 0 and not a
  // truncated length.
  EXPECT_EQ(qel::build_shared_child_event(f, line, whole), 0u);
  EXPECT_EQ(qel::build_shared_child_event(f, line, 10), 0u);
}

// The placeholder is compared with the whole name, so "__none___shadow_x" is not taken for it and
// goes on to the marker search. That search finds the first marker, which is why
// "a_shadow_b_shadow_c" gives "b_shadow_c".
TEST_F(AuditEvent, RuleNameFilter) {
  struct Case {
    const char* name;
    const char* rule;
  } kCases[] = {
      {nullptr, ""},                                    // no policy
      {"__none__", ""},                                 // the placeholder name
      {"prod-rules", "prod-rules"},                     // plain names are kept
      {"acme_shadow_prod", "prod"},                     // text after the marker
      {"a_shadow_b_shadow_c", "b_shadow_c"},            // only the first marker counts
      {"_shadow_", ""},                                 // nothing after the marker
      {"__none___shadow_x", "x"},                       // the marker wins over a prefix
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name != nullptr ? c.name : "(null)");
    EXPECT_STREQ(qel::audit_rule_name(c.name), c.rule);
  }
}

// Name and type fall back to the active policy record separately, so one may come from the check
// and the other from the record. The rule-name filter runs after the fallback, which is why the
// record's "org_shadow_from-record" is reported as "from-record".
TEST_F(AuditEvent, PolicyRecordStandsInForMissingNameAndType) {
  qellib_policy policy{};
  snprintf(policy.name, sizeof policy.name, "%s", "org_shadow_from-record");
  snprintf(policy.type, sizeof policy.type, "%s", "image");
  Agent agent;
  ASSERT_TRUE(agent.started());
  struct Case {
    const char* name;
    const char* type;
    const char* rule;
    const char* policytype;
  } kCases[] = {
      {nullptr, nullptr, "from-record", "image"},   // both from the record
      {"named", nullptr, "named", "image"},         // the name set by the check wins
      {nullptr, "runtime", "from-record", "runtime"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.rule);
    // The policy, name and type are set again in every pass because the event delivered in the
    // previous one cleared them.
    qellib_set_act_policy(&policy);
    qellib_set_act_policy_name(c.name);
    qellib_set_act_policy_type(c.type);
    qel::audit_event_to(agent.endpoint(), "file", "exec", "/x", nullptr, "p", nullptr, 3, 14, 9);
    std::vector<std::string> got = agent.received();
    ASSERT_FALSE(got.empty());
    cJSON* doc = parse_message(got.back(), "alert:");
    ASSERT_NE(doc, nullptr);
    EXPECT_EQ(text_of(doc, "rule"), c.rule);
    EXPECT_EQ(text_of(doc, "policytype"), c.policytype);
    cJSON_Delete(doc);
    // A delivered event clears the whole context.
    EXPECT_EQ(qellib_get_act_policy(), nullptr);
    EXPECT_EQ(qellib_get_act_policy_name(), nullptr);
    EXPECT_EQ(qellib_get_act_policy_type(), nullptr);
    EXPECT_EQ(qellib_get_act_package_name(), nullptr);
  }
}

// Checks the caller's buffer as well as the event, since the cut is made in place. Of a
// 2049-character command, characters 0 to 2042 stay, the dots take 2043 to 2045 and the new
// terminator lands on 2046.
TEST_F(AuditEvent, LongCommandIsShortenedInTheCallersBuffer) {
  struct Case {
    size_t length;
    size_t reported;
    bool cut;
  } kCases[] = {
      {3000, 2046, true},   // first 2043 characters and "..."
      {2049, 2046, true},   // one past the limit
      {2048, 2048, false},  // at the limit: kept whole
      {10, 10, false},
  };
  Agent agent;
  ASSERT_TRUE(agent.started());
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.length);
    std::string original;
    // Cycling through the alphabet makes position visible: a cut that kept the wrong stretch would
    // differ from the expected text, which a single repeated letter would hide.
    for (size_t i = 0; i < c.length; ++i) original += static_cast<char>('a' + i % 26);
    std::vector<char> buf(original.begin(), original.end());
    // The vector was copied from the string's characters without their terminator, and the
    // shortening calls strlen on this buffer.
    buf.push_back('\0');
    qel::audit_event_to(agent.endpoint(), "process", "exec", "/bin/x", nullptr, "x", buf.data(), 1,
                        58, 27);
    std::string expected = c.cut ? original.substr(0, 2043) + "..." : original;
    EXPECT_EQ(std::string(buf.data()), expected);
    std::vector<std::string> got = agent.received();
    ASSERT_FALSE(got.empty());
    cJSON* doc = parse_message(got.back(), "alert:");
    ASSERT_NE(doc, nullptr);
    EXPECT_EQ(text_of(doc, "command").size(), c.reported);
    EXPECT_EQ(text_of(doc, "command"), expected);
    cJSON_Delete(doc);
  }
}

// Covers when each digest is computed. SHA-256 needs a verdict other than allow, an action other
// than "proclimit", an empty slot and a regular file. MD5 needs such a verdict, the drift control
// and a regular file, whether or not there is a slot.
TEST_F(AuditEvent, DigestsOnlyWhereDue) {
  TempDir dir;
  std::string file = dir.write("bin/tool", "#!/bin/sh\necho hi\n");
  std::string fifo = dir.path() + "/pipe";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The expected digests come from the same library calls the event uses, so this test is about
  // when they are reported and not about whether the hashing is correct.
  char* sha = qellib_file_sha256(file.c_str());
  char* md5 = qellib_file_md5(file.c_str());
  ASSERT_NE(sha, nullptr);
  ASSERT_NE(md5, nullptr);
  struct Case {
    const char* name;
    std::string resource;
    const char* action;
    int verdict, control;
    bool slot;             // a digest slot is given
    const char* prefilled; // its text before the call
    const char* digest;    // expected "resource_digest" (null: absent) and slot text
    const char* md5;       // expected "resource_md5" (null: absent)
  } kCases[] = {
      // A denial digests the file into the empty slot.
      {"deny fills slot", file, "exec", 2, 10, true, nullptr, sha, nullptr},
      // A warning too.
      {"warning fills slot", file, "exec", 3, 9, true, nullptr, sha, nullptr},
      // An allow never computes one...
      {"allow computes none", file, "exec", 1, 27, true, nullptr, nullptr, nullptr},
      // ...but reports one already in the slot.
      {"allow reports given", file, "exec", 1, 27, true, "given", "given", nullptr},
      // A filled slot is not recomputed.
      {"deny keeps given", file, "exec", 2, 10, true, "given", "given", nullptr},
      // Process-limit events never get a digest.
      {"proclimit", file, "proclimit", 2, 3, true, nullptr, nullptr, nullptr},
      // Drift adds the MD5, even without a slot.
      {"drift without slot", file, "exec", 2, 11, false, nullptr, nullptr, md5},
      {"drift with slot", file, "exec", 2, 11, true, nullptr, sha, md5},
      // A missing file leaves the slot empty.
      {"missing file", dir.path() + "/nope", "exec", 2, 11, true, nullptr, nullptr, nullptr},
      // A FIFO is never read: no writer would ever come.
      {"fifo", fifo, "open read", 2, 11, true, nullptr, nullptr, nullptr},
  };
  Agent agent;
  ASSERT_TRUE(agent.started());
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The slot's text is heap-allocated in either case, by strdup here or by the digest call
    // inside audit_event_to, so one free at the end of the pass fits both. Freeing null does
    // nothing.
    char* slot = c.prefilled != nullptr ? strdup(c.prefilled) : nullptr;
    qel::audit_event_to(agent.endpoint(), "file", c.action, c.resource.c_str(),
                        c.slot ? &slot : nullptr, "p", nullptr, c.verdict, 14, c.control);
    if (c.slot) {
      // EXPECT_STREQ treats two null pointers as equal, so this also verifies that a slot meant to
      // stay empty was left null.
      EXPECT_STREQ(slot, c.digest);
    }
    std::vector<std::string> got = agent.received();
    ASSERT_FALSE(got.empty());
    cJSON* doc = parse_message(got.back(), "alert:");
    ASSERT_NE(doc, nullptr);
    if (c.digest != nullptr) {
      EXPECT_EQ(text_of(doc, "resource_digest"), c.digest);
    } else {
      EXPECT_FALSE(has(doc, "resource_digest"));
    }
    if (c.md5 != nullptr) {
      EXPECT_EQ(text_of(doc, "resource_md5"), c.md5);
    } else {
      EXPECT_FALSE(has(doc, "resource_md5"));
    }
    cJSON_Delete(doc);
    free(slot);
  }
  // The table rows hold these pointers as expected values, so they can be released only after the
  // loop.
  free(sha);
  free(md5);
}

// The container id is checked before anything else is done, so neither the digest slot nor the
// active-policy context is touched. The context is cleared only once a message has been built.
TEST_F(AuditEvent, NoContainerIdNoEventAndContextKept) {
  qel::g_ctx.container_id = nullptr;
  qellib_policy policy{};
  qellib_set_act_policy(&policy);
  qellib_set_act_policy_name("kept");
  qellib_set_act_package_name("pkg");
  Agent agent;
  ASSERT_TRUE(agent.started());
  TempDir dir;
  // A real regular file together with the drift control means that verdicts 2 and 3 would fill the
  // slot if the early return came too late.
  std::string file = dir.write("f", "data");
  char* slot = nullptr;
  for (int verdict : {1, 2, 3}) {
    qel::audit_event_to(agent.endpoint(), "file", "exec", file.c_str(), &slot, "p", nullptr,
                        verdict, 14, 11);
  }
  EXPECT_EQ(agent.received().size(), 0u);
  EXPECT_EQ(slot, nullptr) << "no digest for an event that is not built";
  // The policy, name and package must remain for a later event, because no event has used them
  // yet.
  EXPECT_EQ(qellib_get_act_policy(), &policy);
  EXPECT_STREQ(qellib_get_act_policy_name(), "kept");
  EXPECT_STREQ(qellib_get_act_package_name(), "pkg");
}

// The limit is taken from the active policy's max_processes, so 12 appears as "proc:12". With no
// active policy the event is still sent, with nothing after the colon.
TEST_F(AuditEvent, ProcessLimitEventNamesTheActiveLimit) {
  qellib_policy policy{};
  policy.max_processes = 12;
  snprintf(policy.name, sizeof policy.name, "%s", "limits");
  struct Case {
    const char* name;
    qellib_policy* active;
    uint32_t fnwarden;
    bool sent;
    const char* resource;
  } kCases[] = {
      {"active policy", &policy, 0, true, "proc:12"},     // its limit is the resource
      {"no active policy", nullptr, 0, true, "proc:"},   // an empty limit
      {"fnwarden", &policy, 1, false, nullptr},           // never in serverless functions
  };
  Agent agent;
  ASSERT_TRUE(agent.started());
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Both the mode and the policy are set in every pass, since the previous row may have changed
    // the mode or had its policy cleared by delivery.
    qel::g_ctx.fnwarden = c.fnwarden;
    qellib_set_act_policy(c.active);
    qel::audit_proc_limit_to(agent.endpoint(), "bash", 2);
    std::vector<std::string> got = agent.received();
    // The exact count matters in both directions: one event for a sent row, and none for the
    // serverless row, which then has no document to examine.
    ASSERT_EQ(got.size(), c.sent ? 1u : 0u);
    if (!c.sent) continue;
    cJSON* doc = parse_message(got[0], "alert:");
    ASSERT_NE(doc, nullptr);
    EXPECT_EQ(text_of(doc, "resource"), c.resource);
    EXPECT_EQ(text_of(doc, "action"), "proclimit");
    EXPECT_EQ(text_of(doc, "process"), "bash");
    EXPECT_EQ(number_of(doc, "reason"), 14);
    EXPECT_EQ(number_of(doc, "control"), 3);
    // The verdict passed is a denial, but the "proclimit" action is excluded from hashing because
    // its resource is a number and not a file.
    EXPECT_FALSE(has(doc, "resource_digest"));
    cJSON_Delete(doc);
  }
}

TEST_F(AuditEvent, ExportedCallWithoutAgentKeepsErrno) {
  // The exported call uses the default endpoint, so with a real agent running the test event would
  // reach it, and the failing send this test wants would not happen.
  if (access(qel::kAgentSocketPath, F_OK) == 0) GTEST_SKIP() << "an agent socket exists here";
  // 555 is not a Linux error code, so if the failed delivery left its own error behind, the
  // comparison below would show it.
  errno = 555;
  qellib_audit("file", "exec", "/bin/true", nullptr, "p", nullptr, 2, 14, 10);
  EXPECT_EQ(errno, 555);
}

}  // namespace
}  // namespace qeltest
