// Internal pieces of process identity that tests and other subsystems use.
#pragma once

#include <string_view>

namespace qel {

// The program that a dynamic loader's command line (NUL-separated elements,
// the loader first) asks it to run: the first element that is neither empty
// nor an option, the values of the loader's value-taking options skipped.
// Empty when there is none. Borrowed from cmdline.
std::string_view loader_program(std::string_view cmdline);
// The program a loader run as a command runs, read from the command line:
// new text, caller frees; null when there is none.
char* loader_program_from_cmdline();

// True when path is one of the multicall binaries, by name or by the file a
// name leads to (resolved once per process, on the first call: start-up
// makes it, so later tests and every forked child find them ready).
bool is_multicall_path(const char* path);

// The same test without resolving anything: exact names, and the resolved
// forms only once they exist. For roads that must not make calls (a child
// sharing its parent's memory).
bool multicall_known(const char* path);

// The resolutions of the directories that a batch of absolute names shares
// (a load pass resolves the names of every rule): each directory is
// resolved once, and a name in it costs one look at the name itself.
// Owned by the caller, which release()s it at the end of the batch.
struct DirResolutions {
  static constexpr int kEntries = 64;
  struct Entry {
    char* dir;       // owned: the directory's text as the names give it
    char* resolved;  // owned: its resolution as qellib_realpath gives it; null when unresolvable
    size_t dir_len;
    size_t resolved_len;
    int error;   // realpath's errno when the directory did not resolve
    int links;   // links met on the way when it resolved here, step by step
    bool whole;  // the directory itself exists and resolved
    bool same;   // resolved is the directory's own text
  };
  Entry entries[kEntries];
  int count = 0;
  int last = 0;  // the entry found last, tried first

  void release();
};

// qellib_realpath(path, buf, 1) for an absolute path: the same text in buf
// (kPathBuf bytes) or null, the directory part taken from (or added to)
// memo. A name that is itself a link, or a text with empty, "." or ".."
// parts, is resolved as qellib_realpath does.
// *unchanged (may be null) tells that the text in buf is known to equal
// path; false says nothing.
char* resolve_absolute_shared(const char* path, char* buf, DirResolutions* memo, bool* unchanged = nullptr);

// resolve_absolute_shared for a path of len bytes that leaves buf alone when
// the canonical form is known to be path's own text: path itself then, buf
// when the form was written there, null when unresolvable.
const char* canonical_shared(const char* path, size_t len, char* buf, DirResolutions* memo);

// realpath(path, nullptr) with the directory part taken from (or added to)
// memo: a new text (caller frees), or null with errno.
char* realpath_shared(const char* path, DirResolutions* memo);

// qellib_find_procname, with the kernel's name of the executable it read
// left in exe (kPathBuf bytes; empty when unreadable).
char* find_procname_with_exe(char* exe, int pid);

}  // namespace qel
