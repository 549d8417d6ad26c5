// The decisions of the open, file-change and stat interposers: resolve what
// the kernel will act on, consult the path decision cache, run the file
// checks under the policy lock, and remember what may be remembered.
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "cache/decision_cache.h"
#include "core/internal.h"
#include "core/locks.h"
#include "core/no_link_open.h"
#include "engine/file_internal.h"
#include "engine/plugins.h"
#include "qellib/audit.h"
#include "qellib/context.h"
#include "qellib/caches.h"
#include "qellib/file.h"
#include "qellib/policy.h"
#include "policy/state.h"

namespace qel {
namespace {

const char* proc_name() {
  const char* p = qellib_get_procname();
  return p != nullptr ? p : "";
}

// The control flags; read under the policy lock, which every load pass holds.
uint32_t controls() { return pstate().controls_flag; }

bool fnwarden_dir_path(const char* resolved) {
  if (!qellib_is_fnwarden()) return false;
  const char* dir = qellib_get_fnwarden_dirpath();
  return dir != nullptr && is_under_dir(resolved, dir);
}

bool starts_with(const char* s, const char* prefix) { return strncmp(s, prefix, strlen(prefix)) == 0; }

// Cacheable when the caller named the file by the very text it resolves to:
// only then does a later lookup by that text stand for the same file. Every
// record is such a resolved text, so a lookup needs no test of its own: a
// text with links, dots or a relative form never equals a record.
bool cacheable(const char* given, const char* resolved, bool resolved_ok) {
  return resolved_ok && is_plain_absolute(given) && strcmp(given, resolved) == 0;
}

// The file an open descriptor is, by the raw system call; false when fstat
// fails.
bool fd_identity(int fd, FileId* out) {
  struct stat st;
  if (syscall(SYS_fstat, fd, &st) != 0) return false;
  out->dev = static_cast<uint64_t>(st.st_dev);
  out->ino = static_cast<uint64_t>(st.st_ino);
  return true;
}

// The file a path names (the link itself when nofollow), by the raw system
// call; false when it does not exist or cannot be looked at.
bool path_identity(const char* path, bool nofollow, FileId* out) {
  struct stat st;
  if (syscall(SYS_newfstatat, AT_FDCWD, path, &st, nofollow ? AT_SYMLINK_NOFOLLOW : 0) != 0) return false;
  out->dev = static_cast<uint64_t>(st.st_dev);
  out->ino = static_cast<uint64_t>(st.st_ino);
  return true;
}

bool same_file(const FileId& a, const FileId& b) {
  return a.dev == b.dev && a.ino == b.ino && (a.dev | a.ino) != 0;
}

bool raw_is_dir(const char* path) {
  struct stat st;
  return syscall(SYS_newfstatat, AT_FDCWD, path, &st, 0) == 0 && S_ISDIR(st.st_mode);
}

// The monitoring of a change, chosen by the action (the caller holds the
// policy lock).
void monitor_change(const char* action, const char* resolved, bool directory, bool existed_as_dir) {
  const char* proc = proc_name();
  if (starts_with(action, "mkdir")) {
    qellib_monitor("directory", "create", resolved, proc);
  } else if (starts_with(action, "unlink") || starts_with(action, "remove")) {
    qellib_monitor(existed_as_dir ? "directory" : "file", "delete", resolved, proc);
  } else if (starts_with(action, "rmdir")) {
    qellib_monitor("directory", "delete", resolved, proc);
  } else if (strstr(action, "chmod") != nullptr || strstr(action, "chown") != nullptr ||
             strstr(action, "xattr") != nullptr) {
    qellib_monitor(directory ? "directory" : "file", "attribute", resolved, proc);
  }
}

// Adds a check's outcome to a decision's: deny wins, and a report by any
// check makes the decision reported.
void combine(FileCheck& into, const FileCheck& check) {
  if (check.verdict == kVerdictDeny) into.verdict = kVerdictDeny;
  into.reported |= check.reported;
}

// The checks of a change or write of `resolved` named `given`; the caller
// holds the policy lock.
FileCheck check_change(const char* category, const char* action, const char* resolved, const char* given,
                       bool proc_alias) {
  FileCheck result;
  uint32_t ctl = controls();
  const char* proc = proc_name();
  if (ctl & CTL_BLOCK_FILES)
    combine(result, judge_block_file(category, action, resolved, given, given, proc, nullptr, nullptr));
  if (ctl & CTL_READONLY_FILES) {
    FileCheck r = judge_readonly_file(category, action, resolved, proc);
    // Rules naming "/proc/self/..." still apply to the unresolved name.
    if (r.verdict == kVerdictAllow && proc_alias && starts_with(given, "/proc/")) {
      bool reported = r.reported;
      r = judge_readonly_file(category, action, given, proc);
      r.reported |= reported;
    }
    combine(result, r);
  }
  return result;
}

}  // namespace

void file_register_reverse_shell_fd(int fd, const char* path) {
  revshell_note_fd(fd, path);
}

void file_reload_when_due() {
  if (qellib_policies_reload_needed() == 0) return;
  // The cache is emptied inside the pass's own critical section, before the
  // new policies exist: no decision under them can meet an allow judged under
  // the old ones, and an allow judged under the old ones and added later is
  // refused by the cache's generation.
  PolicyLockGuard lock;
  qellib_path_auth_cache_clear();
  qellib_read_cont_info_file();
  qellib_load_policies();
}

void note_namespace_change() { qellib_path_auth_cache_clear(); }

namespace {

// The judgement of a read of what descriptor fd reached, opened as `given`,
// that the cache did not answer; a cacheable allow is remembered.
int judge_read(const char* action, int fd, const char* given) {
  char file[kPathBuf];
  if (!fd_path(fd, file, sizeof file)) return kVerdictAllow;
  if (file[0] != '/') return kVerdictAllow;  // pipes, sockets, anonymous files
  // procfs files are not judged, but only when the open really reached procfs:
  // "/proc/self/root/..." reaches ordinary files and is judged as them.
  if ((starts_with(given, "/proc/") || starts_with(file, "/proc/")) && fd_on_procfs(fd)) return kVerdictAllow;
  const char* judged = file;
  char named[1024];
  bool multicall = is_multicall_path(file);
  if (multicall) {
    if (given[0] == '/')
      judged = given;
    else if (format_bounded(named, sizeof named, "/bin/%s", given))
      judged = named;
  }
  FileCheck check;
  bool monitored = false;
  uint64_t gen;
  {
    PolicyLockGuard lock;
    gen = path_cache_generation();
    uint32_t ctl = controls();
    const char* proc = proc_name();
    if (ctl & CTL_BLOCK_FILES)
      combine(check, judge_block_file("file", action, judged, judged, given, proc, nullptr, nullptr));
    if (qellib_is_fnwarden()) combine(check, judge_access_tripwire("file", action, judged, proc, nullptr));
    monitored = (ctl & CTL_MONITORED_FILES) && path_monitored_anywhere(file);
  }
  if (check.verdict == kVerdictDeny) return kVerdictDeny;
  FileId id{};
  if (!check.reported && !multicall && cacheable(given, file, true) && fd_identity(fd, &id))
    path_cache_add_bits(file, kPathRead | (monitored ? 0 : kPathNoReadMonitor), gen, &id);
  if (monitored) qellib_open_read_monitor("file", fd);
  return check.verdict;
}

}  // namespace

int decide_open_read(const char* action, int fd, const char* given) {
  // Without blocked or monitored files, and outside function mode, a read
  // has nothing to be judged against: no lookup, no system call, no lock.
  if (!(published_controls() & (CTL_BLOCK_FILES | CTL_MONITORED_FILES)) && !qellib_is_fnwarden())
    return kVerdictAllow;
  uint64_t mask = 0;
  FileId cached{};
  FileId opened{};
  // A remembered allow holds only for the file it was judged on: another
  // process may have put a link where a directory of the name was.
  if (given[0] == '/' && path_cache_lookup(given, kPathRead, &mask, &cached) && fd_identity(fd, &opened) &&
      same_file(opened, cached)) {
    if (!(mask & kPathNoReadMonitor)) qellib_open_read_monitor("file", fd);
    return kVerdictAllow;
  }
  return judge_read(action, fd, given);
}

int decide_unremembered_read(const char* action, int fd, const char* given) {
  if (!(published_controls() & (CTL_BLOCK_FILES | CTL_MONITORED_FILES)) && !qellib_is_fnwarden())
    return kVerdictAllow;
  return judge_read(action, fd, given);
}

bool open_read_remembered(const char* given, int fd) {
  if (given[0] != '/') return false;
  uint64_t mask = 0;
  if (!path_cache_lookup(given, kPathRead, &mask)) return false;
  // Every record is a resolved text (see cacheable): reached with no link,
  // the name is that text, and the allow judged on it holds.
  if (!(mask & kPathNoReadMonitor)) qellib_open_read_monitor("file", fd);
  return true;
}

bool open_read_remembered_shared(const char* given, int fd) {
  if (given[0] != '/') return false;
  uint64_t mask = 0;
  FileId cached{};
  FileId opened{};
  // The kernel read the name before this reads it again: another thread
  // may have rewritten it in between, so the allow holds only for the file
  // it was judged on.
  if (!path_cache_lookup(given, kPathRead, &mask, &cached) || !fd_identity(fd, &opened) || !same_file(opened, cached))
    return false;
  if (!(mask & kPathNoReadMonitor)) qellib_open_read_monitor("file", fd);
  return true;
}

int open_write_remembered(const char* text) {
  if (text[0] != '/') return -1;
  // The names judged_path_set sends by the caller's own name.
  if (starts_with(text, "/dev/fd/") || starts_with(text, "/dev/std") || is_under_dir(text, "/proc")) return -1;
  size_t n = strlen(text);
  if (n > 1 && text[n - 1] == '/') return -1;
  uint64_t mask = 0;
  if (!path_cache_lookup(text, kPathWrite, &mask)) return -1;
  return (mask & kPathNoWriteMonitor) ? 0 : 1;
}

void open_write_monitor(const char* text) { qellib_open_write_monitor("file", text); }

void judged_path_set(JudgedPath* where, const char* given, const char* resolved) {
  where->by_text = false;
  where->resolved = false;
  where->text[0] = '\0';
  // The standard streams and descriptors are links into procfs whose
  // targets (a pipe, a deleted file) no name reaches again.
  if (starts_with(given, "/proc/") || starts_with(given, "/dev/fd/") || starts_with(given, "/dev/std")) return;
  if (resolved[0] != '/' || is_under_dir(resolved, "/proc")) return;
  size_t n = strlen(given);
  size_t len = resolved == given ? n : strlen(resolved);
  // A trailing slash asks for a directory; the resolved text has lost it.
  bool slash = n > 1 && given[n - 1] == '/' && len > 1;
  // Copied by its known length (every cached write open comes here): a
  // text that does not fit whole is not carried out by text.
  if (len + (slash ? 1 : 0) >= sizeof where->text) return;
  memcpy(where->text, resolved, len);
  if (slash) where->text[len++] = '/';
  where->text[len] = '\0';
  where->by_text = true;
}

int decide_open_write(const char* action, int dirfd, const char* given, int flags, bool* judged,
                      JudgedPath* where, bool by_text_proves) {
  *judged = false;
  if (where != nullptr) where->by_text = false;
  bool excl = (flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL);
  Follow follow = (flags & O_NOFOLLOW) || excl ? Follow::kNo : Follow::kYes;
  uint64_t mask = 0;
  FileId cached{};
  FileId now{};
  // As for reads, a remembered allow holds only while the name still
  // reaches the file it was judged on; the write has not happened yet, so
  // the name is looked up again.
  if (given[0] == '/' && path_cache_lookup(given, kPathWrite, &mask, &cached)) {
    // A cached name is its own resolved text. A caller that opens that text
    // with no link on the way needs no look: its open is the proof.
    bool proven = false;
    if (where != nullptr) {
      judged_path_set(where, given, given);
      where->resolved = true;
      proven = by_text_proves && where->by_text;
    }
    if (proven || (path_identity(given, follow == Follow::kNo, &now) && same_file(now, cached))) {
      if (!(mask & kPathNoWriteMonitor)) qellib_open_write_monitor("file", given);
      return kVerdictAllow;
    }
    if (where != nullptr) where->by_text = false;
  }
  *judged = true;
  char resolved[kPathBuf];
  bool ok = resolve_at(dirfd, given, follow, resolved, sizeof resolved);
  if (where != nullptr) {
    judged_path_set(where, given, resolved);
    where->resolved = ok;
  }
  // Writes under the runtime directory: always refused, never reported.
  if (is_runtime_path(resolved) || fnwarden_dir_path(resolved)) return kVerdictDeny;
  // Looked up once, outside the spin lock: whether the file is there yet
  // (for monitoring) and which file an allow would be tied to.
  FileId id{};
  const bool exists = path_identity(resolved, true, &id);
  FileCheck check;
  bool monitored = false;
  uint64_t gen;
  {
    PolicyLockGuard lock;
    gen = path_cache_generation();
    check = check_change("file", action, resolved, given, true);
    monitored = (controls() & CTL_MONITORED_FILES) && path_monitored_anywhere(resolved);
    if (monitored && check.verdict != kVerdictDeny)
      qellib_monitor("file", exists ? "open write" : "create", resolved, proc_name());
  }
  // A file still to be created is not remembered: there is nothing yet to
  // tie the allow to.
  if (check.verdict == kVerdictAllow && !check.reported && exists && cacheable(given, resolved, ok))
    path_cache_add_bits(resolved, kPathWrite | (monitored ? 0 : kPathNoWriteMonitor), gen, &id);
  return check.verdict;
}

int decide_change(const char* action, int dirfd, const char* given, Follow follow, bool directory,
                  JudgedPath* where) {
  if (where != nullptr) where->by_text = false;
  if (given == nullptr) return kVerdictAllow;
  char resolved[kPathBuf];
  bool ok = resolve_at(dirfd, given, follow, resolved, sizeof resolved);
  if (where != nullptr) {
    judged_path_set(where, given, resolved);
    where->resolved = ok;
  }
  qellib_debug("real pathname='%s'", resolved);
  if (is_runtime_path(resolved)) return kVerdictDeny;
  file_reload_if_needed();
  // Whether a removal removes a directory is known only before it happens
  // (and only a removal's monitoring asks).
  bool was_dir = (starts_with(action, "unlink") || starts_with(action, "remove")) && raw_is_dir(resolved);
  // Renaming or removing a directory takes everything below it along, to a
  // name no rule covers.
  bool moves_tree = (starts_with(action, "rename") || starts_with(action, "rmdir") ||
                     starts_with(action, "unlink") || starts_with(action, "remove")) &&
                    (was_dir || raw_is_dir(resolved));
  PolicyLockGuard lock;
  int v = check_change(directory ? "dir" : "file", action, resolved, given, false).verdict;
  char inner[kPathBuf];
  if (v != kVerdictDeny && moves_tree && protected_path_below(resolved, inner, sizeof inner))
    v = check_change("dir", action, inner, inner, false).verdict;
  if (controls() & CTL_MONITORED_FILES) monitor_change(action, resolved, directory, was_dir);
  return v;
}

int decide_change_fd(const char* action, int fd) {
  char file[kPathBuf];
  if (!fd_path(fd, file, sizeof file) || file[0] != '/') return kVerdictAllow;
  if (is_runtime_path(file)) return kVerdictDeny;
  if (starts_with(file, "/proc/") && fd_on_procfs(fd)) return kVerdictAllow;
  file_reload_if_needed();
  PolicyLockGuard lock;
  int v = check_change("file", action, file, file, false).verdict;
  if (controls() & CTL_MONITORED_FILES) monitor_change(action, file, false, false);
  return v;
}

bool stat_allowed_before(const char* given, FileId* id) {
  return given != nullptr && given[0] == '/' && path_cache_lookup(given, kPathRead | kPathStat, nullptr, id) &&
         (id->dev | id->ino) != 0;
}

namespace {

// The block-file judgement of a lookup or read of (dirfd, given) by name;
// stat allows are remembered.
int decide_name_read(const char* action, int dirfd, const char* given, Follow follow, bool remember) {
  if (given == nullptr) return kVerdictAllow;
  // Without blocked files there is nothing to judge, nor to resolve.
  if (!(published_controls() & CTL_BLOCK_FILES)) return kVerdictAllow;
  char resolved[kPathBuf];
  bool ok = resolve_at(dirfd, given, follow, resolved, sizeof resolved);
  if (is_runtime_path(resolved)) return kVerdictAllow;
  FileCheck check;
  uint64_t gen;
  {
    PolicyLockGuard lock;
    gen = path_cache_generation();
    check = judge_block_file("file", action, resolved, given, given, proc_name(), nullptr, nullptr);
  }
  if (check.verdict == kVerdictDeny) return kVerdictDeny;
  FileId id{};
  if (remember && !check.reported && cacheable(given, resolved, ok) && path_identity(resolved, true, &id))
    path_cache_add_bits(resolved, kPathStat, gen, &id);
  return kVerdictAllow;
}

}  // namespace

int decide_stat(int dirfd, const char* given, Follow follow) {
  return decide_name_read("stat", dirfd, given, follow, true);
}

int decide_open_by_name(const char* action, int dirfd, const char* given, int flags) {
  if (given == nullptr) return kVerdictAllow;
  file_reload_if_needed();
  if (open_flags_write(flags)) {
    bool judged;
    return decide_open_write(action, dirfd, given, flags, &judged);
  }
  return decide_name_read(action, dirfd, given, (flags & O_NOFOLLOW) ? Follow::kNo : Follow::kYes, false);
}

}  // namespace qel

using namespace qel;

extern "C" {

QEL_API int qellib_open_read_common(const char* action, int fd, const char* path) {
  if (path == nullptr) return kVerdictAllow;
  return decide_open_read(action, fd, path);
}

QEL_API int qellib_open_write_common(const char* action, const char* path) {
  if (path == nullptr) return kVerdictAllow;
  bool judged;
  return decide_open_write(action, AT_FDCWD, path, O_WRONLY, &judged);
}

QEL_API int qellib_file_common(const char* action, const char* path, const char*, int directory) {
  return decide_change(action, AT_FDCWD, path, Follow::kYes, directory != 0);
}

QEL_API int qellib_stat_common(const char* path) {
  file_reload_if_needed();
  return decide_stat(AT_FDCWD, path, Follow::kYes);
}

}  // extern "C"
