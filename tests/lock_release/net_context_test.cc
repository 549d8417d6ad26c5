// The connection decisions leave no policy named in the active-policy
// context when they give the policy lock back: another thread takes the
// lock next, and a name cleared only after the release would be wiped from
// under that thread's own decision. This program is linked with every call
// to the policy unlock routed through a check of the context first.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "engine/net_internal.h"
#include "policy/test_helpers.h"
#include "qellib/caches.h"
#include "qellib/policy.h"

extern "C" void __real_qellib_policy_unlock(void);
extern "C" void __wrap_qellib_policy_unlock(void);

namespace {

bool g_watching = false;
int g_releases = 0;        // releases seen while watching
int g_named_releases = 0;  // of them, with a policy still named
std::string g_named;       // the first name left behind

}  // namespace

extern "C" void __wrap_qellib_policy_unlock(void) {
  if (g_watching) {
    ++g_releases;
    const char* name = qellib_get_act_policy_name();
    if (qellib_get_act_policy() != nullptr || name != nullptr || qellib_get_act_policy_type() != nullptr) {
      if (g_named_releases++ == 0) g_named = name != nullptr ? name : "(record or type only)";
    }
  }
  __real_qellib_policy_unlock();
}

namespace qel {
namespace {

struct sockaddr_in ipv4(const char* ip, uint16_t port) {
  struct sockaddr_in a {};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

class ConnectionDecisions : public qeltest::PolicyStateTest {
 protected:
  void SetUp() override {
    PolicyStateTest::SetUp();
    char tmpl[] = "/tmp/qel-unlock-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    write("mode/mode_bw.txt", "1");
    write("policy/policy.json", R"({"name":"prof","enforce":1})");
    // Rules of two policies, so that the walk names each in turn; the
    // audit-only one warns where nothing of the first applies.
    write("policy/firewall.json", R"([
        {"name":"fw","type":"access.control",
         "inbound_networks":[{"allow":1,"resource":"127.0.0.2","port_range":"7000"},
                             {"allow":0,"resource":"127.0.0.6","port_range":"7000"}],
         "outbound_networks":[{"allow":1,"resource":"127.0.0.2","port_range":"8080"},
                              {"allow":0,"resource":"127.0.0.6","port_range":"8080"}]},
        {"name":"other","type":"access.control",
         "outbound_networks":[{"allow":1,"resource":"10.0.0.0/8"}]}])");
    g_ctx.boxwarden = 1;
    ASSERT_EQ(load_policies_at(root_.c_str()), 0);
    ASSERT_EQ(pstate().network_policies.count, 2u);
    ASSERT_EQ(qellib_network_auth_cache_init(), 0);
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    g_watching = false;
    if (fd_ >= 0) close(fd_);
    qellib_network_auth_cache_term();
    PolicyStateTest::TearDown();
    std::filesystem::remove_all(root_);
  }
  void write(const std::string& rel, const std::string& text) {
    std::filesystem::path p = root_ + "/" + rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  std::string root_;
  int fd_ = -1;
};

TEST_F(ConnectionDecisions, NoPolicyIsStillNamedWhenTheLockIsReleased) {
  enum Kind { kConnect, kAccept };
  struct Case {
    const char* why;
    Kind kind;
    const char* ip;  // destination, or the client of an accept
    uint16_t port;
    int verdict;
  } kCases[] = {
      {"connect allowed by a rule", kConnect, "127.0.0.2", 8080, kVerdictAllow},
      {"connect refused by a rule", kConnect, "127.0.0.6", 8080, kVerdictDeny},
      {"connect refused by the default", kConnect, "127.0.0.3", 8080, kVerdictDeny},
      {"accept judged, then remembered", kAccept, "127.0.0.2", 7000, kVerdictAllow},
      {"accept of the remembered client", kAccept, "127.0.0.2", 7000, kVerdictAllow},
      {"accept refused by a rule", kAccept, "127.0.0.6", 7000, kVerdictDeny},
      {"accept refused by the default", kAccept, "127.0.0.4", 7000, kVerdictDeny},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    struct sockaddr_in a = ipv4(c.ip, c.port);
    const auto* sa = reinterpret_cast<const struct sockaddr*>(&a);
    g_releases = g_named_releases = 0;
    g_named.clear();
    g_watching = true;
    int v = c.kind == kConnect ? decide_connect(fd_, sa, sizeof a) : decide_accept(-1, "127.0.0.1", c.port, sa, sizeof a);
    g_watching = false;
    EXPECT_EQ(v, c.verdict);
    EXPECT_GT(g_releases, 0) << "the decision took the policy lock";
    EXPECT_EQ(g_named_releases, 0) << "released with '" << g_named << "' still named";
  }
}

}  // namespace
}  // namespace qel
