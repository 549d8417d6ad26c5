// What the exec and process checks share: the audit call of a verdict, and
// the plug-in points of the reverse-shell detector and the trace agent.
#pragma once

#include <stdint.h>

#include "engine/plugins.h"
#include "qellib/audit.h"
#include "qellib/caches.h"
#include "qellib/file.h"

namespace qel {

// The audit event of a verdict, with the digest slot only where the
// resource may be hashed.
void audit_event(const char* category, const char* action, const char* resource, char** digest,
                 const char* process, char* command, int verdict, int reason, int control);

// True when events carry the command line.
bool audit_cmdline_on();

}  // namespace qel
