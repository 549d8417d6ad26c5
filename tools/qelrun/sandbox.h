// The private mount namespace and the runtime directory mounted at /.orvane.
#pragma once

#include <string>
#include <vector>

namespace qelrun {

// The one place where the library finds its runtime files.
inline constexpr const char* kRuntimeMount = "/.orvane";

// Moves the process into a mount namespace of its own whose mounts do not
// propagate back to the host. As root a plain mount namespace; otherwise a
// user namespace mapping the caller to root as well. False, with a message on
// standard error, when neither is allowed.
bool enter_private_mount_ns();

// Moves the process (after enter_private_mount_ns) into a network namespace
// of its own and brings its loopback interface up: the command reaches no
// other machine, and every 127.x.y.z address is its own. False, with a
// message, on failure.
bool enter_private_net_ns();

// A work directory holding the runtime directory (runtime/) and the agent's
// event log (events.log) beside it, so nothing the command writes under
// /.orvane can reach the log.
struct WorkDir {
  std::string root;
  std::string runtime;
  std::string events_log;
};

// Creates a fresh work directory under $TMPDIR or /tmp, copies policy_dir (if
// not empty) into its runtime directory and creates runtime/mendrel. False,
// with a message, on failure.
bool make_work_dir(const std::string& policy_dir, WorkDir* out);

// Bind-mounts the runtime directory at /.orvane, creating the empty mount
// point on the host when it is missing. False, with a message, on failure.
bool mount_runtime(const WorkDir& wd);

struct Bind;

// Mounts each bind's source over its destination (read-only for --ro-bind)
// in our mount namespace. The destination must exist: nothing is created on
// the host. False, with a message, at the first that fails.
bool apply_binds(const std::vector<Bind>& binds);

// Unmounts /.orvane and removes the work directory.
void remove_work_dir(const WorkDir& wd);

}  // namespace qelrun
