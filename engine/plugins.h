// Plug-in points of the parts of the library that the exec, file and process
// decisions consult but that live elsewhere: the reverse-shell detector and
// the trace agent's handshake.
//
// Each point is an ordinary hidden function. engine/plugins.cc holds a weak
// default for each that answers "nothing to report"; the subsystem that owns
// the work defines the same function (strong, hidden) in its own file, and
// the link keeps that one (qellib.so takes the whole core archive, so the
// strong definition always wins there). Nothing here has default visibility and nothing is
// left undefined, so no definition in the host program can take one of these
// calls: a program under enforcement never runs code inside a decision. A
// subsystem that also exports the operation under its public qellib_* name
// makes that export a thin wrapper over its definition here, so the engine's
// calls never go through an exported name.
#pragma once

struct qellib_policy;

namespace qel {

// Reverse-shell detection.

// Re-reads the shell list behind the reverse-shell check (policy lock held).
// Returns 0, or 1 when the list could not be read. Default: 0, no list.
int revshell_read_shells();

// True (1) when running `epath`, invoked as `path` (may be null), starts a
// reverse shell; 0 otherwise. Also called in a child that shares its
// parent's memory (vfork): async-signal-safe, no allocation. Default: 0.
int revshell_detect(const char* epath, const char* path);

// The first loaded policy whose reverse-shell blocking applies to `process`
// on descriptor `fd` (-1: none): enforcing ones for selector 1, the others
// for selector 0. Borrowed from the policy list, or null. Called in vfork
// children too, under the same rules as revshell_detect. Default: null.
qellib_policy* revshell_policy(int selector, int fd, const char* process);

// The policy armed for the registered descriptors (the first socket, else
// the first terminal, whose policy is still loaded): the one that decides a
// detected reverse shell. Same rules as revshell_detect. Default: null.
qellib_policy* revshell_armed_policy(const char* process);

// Notes a descriptor just opened for writing (path) or duplicated (path
// null) for the detector. Default: nothing.
void revshell_note_fd(int fd, const char* path);

// Trace agent.

// Nonzero when the loaded image profile asks for system-call tracing.
// Default: 0.
int trace_enabled();

// Announces the program about to be executed (resolved path) to the trace
// agent when it is a statically linked one, and waits for its answer (at
// most its time-out). Returns 0 when nothing was announced, 1 when the agent
// said go, -errno when it could not be reached, -ETIMEDOUT when it did not
// say go; the exec goes on either way. Allocates nothing (it also runs in a
// child on its parent's memory). Default: 0, nothing announced.
int trace_exec_prepare(const char* epath);

}  // namespace qel
