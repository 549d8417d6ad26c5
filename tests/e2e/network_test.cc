// The embedded enforcer judging real connections in a private network
// namespace: firewall rules with their default deny for curl, python and
// bash, refused clients of a server that stays up, blocked ports and
// block-all switches, rules on names resolved through the hooks, the agent's
// restricted destinations and port-scan records.
#include <gtest/gtest.h>

#include "e2e/net_support.h"

namespace qeltest {
namespace {

constexpr const char* kProfile = R"({"name":"prof","enforce":1})";

// A firewall that lets out only 127.0.0.2 port 8080.
constexpr const char* kOneDestination =
    R"([{"name":"fw","outbound_networks":[{"allow":1,"resource":"127.0.0.2","port_range":"8080"}]}])";

// curl hangs in its own start-up (in setlocale) whenever a sanitizer's
// runtime is preloaded into it, with or without the library, so the curl
// cases run in the ordinary build only.
bool curl_runs_here() { return ::qeltest::loaded_sanitizer_runtimes().empty(); }

TEST(NetworkFirewall, OneDestinationAllowedTheRestDenied) {
  NetRuntime rt(kProfile, kOneDestination);
  struct Client {
    const char* tool;
    const char* command;  // %A address, %P port
    const char* allowed;  // output when allowed
    const char* denied;   // output when refused
  } kClients[] = {
      // curl reads the greeting as an HTTP/0.9 body.
      {"curl", "curl -s --http0.9 --max-time 20 http://%A:%P/; echo \" rc=$?\"", "hello 1\n rc=0",
       " rc=7"},
      {"python", "peer connect %A %P", "ok hello 1", "err EACCES"},
      // bash opens the connection itself for /dev/tcp.
      {"bash", "(exec 3<>/dev/tcp/%A/%P && head -1 <&3) 2>$W/err; echo \"rc=$?\"; grep -o 'connect: .*' $W/err || true",
       "hello 1\nrc=0", "rc=1\nconnect: Permission denied"},
  };
  struct Dest {
    const char* addr;
    const char* port;
    bool allowed;
  } kDests[] = {
      {"127.0.0.2", "8080", true},   // the allowed destination and port
      {"127.0.0.2", "8081", false},  // same address, another port
      {"127.0.0.3", "8080", false},  // same port, another address
  };
  auto fill = [](std::string t, const Dest& d) {
    for (size_t p; (p = t.find("%A")) != std::string::npos;) t.replace(p, 2, d.addr);
    for (size_t p; (p = t.find("%P")) != std::string::npos;) t.replace(p, 2, d.port);
    return t;
  };
  for (const Client& c : kClients) {
    if (std::string(c.tool) == "curl" && !curl_runs_here()) continue;
    for (const Dest& d : kDests) {
      SCOPED_TRACE(std::string(c.tool) + " to " + d.addr + ":" + d.port);
      // A fresh server per client, so every greeting is its first.
      QelrunResult r = rt.run(fill(c.command, d) + "\n", {std::string(d.addr) + " " + d.port});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, fill(d.allowed ? c.allowed : c.denied, d) + "\n");
      std::string resource = std::string("network:") + d.addr + ":" + d.port;
      auto refused = alerts_with(r, {member("resource", resource), member("action", "connect"),
                                     member("reason", 10), member("control", 64), member("allow", 2),
                                     member("rule", "fw")});
      EXPECT_EQ(refused.size(), d.allowed ? 0u : 1u) << all_lines(r);
      if (d.allowed) {
        EXPECT_TRUE(alerts(r.events).empty()) << all_lines(r);
      }
    }
  }
}

TEST(NetworkFirewall, RefusedClientsAreDroppedAndTheServerStaysUp) {
  NetRuntime rt(kProfile, R"([{"name":"fw","inbound_networks":[
      {"allow":1,"resource":"127.0.0.2","port_range":"7000"}]}])");
  // The server under the library greets two clients and then exits; the
  // refused ones never reach it. The clients are judged too, but nothing
  // limits outgoing connections here.
  QelrunResult r = rt.run(
      "serve_lib 127.0.0.1 7000 2 > $W/server.out\n"
      "peer connect 127.0.0.1 7000 127.0.0.3\n"
      "peer connect 127.0.0.1 7000 127.0.0.2\n"
      "peer connect 127.0.0.1 7000 127.0.0.4\n"
      "peer connect 127.0.0.1 7000 127.0.0.2\n"
      "wait %1; cat $W/server.out\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "closed\nok hello 1\nclosed\nok hello 2\nserved 2\n");
  for (const char* client : {"127.0.0.3", "127.0.0.4"}) {
    SCOPED_TRACE(client);
    auto refused = alerts_with(r, {member("resource", std::string("network:") + client + ":7000"),
                                   member("action", "accept"), member("reason", 10), member("control", 62),
                                   member("allow", 2)});
    EXPECT_EQ(refused.size(), 1u) << all_lines(r);
  }
  EXPECT_EQ(alerts(r.events).size(), 2u) << "allowed clients are not reported\n" << all_lines(r);
}

