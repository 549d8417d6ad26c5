// Runtime directories and event helpers of the exec and process tests.
#pragma once

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "e2e/event_members.h"
#include "e2e/runner.h"

namespace qeltest {

// A runtime directory with one runtime policy: the container information
// naming it (plus `extra_info` lines), the policy document, and the mode
// record (enforcing, or audit only; runtime protection on).
class ExecRuntime {
 public:
  explicit ExecRuntime(const std::string& policy_json, bool enforce = true,
                       const std::string& extra_info = "") {
    dir_.write("cont/cont.info",
               "contname=qeltest\ncontid=qel-exec-test\nrt_policies='rt'\n" + extra_info);
    dir_.write("rtpol/rt.json", policy_json);
    dir_.write("mode/mode.dat", mode_record(enforce));
  }
  const std::string& path() const { return dir_.path(); }

 private:
  TempDir dir_;
};

inline bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The audit events among the agent's lines.
inline std::vector<std::string> alerts(const std::vector<std::string>& events) {
  std::vector<std::string> out;
  for (const auto& e : events)
    if (e.rfind("alert:", 0) == 0) out.push_back(e);
  return out;
}


// The text with its last `n` bytes only (for failure messages).
inline std::string tail(const std::string& text, size_t n = 3000) {
  return text.size() > n ? text.substr(text.size() - n) : text;
}

// The container-information line of a container "created" just after the
// last status change (what drift prevention compares) of every program in
// `older`, waiting until that moment has passed: those programs count as
// older, and a file made after this returns counts as newer. Anything on the
// machine may have touched the programs lately (a package update, a hard
// link), so no fixed age is assumed.
inline std::string created_after(std::initializer_list<const char*> older) {
  time_t last = 0;
  for (const char* path : older) {
    struct stat st;
    if (stat(path, &st) == 0 && st.st_ctim.tv_sec > last) last = st.st_ctim.tv_sec;
  }
  // A few seconds at the most (a clock set back could put a change ahead).
  for (int i = 0; i < 50 && time(nullptr) <= last + 1; ++i) usleep(100 * 1000);
  return "cont_create_time=" + std::to_string(last + 1) + ".000001\n";
}

}  // namespace qeltest
