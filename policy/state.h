// The policy state of the process: the loaded policies, the control-flag
// word, the mode area, the active-policy context and the reload bookkeeping.
// The policy subsystem owns it (policy/model.cc); the checks and the audit
// code read it through pstate().
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include "core/gate.h"
#include "policy/mode_record.h"
#include "policy/model.h"

namespace qel {

// What the reload test remembers about one watched file. Two signatures that
// differ in any field mean the file changed.
struct FileSignature {
  uint8_t exists;
  dev_t dev;
  ino_t ino;
  int64_t size;
  int64_t mtime_sec;
  int64_t mtime_nsec;
  int64_t ctime_sec;
  int64_t ctime_nsec;
};

// Files the container-mode reload test watches: the container information,
// the three places an image profile is looked for, and the mode record.
inline constexpr int kWatchedFiles = 5;

// The references of the active-policy context: not owners; meaningful only
// until the next load pass.
struct ActivePolicy {
  qellib_policy* policy;
  const char* name;
  const char* type;
  const char* package_name;
};

struct PolicyState {
  qellib_policy_list policies;                  // owner of the policy records
  qellib_network_policy_list network_policies;  // boxwarden only
  qellib_policy* image_profile;                 // the loaded type-1 policy, not an owner
  qellib_function_policy* function_policy;      // fnwarden only, or null
  uint32_t controls_flag;                       // CTL_* bits
  // controls_flag as of the last completed load pass, stored once at its end
  // (release) so that a call with nothing to judge reads it with one acquire
  // load instead of taking the policy lock.
  uint32_t published_controls;
  uint8_t policy_mode[kModeRecordSize];         // mode area (see policy/mode_record.h)
  uint32_t forensics_policy_loaded;
  int64_t policies_load_time;     // seconds, end of the last completed pass
  int64_t boxwarden_reload_time;  // seconds, last marker-caused reload (boxwarden)
  FileSignature watched[kWatchedFiles];  // container mode, as of the last pass or check
  FileSignature boxwarden_marker;        // boxwarden .reload marker, as last seen
  int64_t boxwarden_check_tick;          // coarse tick of the last marker stat, 0 none (atomic)
  uint32_t reload_busy;                  // taken while the reload bookkeeping changes
  ActivePolicy active;
};

// The one policy state of the process.
extern PolicyState g_policy;
inline PolicyState& pstate() { return g_policy; }

// The control flags of the last completed load pass, without the policy lock.
inline uint32_t published_controls() { return __atomic_load_n(&g_policy.published_controls, __ATOMIC_ACQUIRE); }
inline void publish_controls(uint32_t flags) {
  __atomic_store_n(&g_policy.published_controls, flags, __ATOMIC_RELEASE);
  gate_publish_controls(flags);
}

}  // namespace qel