TEST(NetworkFirewall, RetriesAfterARefusedClientKeepTheCallersRoom) {
  NetRuntime rt(kProfile, R"([{"name":"fw","inbound_networks":[
      {"allow":1,"resource":"127.0.0.2","port_range":"7000"}]}])");
  // The server accepts into a room smaller than the address: the kernel
  // fills the room and reports the full length. The refused client before
  // the allowed one must not turn that length into the next try's room.
  QelrunResult r = rt.run(
      QEL_BUILD_DIR "/bin/qeltest_accept_room 127.0.0.1 7000 $W/ready > $W/server.out &\n"
      "wait_ready $W/ready\n"
      "peer connect 127.0.0.1 7000 127.0.0.3\n"
      "peer connect 127.0.0.1 7000 127.0.0.2\n"
      "wait %1; cat $W/server.out\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "closed\nclosed\nlen 16 family inet guard intact\n");
  EXPECT_EQ(alerts_with(r, {member("resource", "network:127.0.0.3:7000"), member("allow", 2)}).size(), 1u)
      << all_lines(r);
}

TEST(NetworkFirewall, OnlyStreamsOverIpAreJudged) {
  // A firewall that allows nothing useful: every IP stream is refused.
  NetRuntime rt(kProfile, R"([{"name":"fw","inbound_networks":[{"allow":1,"resource":"10.9.9.9"}],
      "outbound_networks":[{"allow":1,"resource":"10.9.9.9"}]}])");
  QelrunResult r = rt.run(
      // A UNIX listener under the library, a UNIX client under it too.
      "n=$((n+1)); peer serve-unix $W/sock $W/r$n 1 > $W/server.out & wait_ready $W/r$n\n"
      "peer connect-unix $W/sock\n"
      "wait %1; cat $W/server.out\n"
      // A datagram socket's connect.
      "peer udp 127.0.0.1 9999\n"
      // The IP stream next to them is refused.
      "peer connect 127.0.0.1 9999\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "ok hello 1\nserved 1\nok sent\nerr EACCES\n");
  EXPECT_EQ(alerts(r.events).size(), 1u) << all_lines(r);
}

TEST(NetworkFirewall, FastOpenSendsAreJudgedAsConnections) {
  NetRuntime rt(kProfile, kOneDestination);
  // Both calls that can open a connection with their first data.
  for (const char* how : {"sendto", "msg"}) {
    SCOPED_TRACE(how);
    QelrunResult r = rt.run(std::string("peer fastopen 127.0.0.2 8080 ") + how + "\npeer fastopen 127.0.0.3 8080 " +
                                how + "\n",
                            {"127.0.0.2 8080", "127.0.0.3 8080"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "ok hello 1\nerr EACCES\n");
    EXPECT_EQ(alerts_with(r, {member("resource", "network:127.0.0.3:8080"), member("control", 64)}).size(), 1u)
        << all_lines(r);
  }
}

// A set-up job, outside the library, that waits for FLAGS/go<i> of each
// step, runs the step's commands and answers with FLAGS/done<i>.
std::string stepped_job(const std::string& flags, const std::vector<std::string>& steps) {
  std::string job = "(";
  for (size_t i = 0; i < steps.size(); ++i) {
    std::string n = std::to_string(i + 1);
    job += " k=0; while [ ! -e " + flags + "/go" + n + " ] && [ $k -lt 6000 ]; do sleep 0.01; k=$((k+1)); done; " +
           steps[i] + "; touch " + flags + "/done" + n + ";";
  }
  return job + " ) >/dev/null 2>&1 &";
}

// The firewall that replaces kOneDestination: it lets out 127.0.0.3 too.
constexpr const char* kTwoDestinations =
    R"([{"name":"fw","outbound_networks":[{"allow":1,"resource":"127.0.0.2","port_range":"8080"},)"
    R"({"allow":1,"resource":"127.0.0.3","port_range":"8080"}]}])";
constexpr const char* kReplaceFirewall =
    "cp /.orvane/next.json /.orvane/fw.tmp && mv /.orvane/fw.tmp /.orvane/policy/firewall.json";

TEST(NetworkFirewall, ARunningProgramTakesTheFirewallOnceTheMarkerIsTouched) {
  NetRuntime rt(kProfile, kOneDestination);
  rt.write("next.json", kTwoDestinations);
  TempDir flags;
  // One process: refused; the firewall is rewritten and nothing tells the
  // library, so a fifth of a second of tries is still refused; the marker is
  // touched, and a later try is let through (within ten seconds).
  QelrunResult r =
      rt.run("peer connect-phases 127.0.0.3 8080 " + flags.path() + " 0.2 10\n", {"127.0.0.3 8080"}, {},
             {stepped_job(flags.path(), {kReplaceFirewall, "touch /.orvane/boxwarden/.reload"})});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "err EACCES\nerr EACCES\nok hello 1\n") << all_lines(r);
}

