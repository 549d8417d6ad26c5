// The start-up judgement of the process itself, which core/startup_steps.cc
// plugs into the constructor.
#pragma once

#include "core/startup.h"

namespace qel {

// Runs the start-up checks under the policy lock and returns the combined
// verdict (2 when any check denied).
int judge_started_process(const StartupFacts& facts);

}  // namespace qel
