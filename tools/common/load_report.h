// What a runtime directory will enforce, said before anything runs under it:
// the library's own load pass over the directory, a one-line summary of the
// policies it loaded, and a warning for every way the directory can leave a
// workload less protected than its author thinks (nothing loaded, a named
// policy missing or not JSON, a policy outside rtpol/, no mode file, unknown
// keys and the lint findings).
#pragma once

#include <string>
#include <vector>

namespace qeltools {

struct LoadReport {
  int policies = 0;         // policies the load pass loaded
  bool named_missing = false;  // rt_policies names a policy that is missing or unreadable
  std::string summary;      // "1 policy 'web' enforcing: 5 block_executables, 1 readonly_files"
  std::vector<std::string> warnings;
};

// Runs the load pass over root (laid out like the runtime directory) and
// reports on it. Leaves no policy loaded in this process.
LoadReport check_runtime_dir(const std::string& root);

// The policy names of an rt_policies value, in order, by the library's rule.
std::vector<std::string> runtime_policy_names(const std::string& value);

}  // namespace qeltools