TEST(NetworkFirewall, TestModeTakesARewrittenFirewallAtTheNextCall) {
  NetRuntime rt(kProfile, kOneDestination);
  rt.write("next.json", kTwoDestinations);
  TempDir flags;
  // The marker is never touched: the first try after the rewrite goes
  // through, with no retry.
  QelrunResult r = rt.run("export TAVIK_ENV=test\npeer connect-phases 127.0.0.3 8080 " + flags.path() + " 0\n",
                          {"127.0.0.3 8080"}, {}, {stepped_job(flags.path(), {kReplaceFirewall})});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "err EACCES\nok hello 1\n") << all_lines(r);
}

TEST(NetworkPorts, BlockedPortsAndBlockAllSwitchesInBothModes) {
  struct Case {
    const char* name;
    const char* profile;
    const char* runtime;
    bool enforce;
    bool inbound;         // a server under the library, else a client
    const char* port;     // of the connection
    const char* out;      // the client's line
    int reason, control;  // of the one expected event, 0 for none
    int allow;
  } kCases[] = {
      {"blocked outbound port, enforcing", kProfile, R"({"name":"rt","block_outbound_ports":["9000-9100"]})", true,
       false, "9100", "err EACCES", 11, 33, 2},
      {"blocked outbound port, audit only", kProfile, R"({"name":"rt","block_outbound_ports":["9000-9100"]})",
       false, false, "9100", "ok hello 1", 11, 33, 3},
      {"port past the range", kProfile, R"({"name":"rt","block_outbound_ports":["9000-9100"]})", true, false,
       "9101", "ok hello 1", 0, 0, 0},
      {"inbound list does not block outbound", kProfile, R"({"name":"rt","block_inbound_ports":["9000"]})", true,
       false, "9000", "ok hello 1", 0, 0, 0},
      {"all outbound blocked, enforcing", R"({"name":"prof","enforce":1,"block_outbound_connections":true})", "",
       true, false, "9000", "err EACCES", 10, 43, 2},
      {"all outbound blocked, audit only", R"({"name":"prof","enforce":1,"block_outbound_connections":true})", "",
       false, false, "9000", "ok hello 1", 10, 43, 3},
      {"blocked inbound port, enforcing", kProfile, R"({"name":"rt","block_inbound_ports":["7000"]})", true, true,
       "7000", "closed", 11, 32, 2},
      {"blocked inbound port, audit only", kProfile, R"({"name":"rt","block_inbound_ports":["7000"]})", false,
       true, "7000", "ok hello 1", 11, 32, 3},
      {"all inbound blocked, enforcing", R"({"name":"prof","enforce":1,"block_inbound_connections":true})", "",
       true, true, "7000", "closed", 10, 42, 2},
      {"all inbound blocked, audit only", R"({"name":"prof","enforce":1,"block_inbound_connections":true})", "",
       false, true, "7000", "ok hello 1", 10, 42, 3},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    NetRuntime rt(c.profile, "", c.runtime, c.enforce);
    std::string port = c.port;
    QelrunResult r = c.inbound ? rt.run("serve_lib 127.0.0.1 " + port + "\npeer connect 127.0.0.1 " + port + "\n")
                               : rt.run("peer connect 127.0.0.1 " + port + "\n", {"127.0.0.1 " + port});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::string(c.out) + "\n");
    if (c.reason == 0) {
      EXPECT_TRUE(alerts(r.events).empty()) << all_lines(r);
      continue;
    }
    auto found = alerts_with(r, {member("resource", "network:127.0.0.1:" + port),
                                 member("action", c.inbound ? "accept" : "connect"), member("reason", c.reason),
                                 member("control", c.control), member("allow", c.allow)});
    EXPECT_EQ(found.size(), 1u) << all_lines(r);
    EXPECT_EQ(alerts(r.events).size(), 1u) << all_lines(r);
  }
}

