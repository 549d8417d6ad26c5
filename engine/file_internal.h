// What the file checks, the file access routines and the file interposers
// share.
#pragma once

#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>

#include "core/runtime_dir.h"
#include "cache/decision_cache.h"
#include "core/identity.h"
#include "core/internal.h"
#include "policy/model.h"
#include "policy/reload_due.h"
#include "policy/state.h"
#include "qellib/caches.h"
#include "qellib/file.h"

namespace qel {

// The C library declares most path arguments non-null, which lets the
// compiler drop our null tests; this hides the pointer from that reasoning.
template <typename T>
inline T* opaque(T* p) {
  asm("" : "+r"(p));
  return p;
}

// True when path is the runtime directory or lies under it.
bool is_runtime_path(const char* path);
// True when path is the directory dir or lies under it.
bool is_under_dir(const char* path, const char* dir);

// ---- path resolution (engine/file_resolve.cc) ----

// Whether the kernel follows a symbolic link in the last component.
enum class Follow { kNo, kYes };

// Resolves the path the kernel acts on for (dirfd, path) into out (at least
// kPathBuf bytes): relative names against dirfd (AT_FDCWD: the working
// directory), links in every directory component, and the last component's
// link when `follow` says so, also when its target does not exist yet.
// Returns false when no absolute form could be built; out then holds path
// as given.
bool resolve_at(int dirfd, const char* path, Follow follow, char* out, size_t size);

// The file a descriptor refers to (the /proc/self/fd link) into out; false
// when it cannot be read or does not fit.
bool fd_path(int fd, char* out, size_t size);

// True when path is absolute and has no empty, "." or ".." component and no
// trailing slash: only such a text can equal its own resolved form.
bool is_plain_absolute(const char* path);

// True when the descriptor's file lies on procfs.
bool fd_on_procfs(int fd);

// ---- the checks' context ----

// Name of the effective user (borrowed), or null when unknown.
const char* effective_user_name();

// The first protected path (a read-only rule's or a blocked file's name, or
// a pattern's literal directory) strictly below dir, into out (size bytes);
// false when there is none. The caller holds the policy lock.
bool protected_path_below(const char* dir, char* out, size_t size);

// True when the path is monitored by some enabled policy, whatever kinds of
// access the policy selects (the caller holds the policy lock).
bool path_monitored_anywhere(const char* path);

// ---- access decisions of the interposers (engine/file_access.cc) ----

// Runs the policy reload when the reload test says one is due, emptying the
// path cache under the same hold of the policy lock (before the new
// policies exist).
void file_reload_when_due();

// file_reload_when_due, asked only when the reload test could say "due": on
// most calls its inline first answer is "no" (see policy/reload_due.h).
inline void file_reload_if_needed() {
  if (reload_test_may_ask_now()) file_reload_when_due();
}

// Verdict on a read of what descriptor fd reached, opened as `given`;
// cacheable reads are remembered.
int decide_open_read(const char* action, int fd, const char* given);
// True when descriptor fd, opened for reading as `given` with no link on
// the way, needs no judgement: the cache holds a read allow for that very
// text, so the open itself shows the name is still what was judged. The
// monitoring a remembered read calls for is done. errno may change.
bool open_read_remembered(const char* given, int fd);
// open_read_remembered for a name in the caller's memory, which another
// thread may rewrite between the kernel's read of it and ours: the allow
// holds only when fd is the file the record was judged on.
bool open_read_remembered_shared(const char* given, int fd);
// decide_open_read for a read the cache has just been asked about (by
// open_read_remembered) and had no allow for: the judgement itself.
int decide_unremembered_read(const char* action, int fd, const char* given);
// Whether an open for writing of the absolute `text` (the caller's own
// copy, which it then opens with no link on the way) needs no judgement:
// the cache holds a write allow for that very text, a resolved one, and no
// procfs or descriptor name is involved. -1 when it must be judged, else 1
// when the open is to be reported as monitored (open_write_monitor) and 0
// when not. No lock is taken; errno may change.
int open_write_remembered(const char* text);
// Reports the write open of `text` that open_write_remembered asked for.
void open_write_monitor(const char* text);
// Where a change judged by name is carried out: the absolute text the
// judgement was made on, to be reached with no link on the way (see
// core/no_link_open.h), so that a name that leads elsewhere by the time the
// call runs fails instead of changing another file. by_text is false when
// the call must go by the caller's own name: procfs names, whose links are
// the point of them, and names no absolute text could be built for.
struct JudgedPath {
  char text[kPathBuf];
  bool by_text;
  bool resolved;  // the text is the name's resolved form, not the bare text
};

// Fills *where for (given, resolved): see JudgedPath.
void judged_path_set(JudgedPath* where, const char* given, const char* resolved);

// How many times a call whose name kept changing under it is judged again
// before it fails with ELOOP.
inline constexpr int kMaxRejudge = 8;

// Verdict on an open for writing of (dirfd, given) before it happens; *where
// (may be null) says where an allowed open is carried out. by_text_proves
// tells that the caller opens where->text with no link on the way whenever
// where->by_text is set: a remembered allow then needs no look of its own.
int decide_open_write(const char* action, int dirfd, const char* given, int flags, bool* judged,
                      JudgedPath* where = nullptr, bool by_text_proves = false);
// Verdict on a change of (dirfd, given); directory selects the category;
// *where (may be null) says where an allowed change is carried out.
int decide_change(const char* action, int dirfd, const char* given, Follow follow, bool directory,
                  JudgedPath* where = nullptr);
// Verdict on a change of the file behind descriptor fd.
int decide_change_fd(const char* action, int fd);
// True when the cache remembers an allowed stat or read of `given` (an
// absolute name); *id is the file it was judged on, which the caller compares
// with what the real call reports before trusting it.
bool stat_allowed_before(const char* given, FileId* id);
// False when the policies of the last load pass judge no lookup by name
// (no blocked files): a stat then passes untouched. No lock is taken.
inline bool stat_judged_now() { return (published_controls() & CTL_BLOCK_FILES) != 0; }
// False when the policies of the last load pass judge no read by name (no
// blocked or monitored files, not a serverless function): a read-only open
// then passes untouched. No lock is taken.
inline bool open_read_judged_now() {
  return (published_controls() & (CTL_BLOCK_FILES | CTL_MONITORED_FILES)) != 0 || g_ctx.fnwarden != 0;
}
// Verdict on a stat of (dirfd, given), judged afresh.
int decide_stat(int dirfd, const char* given, Follow follow);
// Verdict on an open of (dirfd, given) with `flags` that someone else will
// perform (a spawn helper opening for its child): writes are judged as
// writes, reads by the blocked files the name reaches now.
int decide_open_by_name(const char* action, int dirfd, const char* given, int flags);

// An open writes when it asks for write access or may create or truncate.
inline bool open_flags_write(int flags) {
  int acc = flags & O_ACCMODE;
  return acc == O_WRONLY || acc == O_RDWR || (flags & (O_CREAT | O_TRUNC)) != 0 ||
         (flags & O_TMPFILE) == O_TMPFILE;
}

// Forgets cached resolutions after this process changed the name space
// (a rename, link or symbolic link may make a cached name reach elsewhere).
void note_namespace_change();

// ---- the file checks over the loaded policies (caller holds the policy lock) ----

// A file check's outcome: the combined verdict (allow or deny; a warning
// allows) and whether any policy reported the file, a warning included. A
// reported judgement is never remembered: the next call is judged and
// reported again.
struct FileCheck {
  int verdict = kVerdictAllow;
  bool reported = false;
};

// The block-file check of epath (the resolved name), path (as given) and
// origpath; every policy that does not allow is reported.
FileCheck judge_block_file(const char* category, const char* action, const char* epath, const char* path,
                           const char* origpath, const char* process, char* command, char** digest);
// The read-only files check of path; every policy that does not allow is
// reported.
FileCheck judge_readonly_file(const char* category, const char* action, const char* path,
                              const char* process);
// The serverless function's tripwire: path is the tripwire file.
FileCheck judge_access_tripwire(const char* category, const char* action, const char* path,
                                const char* process, char* command);

// ---- reverse-shell hand-over ----
void file_register_reverse_shell_fd(int fd, const char* path);

}  // namespace qel
