// A stand-in for the agent's syscall tracer: it takes the announcement a
// process makes before it executes a statically linked program and answers
// it, in one of the ways a real tracer may behave.
#pragma once

#include <string>

#include "tools/qelagent/handler.h"

namespace qelagent {

struct TracerConfig {
  enum class Mode {
    kGo,       // answer "v0:go" at once
    kOther,    // first another message, then "v0:go"
    kDelay,    // answer "v0:go" after delay_ms
    kSilent,   // never answer; hold the connection until the peer leaves
    kClose,    // hang up without answering
  };
  Mode mode = Mode::kGo;
  int delay_ms = 0;
  std::string path;
};

// Parses a --tracer value: go, other, delay=MS, silent or close. False when
// it is none of them.
bool parse_tracer_mode(const char* text, TracerConfig* out);

// Listens on cfg.path and serves every connection from a thread of its own,
// recording each announcement through handler (as a line of its own).
// False when the socket cannot be set up (said on standard error).
bool start_tracer(const TracerConfig& cfg, const HandlerConfig* handler);

// Removes the tracer's socket.
void stop_tracer();

}  // namespace qelagent