TEST(NetworkNames, PatternRuleMatchesOnlyAfterTheNameWasResolved) {
  NetRuntime rt(kProfile, R"([{"name":"fw","outbound_networks":[{"allow":1,"resource":"*.allowed.test"}]}])");
  TempDir etc;
  std::string hosts = etc.write("hosts", "127.0.0.1 localhost\n127.0.0.5 svc.allowed.test\n"
                                         "127.0.0.6 other.blocked.test\n");
  const std::vector<std::string> setup = {"mount --bind " + hosts + " /etc/hosts"};
  struct Case {
    const char* how;  // resolver function python uses
  } kCases[] = {{"getaddrinfo"}, {"gethostbyname_ex"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.how);
    // The same address is refused before and allowed after its name was
    // resolved in the same process.
    QelrunResult r = rt.run(std::string("peer resolve-order svc.allowed.test 127.0.0.5 8080 ") + c.how + "\n",
                            {"127.0.0.5 8080"}, {}, setup);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "err EACCES\nok hello 1\n");
    EXPECT_EQ(alerts_with(r, {member("resource", "network:127.0.0.5:8080"), member("control", 64)}).size(), 1u)
        << all_lines(r);
  }
  // curl resolves the name itself; a name outside the pattern is refused
  // and reported by name.
  if (!curl_runs_here()) GTEST_SKIP() << "sanitizer build: curl cannot start under the sanitizer's runtime";
  QelrunResult r = rt.run(
      "curl -s --http0.9 --max-time 20 http://svc.allowed.test:8080/; echo \" rc=$?\"\n"
      "curl -s --http0.9 --max-time 20 http://other.blocked.test:8080/; echo \" rc=$?\"\n",
      {"127.0.0.5 8080", "127.0.0.6 8080"}, {}, setup);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "hello 1\n rc=0\n rc=7\n");
  EXPECT_EQ(alerts_with(r, {member("resource", "network:other.blocked.test:8080"), member("allow", 2)}).size(), 1u)
      << all_lines(r);
  EXPECT_EQ(alerts(r.events).size(), 1u) << all_lines(r);
}

