// Reading the files the library reads for itself (policies, the container
// information, mode records, identity and system files): opened so that
// nothing in their place can hold the process (a FIFO, a device, a link
// where none belongs), read only when they are regular files, and taken only
// when whole and unchanged across the read.
#pragma once

#include <stddef.h>
#include <sys/stat.h>

namespace qel {

// Whether the last component may be a symbolic link.
enum class OwnLink { kRefuse, kFollow };

enum class OwnRead {
  kOk,
  kMissing,     // no such file (or it cannot be opened)
  kRefused,     // not a regular file, a link where none belongs, or too large
  kUnsettled,   // it kept changing while it was read
  kFailed,      // a read error or no memory
};

// Opens path for the library's own reading (O_RDONLY | O_CLOEXEC |
// O_NONBLOCK | O_NOCTTY, and O_NOFOLLOW unless `link` follows) through the
// native table, and returns the descriptor when it is a regular file (*st
// filled); -1 otherwise, with errno ENOENT-like from the open, or EINVAL for
// a file that is not regular, which is logged.
int open_own_file(const char* path, OwnLink link, struct stat* st);

// Reads the whole regular file at path, at most `limit` bytes, into a new
// zero-terminated buffer (caller frees) with its size. The file is taken
// only when its identity, size and times are the same before and after the
// read; otherwise it is read again, a bounded number of times. *recent (may
// be null) tells whether the file changed within the last 250 ms, or kept
// changing through every read (kUnsettled), when a writer may still be at
// work on it. Refusals are logged.
OwnRead read_own_file(const char* path, size_t limit, OwnLink link, char** data, size_t* size,
                      bool* recent = nullptr);

// A short pause before a file that changed a moment ago is read again.
void own_file_pause();

// How many times a loader reads a file that does not parse, while it
// changed a moment ago (a writer rewriting it in place), before it gives up:
// with an earlier version to fall back on only briefly (the pass may hold
// the policy lock); without one, as a new process has none, until the file
// has been left alone for a while (at most about 300 ms), since giving up
// leaves the process without that policy.
inline constexpr int kOwnFileTriesWithFallback = 2;
inline constexpr int kOwnFileTriesWithout = 150;

}  // namespace qel
