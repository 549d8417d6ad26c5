// Weak defaults of the plug-in points in engine/plugins.h: what the decisions
// see while the owning subsystem is not part of the build. A strong hidden
// definition elsewhere in the library replaces each one at link time.
#include "engine/plugins.h"

#define QEL_PLUGIN_DEFAULT __attribute__((weak))

namespace qel {

QEL_PLUGIN_DEFAULT int revshell_read_shells() { return 0; }

QEL_PLUGIN_DEFAULT int revshell_detect(const char*, const char*) { return 0; }

QEL_PLUGIN_DEFAULT qellib_policy* revshell_policy(int, int, const char*) { return nullptr; }

QEL_PLUGIN_DEFAULT qellib_policy* revshell_armed_policy(const char*) { return nullptr; }

QEL_PLUGIN_DEFAULT void revshell_note_fd(int, const char*) {}

QEL_PLUGIN_DEFAULT int trace_enabled() { return 0; }

QEL_PLUGIN_DEFAULT int trace_exec_prepare(const char*) { return 0; }

}  // namespace qel
