// The mode record (mode/mode.dat of the runtime directory): the container's
// enforcement mode in eight bytes, read whole into the policy state's mode
// area. The bytes not named here are kept as read and mean nothing yet.
#pragma once

namespace qel {

inline constexpr int kModeRecordSize = 8;

// Byte positions in the record.
inline constexpr int kModeEnforce = 0;            // 0: every policy audit only
inline constexpr int kModeForceAuditCmdline = 5;  // nonzero: command lines audited whatever the policies say
inline constexpr int kModeForceAuditAll = 6;      // nonzero: every process audited whatever the policies say
inline constexpr int kModeRuntimeProtection = 7;  // 1: runtime protection on

}  // namespace qel
