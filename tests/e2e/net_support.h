// Workloads of the network end-to-end tests: runtime directories of the
// embedded enforcer (security profile, firewall, one runtime policy) and of
// the container mode, and shell scripts run in a private network namespace, with servers and
// clients from netpeer.py.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "e2e/exec_support.h"
#include "e2e/runner.h"

namespace qeltest {

inline const std::string kNetpeer = QEL_SOURCE_DIR "/tests/e2e/netpeer.py";

// Which deployment mode a runtime directory sets up.
struct ContainerMode {};

// A runtime directory for network workloads: by default the embedded
// enforcer's, where empty texts leave a file out (without a firewall no
// firewall rule applies, without a runtime policy no port or agent check
// runs); with ContainerMode the container mode's, with one runtime policy.
class NetRuntime {
 public:
  NetRuntime(ContainerMode, const std::string& runtime, bool enforce = true) {
    dir_.write("cont/cont.info", "contname=qeltest\ncontid=qel-net-test\nrt_policies='rt'\n");
    dir_.write("rtpol/rt.json", runtime);
    dir_.write("mode/mode.dat", mode_record(enforce));
  }
  // The container mode with several runtime policies, listed in the order
  // given: pairs of name and document.
  NetRuntime(ContainerMode, const std::vector<std::pair<std::string, std::string>>& runtimes) {
    std::string names;
    for (const auto& [name, doc] : runtimes) {
      names += (names.empty() ? "'" : ",'") + name + "'";
      dir_.write("rtpol/" + name + ".json", doc);
    }
    dir_.write("cont/cont.info", "contname=qeltest\ncontid=qel-net-test\nrt_policies=" + names + "\n");
    dir_.write("mode/mode.dat", mode_record(true));
  }
  NetRuntime(const std::string& profile, const std::string& firewall, const std::string& runtime = "",
             bool enforce = true) {
    // The agent's layout: the enforcer's directory with its reload marker.
    dir_.write("boxwarden/.reload", "");
    dir_.write("mode/mode_bw.txt", enforce ? "1" : "0");
    dir_.write("cont/cont.info", std::string("contname=qeltest\ncontid=qel-net-test\n") +
                                     (runtime.empty() ? "" : "rt_policies='rt'\n"));
    if (!profile.empty()) dir_.write("policy/policy.json", profile);
    if (!firewall.empty()) dir_.write("policy/firewall.json", firewall);
    if (!runtime.empty()) dir_.write("policy/rt.json", runtime);
  }
  const std::string& path() const { return dir_.path(); }
  // Writes a file below the runtime directory; returns its path.
  std::string write(const std::string& rel, const std::string& content) const { return dir_.write(rel, content); }

  // Runs a bash script under the library in a private network namespace,
  // after starting a server without the library for each "ADDR PORT" of
  // servers. The script may use:
  //   $W                           a fresh directory of this run
  //   serve_lib ADDR PORT [COUNT]  a server under the library, ready when
  //                                the function returns
  //   peer ARGS...                 netpeer.py under the library
  // Servers still running when the script ends are stopped.
  QelrunResult run(const std::string& script, const std::vector<std::string>& servers = {},
                   const std::vector<std::string>& agent_args = {},
                   const std::vector<std::string>& setup = {}) const {
    TempDir work;
    const std::string w = work.path();
    const std::string wait_ready =
        "wait_ready() { for i in $(seq 1 1000); do [ -e \"$1\" ] && return 0; sleep 0.01; done; "
        "echo \"server $1 not ready\" >&2; exit 99; }\n";
    QelrunOptions o;
    o.policy_dir = dir_.path();
    o.extra_args = {"--net"};
    for (const auto& a : agent_args) o.extra_args.push_back("--agent-arg=" + a);
    // qelrun runs its set-up commands without the library: servers started
    // there are outside it. Their output goes to files, so that nothing
    // waits for them to end.
    int n = 0;
    for (const auto& srv : servers) {
      std::string ready = w + "/s" + std::to_string(++n);
      o.setup.push_back(wait_ready + "/usr/bin/python3 " + kNetpeer + " serve " + srv + " " + ready + " 0 >" +
                        ready + ".out 2>&1 </dev/null & echo $! >> " + w + "/pids; wait_ready " + ready);
    }
    o.setup.insert(o.setup.end(), setup.begin(), setup.end());
    std::string prelude = "W=" + w + "\nPY=/usr/bin/python3\nNP=" + kNetpeer + "\n" +
                          "trap 'kill $(jobs -p) $(cat $W/pids 2>/dev/null) 2>/dev/null' EXIT\n" + wait_ready +
                          "n=0\n"
                          "serve_lib() { n=$((n+1)); $PY $NP serve \"$1\" \"$2\" $W/r$n \"${3:-0}\" & "
                          "wait_ready $W/r$n; }\n"
                          "peer() { $PY $NP \"$@\"; }\n";
    return run_qelrun({"/bin/bash", "-c", prelude + script}, o);
  }

 private:
  TempDir dir_;
};

// The alerts whose JSON holds every one of the texts.
inline std::vector<std::string> alerts_with(const QelrunResult& r, const std::vector<Member>& members) {
  return lines_with(alerts(r.events), members);
}

// Every line the agent received, for failure messages.
inline std::string all_lines(const QelrunResult& r) {
  std::string s;
  for (const auto& e : r.events) s += e + "\n";
  return s + "--- stderr:\n" + tail(r.err);
}

}  // namespace qeltest