TEST(NetworkAgent, RestrictedDestinationsAreAskedOfTheAgent) {
  if (!curl_runs_here()) GTEST_SKIP() << "sanitizer build: curl cannot start under the sanitizer's runtime";
  NetRuntime rt(kProfile, "", R"({"name":"rt","check_black_ip":true,"check_black_dns":true})");
  TempDir etc;
  std::string hosts = etc.write("hosts", "127.0.0.1 localhost\n127.0.0.9 bad.test\n127.0.0.8 good.test\n");
  const std::vector<std::string> setup = {"mount --bind " + hosts + " /etc/hosts"};
  const std::vector<std::string> servers = {"127.0.0.7 8080", "127.0.0.8 8080", "127.0.0.9 8080"};
  const std::string script =
      "peer connect 127.0.0.7 8080\n"   // a restricted address
      "peer connect 127.0.0.8 8080\n"   // an address the agent does not list
      "curl -s --http0.9 --max-time 20 http://bad.test:8080/; echo \" rc=$?\"\n";  // a restricted name
  struct Case {
    const char* name;
    std::vector<std::string> agent_args;
    std::vector<std::string> extra_setup;
    const char* out;
    size_t refused;
  } kCases[] = {
      {"the agent lists the address and the name", {"--restricted=127.0.0.7", "--restricted=bad.test"}, {},
       "err EACCES\nok hello 1\n rc=7\n", 2},
      // Without an agent on the socket the check lets everything through.
      {"no agent", {"--restricted=127.0.0.7", "--restricted=bad.test"}, {"rm /.orvane/mendrel/qelaudit.sock"},
       "ok hello 1\nok hello 1\nhello 1\n rc=0\n", 0},
      // An agent that records the question and never answers: the wait
      // ends and the connection is allowed.
      {"silent agent", {}, {}, "ok hello 1\nok hello 1\nhello 1\n rc=0\n", 0},
      // An agent that hangs up without an answer.
      {"agent closes early", {"--answer=restricted_network:="}, {}, "ok hello 1\nok hello 1\nhello 1\n rc=0\n", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> s = setup;
    s.insert(s.end(), c.extra_setup.begin(), c.extra_setup.end());
    QelrunResult r = rt.run(script, servers, c.agent_args, s);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    auto refused = alerts_with(r, {member("reason", 11), member("control", 2), member("allow", 2)});
    EXPECT_EQ(refused.size(), c.refused) << all_lines(r);
    if (c.refused != 0) {
      EXPECT_EQ(alerts_with(r, {member("resource", "network:127.0.0.7:8080")}).size(), 1u) << all_lines(r);
      EXPECT_EQ(alerts_with(r, {member("resource", "network:bad.test:8080")}).size(), 1u) << all_lines(r);
    }
    if (c.extra_setup.empty()) {
      // The agent heard the question for the address and for the name.
      size_t asked = 0;
      for (const auto& e : r.events)
        if (e == R"(restricted_network:{"restricted_ip":"127.0.0.7","restricted_dns":""})" ||
            e == R"(restricted_network:{"restricted_ip":"127.0.0.9","restricted_dns":"bad.test"})")
          ++asked;
      EXPECT_EQ(asked, 2u) << all_lines(r);
    }
  }
}

TEST(NetworkAgent, OtherThreadsGoOnWhileOneWaitsForTheAgent) {
  NetRuntime rt(kProfile, "", R"({"name":"rt","check_black_ip":true})");
  TempDir side;
  const std::string ready = side.path() + "/agent.ready", log = side.path() + "/agent.out";
  // The agent of this run holds its answer about 127.0.0.7 until it has
  // been greeted by the workload's other thread, whose accept is judged
  // under the policy lock. Were that lock held across the question, the
  // greeting would come only after the library gave up waiting and let the
  // connection through; in time, the answer refuses it.
  const std::vector<std::string> setup = {
      "rm -f /.orvane/mendrel/qelaudit.sock; /usr/bin/python3 " + kNetpeer +
      " held-agent /.orvane/mendrel/qelaudit.sock " + ready + " 127.0.0.1 7100 >" + log +
      " 2>&1 </dev/null & for i in $(seq 1 1000); do [ -e " + ready + " ] && break; sleep 0.01; done"};
  QelrunResult r = rt.run("peer wait-and-accept 127.0.0.1 7100 127.0.0.7 8080\n", {"127.0.0.7 8080"}, {}, setup);
  std::string agent = read_file(log);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "connect err EACCES\naccept ok\n") << "agent: " << agent;
  // The greeting came while the question was open (printed before the answer).
  EXPECT_NE(agent.find("asked\nother thread: accepted\n"), std::string::npos) << agent;
}

TEST(NetworkAgent, AllowedConnectionsAreReportedForPortScans) {
  NetRuntime rt(kProfile, "", R"({"name":"scan","check_port_scan":true,"block_outbound_ports":["9999"]})");
  QelrunResult r = rt.run(
      "peer connect 127.0.0.1 8080\n"
      "peer connect 127.0.0.1 8081\n"   // nobody listens: refused by the kernel, still reported
      "peer connect 127.0.0.1 9999\n"   // refused by the library: not a scan record
      "peer udp 127.0.0.1 8080\n",      // a datagram socket is not a connection: no record
      {"127.0.0.1 8080"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "ok hello 1\nerr ECONNREFUSED\nerr EACCES\nok sent\n");
  std::vector<std::string> scans;
  for (const auto& e : r.events)
    if (e.rfind("portscan:{", 0) == 0) scans.push_back(e);
  ASSERT_EQ(scans.size(), 2u) << all_lines(r);
  for (size_t i = 0; i < scans.size(); ++i) {
    SCOPED_TRACE(scans[i]);
    EXPECT_TRUE(contains(scans[i], member("address", "127.0.0.1")));
    EXPECT_TRUE(contains(scans[i], member("port", i == 0 ? 8080 : 8081)));
    EXPECT_TRUE(contains(scans[i], member("rule", "scan")));
    EXPECT_TRUE(contains(scans[i], member("containerid", "qel-net-test")));
  }
}

}  // namespace
}  // namespace qeltest
