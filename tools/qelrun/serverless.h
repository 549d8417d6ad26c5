// The serverless way of running a command: no LD_PRELOAD, but a function
// directory with the library, the hook library, the function's policy files
// and an audit program, named by TAVIK_FNWARDEN_DIR, and a private /tmp.
#pragma once

#include <string>
#include <vector>

#include "tools/qelrun/sandbox.h"

namespace qelrun {

// Where the command finds the function directory (inside its private /tmp).
inline constexpr const char* kFunctionDir = "/tmp/qelfn";

// Builds the private /tmp of the work directory and, inside it, the function
// directory: the files of policy_dir (if not empty), library as qellib.so,
// the hook library and the audit program found in tool_dir/../lib and
// tool_dir. False, with a message, on failure.
bool prepare_function(const std::string& policy_dir, const std::string& library, const std::string& tool_dir,
                      const WorkDir& wd);

// Mounts the work directory's private /tmp over /tmp, and takes it away
// again. The directories under /tmp that hold the paths in keep (the tools
// themselves, the working directory) are bound into it, so that a build or a
// project that lives under /tmp still runs. False, with a message, on failure.
bool mount_private_tmp(const WorkDir& wd, const std::vector<std::string>& keep);
void unmount_private_tmp();

}  // namespace qelrun
