// qelpolicy's checks of the embedded enforcer's security profile and
// firewall, run as a separate process: each problem with its JSON path.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/test_util.h"

namespace {

// The built program, not its functions, is under test, so exit status and output streams are
// covered too.
const std::string kTool = std::string(QEL_BUILD_DIR) + "/bin/qelpolicy";

// One row of a table: a document, the exit status expected for it and the problems it must give.
struct Case {
  const char* name;
  // A std::string rather than a literal, since some rows are put together from generated lists.
  std::string doc;
  int status;
  // The texts are compared as beginnings, so a row needs only enough of a message to tell it from
  // others. Both order and number must match the output, and an empty list demands a silent error
  // stream.
  std::vector<std::string> problems;  // "WHERE: start of the message", in order
};

// Runs one validation command over each case's document.
void run_cases(const char* command, const std::vector<Case>& cases) {
  qeltest::TempDir dir;
  for (const Case& c : cases) {
    // Puts the row's name into a failure message; without it the shared loop would not show which
    // document failed.
    SCOPED_TRACE(c.name);
    std::string file = dir.write("doc.json", c.doc);
    qeltest::RunResult r = qeltest::run_command({kTool, command, file});
    EXPECT_EQ(r.status, c.status) << r.err;
    std::vector<std::string> lines;
    size_t start = 0;
    // Splits the error stream into lines. A last line without a newline is kept, because start
    // then moves to the end of the text.
    while (start < r.err.size()) {
      size_t nl = r.err.find('\n', start);
      lines.push_back(r.err.substr(start, nl - start));
      start = nl == std::string::npos ? r.err.size() : nl + 1;
    }
    // A fatal check, because the loop below indexes c.problems by line number. It leaves the
    // function, so the rows after a wrong count are not run.
    ASSERT_EQ(lines.size(), c.problems.size()) << r.err;
    // rfind with position 0 can match only at the start, which makes this a prefix test: file
    // name, then path and start of the message.
    for (size_t i = 0; i < lines.size(); ++i)
      EXPECT_EQ(lines[i].rfind(file + ": " + c.problems[i], 0), 0u) << lines[i];
    if (c.status == 0) {
      // The whole output is compared here, so a valid document must print this one line and
      // nothing more.
      EXPECT_EQ(r.out, file + ": ok\n");
    }
  }
}

// Builds a JSON array of n different paths: many_paths(2) gives ["/bin/p0","/bin/p1"]. Zero gives
// an empty array.
std::string many_paths(int n) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) s += (i ? ",\"/bin/p" : "\"/bin/p") + std::to_string(i) + "\"";
  return s + "]";
}

TEST(QelPolicyEmbedded, SecurityProfileProblemsByPath) {
  run_cases(
      "validate-security-profile",
      {
          {"clean", R"({"name":"p","enforce":1,"drop_capabilities":"NET_RAW SYS_TIME","allow_users":["0"]})", 0,
           {}},
          // The reader's rules: exact keys, integer views, one text of names.
          {"key in another case", R"({"name":"p","Enforce":1})", 1, {"$.Enforce: unknown key, not read; keys match exactly"}},
          {"text for a switch", R"({"name":"p","enforce":"true"})", 1,
           {"$.enforce: the text \"true\" reads as 0"}},
          {"enforce out of range", R"({"name":"p","enforce":2})", 1, {"$.enforce: enforce 2 is not -1, 0 or 1"}},
          {"capabilities as an array", R"({"name":"p","drop_capabilities":["NET_RAW"]})", 1,
           {"$.drop_capabilities: an array"}},
          {"unknown capability names", R"({"name":"p","drop_capabilities":"CAP_NET_RAW net_raw"})", 1,
           {"$.drop_capabilities: \"CAP_NET_RAW\" is not", "$.drop_capabilities: \"net_raw\" is not"}},
          {"user that is not a text", R"({"name":"p","allow_users":["0",1000]})", 1,
           {"$.allow_users[1]: not a non-empty text"}},
          // Positions inside a one-member array, and the lists' common room.
          {"rules past the room", R"([{"name":"p","allow_executables":)" + many_paths(60) +
                                     R"(,"block_executables":)" + many_paths(41) + "}]",
           1, {"$[0].block_executables[40]: past the 100 rules"}},
          {"bad digest", R"({"name":"p","allow_executables":["/bin/ls@SHA256:abc"]})", 1,
           {"$.allow_executables[0]: digest after @SHA256:"}},
          {"second member", R"([{"name":"p"},{"name":"q"}])", 1, {"$[1]: only the first member"}},
          {"not JSON", "{\"name\":\"p\",\n  \"enforce\": }", 1, {"$: not valid JSON (line 2 column 14)"}},
      });
}

TEST(QelPolicyEmbedded, FirewallProblemsByPath) {
  std::string many = "[";
  // 101 equal rules, with indexes 0 to 100, so that exactly the last is past the room of 100. Each
  // rule is valid by itself, which keeps other problems out of the row.
  for (int i = 0; i < 101; ++i) many += std::string(i ? "," : "") + R"({"allow":1,"resource":"10.0.0.1"})";
  many += "]";
  // The rows cover both shapes of the root, a single policy with paths from "$." and an array with
  // paths from "$[0]" or "$[1]". In the row with two bad port ranges the text "90-80" and the
  // number 80 must give different messages.
  run_cases(
      "validate-firewall",
      {
          {"clean", R"([{"name":"fw","outbound_networks":[{"allow":1,"resource":"10.0.0.0/8","port_range":"80-90"},
              {"allow":1,"resource":"*.example.com"}],"inbound_networks":[{"allow":0,"resource":"::1"}]}])",
           0, {}},
          {"rule without allow", R"({"name":"fw","outbound_networks":[{"resource":"10.0.0.1"}]})", 1,
           {"$.outbound_networks[0].allow: missing: the rule denies"}},
          {"prefix too long", R"([{"name":"fw","inbound_networks":[{"allow":1,"resource":"10.0.0.1/33"}]}])", 1,
           {"$[0].inbound_networks[0].resource: prefix length \"33\" is not 0 to 32"}},
          {"IPv6 prefix", R"({"name":"fw","outbound_networks":[{"allow":1,"resource":"fd00::/8"}]})", 1,
           {"$.outbound_networks[0].resource: a prefix length applies to IPv4"}},
          {"name in an inbound rule", R"({"name":"fw","inbound_networks":[{"allow":1,"resource":"a.example"}]})", 1,
           {"$.inbound_networks[0].resource: not an address: inbound rules never match by name"}},
          {"bad port ranges", R"({"name":"fw","outbound_networks":[{"allow":1,"resource":"1.1.1.1","port_range":"90-80"},
              {"allow":1,"resource":"1.1.1.1","port_range":80}]})",
           1, {"$.outbound_networks[0].port_range: \"90-80\" is not", "$.outbound_networks[1].port_range: not a text"}},
          {"second policy's unknown key", R"([{"name":"a"},{"name":"b","outbound":[]}])", 1,
           {"$[1].outbound: unknown key, not read"}},
          {"rules past the room", R"({"name":"fw","outbound_networks":)" + many + "}", 1,
           {"$.outbound_networks[100]: past the 100 rules"}},
          {"not JSON", "[{\"name\":", 1, {"$: not valid JSON"}},
      });
}

}  // namespace
