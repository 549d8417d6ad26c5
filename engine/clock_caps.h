// Capability dropping at start-up and the clock-change audit.
#pragma once

#include <stdint.h>
#include <time.h>

namespace qel {

// Number of a capability name (without the CAP_ prefix, upper case, exact),
// or -1. Knows every capability up to CHECKPOINT_RESTORE.
int cap_from_name(const char* name);

// Highest capability number of the kernel (/proc/sys/kernel/cap_last_cap),
// 40 when it cannot be read.
int last_cap();

// Drops every capability that an enforcing policy names: from the bounding
// set, and from the effective, permitted, inheritable and ambient sets, so
// that no capset or exec of a privileged program brings it back. One event
// per name for the drops that happened. 0 done or nothing to do, 1 on a
// failure of the capability calls (logged).
int drop_capabilities();

// Reports a change of the system clock to *new_time (seconds) for every
// policy that audits it; the policy lock is taken here. Nothing without a
// policy that asks for it.
void audit_clock_change(const time_t* new_time);

}  // namespace qel
