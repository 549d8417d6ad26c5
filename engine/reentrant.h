// Decisions for calls that interrupt the library's own work on the same
// thread: a signal handler that runs while this thread is inside a decision
// and opens, looks up, changes or executes a file. The interrupted code may
// hold the library's locks, the allocator's or stdio's, so these decisions
// allocate nothing, wait for no lock without bound and report through the
// allocation-free alert; they are never skipped. Writes under the runtime
// directory are refused before anything else.
#pragma once

#include "engine/file_internal.h"

namespace qel {

// Verdict on an open for writing of (dirfd, given) with the open flags,
// before it happens: the blocked and read-only files are judged on the
// resolved path. Deny (2) also when the policy state cannot be read now
// (this thread interrupted a reload, or another thread keeps the policy
// lock too long): such a call is refused, never let through unjudged.
// *where (may be null) says where an allowed open is carried out.
int reentrant_open_write_verdict(const char* action, int dirfd, const char* given, int flags,
                                 JudgedPath* where = nullptr);

// Verdict on a read of what descriptor fd reached (opened as `given`), after
// the open: the blocked files, judged on the file the descriptor refers to.
int reentrant_read_fd_verdict(const char* action, int fd, const char* given);

// Verdict on a lookup or read of (dirfd, given) by name (stat, a stream
// open for reading): the blocked files the name reaches now.
int reentrant_name_read_verdict(const char* action, int dirfd, const char* given, Follow follow);

// Verdict on a change of (dirfd, given), resolved with links followed as
// `follow` says; `directory` selects the category, as for the ordinary
// change decision. *where (may be null) says where an allowed change is
// carried out.
int reentrant_change_verdict(const char* action, int dirfd, const char* given, Follow follow, bool directory,
                             JudgedPath* where = nullptr);

// Verdict on a change of the file behind a descriptor.
int reentrant_change_fd_verdict(const char* action, int fd);

// The restricted exec decision (as in a child that shares memory) on the
// same terms.
int reentrant_exec_verdict(const char* name, const char* epath, const char* invoked, char* const* argv);

}  // namespace qel
