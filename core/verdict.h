// The verdict of every check, inside the library: the exported verdict
// values under the names the code uses.
#pragma once

#include "qellib/policy.h"

namespace qel {

enum Verdict : int {
  kVerdictAllow = QELLIB_VERDICT_ALLOW,
  kVerdictDeny = QELLIB_VERDICT_DENY,
  kVerdictWarn = QELLIB_VERDICT_WARN,
};

}  // namespace qel
