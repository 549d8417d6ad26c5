// Open interposers: open, open64, openat, openat64, their fortified forms,
// creat, the C library's internal entries (__open, __open64), and the stream opens
// fopen, fopen64, _IO_fopen, freopen, freopen64 and setmntent. Writes are judged before the real call, reads after it
// on the file the new descriptor really refers to.
#include <fcntl.h>
#include <mntent.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/native.h"
#include "core/no_link_open.h"
#include "engine/file_internal.h"
#include "engine/reentrant.h"
#include "hooks/hook.h"
#include "hooks/perform.h"

using namespace qel;

// Entries of the C library that its current headers no longer declare.
extern "C" {
int __open(const char* path, int flags, ...);
int __open64(const char* path, int flags, ...);
FILE* _IO_fopen(const char* path, const char* mode);
}

namespace {

// The mode argument exists only when the flags create a file.
inline bool open_takes_mode(int flags) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

// Names that every process opens and no policy is about.
inline bool exempt_name(const char* path) {
  // Asked on every judged open: most names are not under /dev at all, and
  // the bytes are compared here rather than in a call to the C library.
  if (path[0] != '/' || path[1] != 'd' || path[2] != 'e' || path[3] != 'v' || path[4] != '/') return false;
  return strcmp(path + 5, "null") == 0 || strcmp(path + 5, "urandom") == 0 || strcmp(path + 5, "random") == 0;
}

inline bool open_writes(int flags) { return open_flags_write(flags); }

// An open reads unless it is write-only.
inline bool open_reads(int flags) { return (flags & O_ACCMODE) != O_WRONLY; }

enum class Form { kPath, kAt, kPath2, kAt2, kCreat };

struct OpenCall {
  Next slot;
  Next early;  // the slot whose early road serves this entry
  const char* name;
  const char* read_action;
  const char* write_action;
  Form form;
};

int call_open(void* fn, Form form, int dirfd, const char* path, int flags, mode_t mode) {
  switch (form) {
    case Form::kPath:
      return reinterpret_cast<int (*)(const char*, int, ...)>(fn)(path, flags, mode);
    case Form::kAt:
      return reinterpret_cast<int (*)(int, const char*, int, ...)>(fn)(dirfd, path, flags, mode);
    case Form::kPath2:
      return reinterpret_cast<int (*)(const char*, int)>(fn)(path, flags);
    case Form::kAt2:
      return reinterpret_cast<int (*)(int, const char*, int)>(fn)(dirfd, path, flags);
    case Form::kCreat:
      return reinterpret_cast<int (*)(const char*, mode_t)>(fn)(path, mode);
  }
  return -1;
}

// Opens for writing what was judged, at where->text with no link on the way
// (judging the name again when a link appeared): the descriptor, or -1 with
// errno. *opened_where (may be null) tells whether the descriptor was
// opened from where->text as it stands on return, rather than from a text
// judged again elsewhere.
int open_judged(const char* action, int dirfd, const char* path, int flags, mode_t mode, JudgedPath* where,
                bool* judged, bool* opened_where = nullptr) {
  const char* opened = nullptr;
  long r = carry_out(
      where,
      [&](JudgedPath* again) {
        JudgingScope judging;
        // A link appeared on the way: the name is looked at afresh.
        return decide_open_write(action, dirfd, path, flags, judged, again, false);
      },
      [&](const char* text) {
        opened = text;
        return static_cast<long>(open_no_links(AT_FDCWD, text, flags, mode));
      });
  if (opened_where != nullptr) *opened_where = r >= 0 && opened == where->text;
  if (r < 0) {
    errno = static_cast<int>(-r);
    return -1;
  }
  return static_cast<int>(r);
}

// The read judgement of a descriptor opened for reading and writing: when
// it was opened from the judged text with no link on the way and the cache
// remembers a read allow for that text, the open is the proof (as for a
// read-only open) and no look at the descriptor is needed.
int decide_open_read_after_write(const char* action, int fd, const char* path, const JudgedPath& where,
                                 bool opened_where) {
  if (opened_where && open_read_remembered(where.text, fd)) return kVerdictAllow;
  return decide_open_read(action, fd, path);
}

// An open from a signal handler that interrupted our own work on this
// thread: the same judgements as below (writes before the call, reads on the
// new descriptor), made without allocating or waiting.
// A write is carried out on the text it was judged on, as below.
int reentered_open(const OpenCall& c, void* fn, int dirfd, const char* path, int flags, mode_t mode, int saved) {
  JudgedPath where;
  where.by_text = false;
  if (open_writes(flags) &&
      reentrant_open_write_verdict(c.write_action, dirfd, path, flags, &where) == kVerdictDeny) {
    errno = EPERM;
    return -1;
  }
  errno = saved;
  int fd;
  if (where.by_text) {
    long r = carry_out(
        &where,
        [&](JudgedPath* again) { return reentrant_open_write_verdict(c.write_action, dirfd, path, flags, again); },
        [&](const char* text) { return static_cast<long>(open_no_links(AT_FDCWD, text, flags, mode)); });
    if (r < 0) {
      errno = static_cast<int>(-r);
      return -1;
    }
    fd = static_cast<int>(r);
  } else {
    fd = call_open(fn, c.form, dirfd, path, flags, mode);
  }
  if (fd < 0 || !open_reads(flags)) return fd;
  int err = errno;
  if (reentrant_read_fd_verdict(c.read_action, fd, path) == kVerdictDeny) {
    close_native(fd);
    errno = EPERM;
    return -1;
  }
  errno = err;
  return fd;
}

// Whether a failed open with no link on the way leaves the answer to the
// real call: a link on the way, or openat2 refused by the kernel or a filter
// (ENOSYS, EPERM, E2BIG), or flag bits openat would ignore (EINVAL). Any
// other failure is handed to the real call too, which may see the name
// differently; only an interrupted open is final, since opening again could
// block where the caller's signal meant to stop it.
inline bool open_again_after(int err) { return err != EINTR && err != EFAULT; }

// A read the policies judge, opened before anything here reads the name (a
// name the kernel cannot read fails with EFAULT, with no probe of the
// memory) and judged on the file the new descriptor refers to. The name is
// first opened with no link on the way, which gave fd (or -errno): when the
// cache remembers an allow for that very text, the open itself is the proof
// and nothing more is asked. Otherwise the real call opens it (a link on
// the way, openat2 refused) and the new descriptor is judged.
int judged_read_open(const OpenCall& c, void* fn, int dirfd, const char* path, int flags, mode_t mode,
                     int saved, int fd) {
  int err = saved;
  bool looked_up = true;
  if (fd >= 0) {
    if (exempt_name(path)) {
      errno = saved;
      return fd;
    }
    bool remembered;
    {
      JudgingScope judging;
      remembered = open_read_remembered_shared(path, fd);
    }
    if (remembered) {
      errno = saved;
      return fd;
    }
  } else if (!open_again_after(-fd)) {
    errno = -fd;
    return -1;
  } else {
    errno = saved;
    fd = call_open(fn, c.form, dirfd, path, flags, mode);
    if (fd < 0 || exempt_name(path)) return fd;
    err = errno;
    looked_up = false;
  }
  JudgingScope judging;
  // A read opened with no link on the way was looked up in the cache above.
  int verdict = looked_up ? decide_unremembered_read(c.read_action, fd, path)
                          : decide_open_read(c.read_action, fd, path);
  if (verdict == kVerdictDeny) {
    close_native(fd);
    errno = EPERM;
    return -1;
  }
  errno = err;
  return fd;
}

// The longest name the remembered write road copies, terminator included;
// the cache keeps no longer ones.
constexpr size_t kRememberedName = 512;

// A write open the cache remembers: the caller's name is copied, and that
// copy is what is looked up and opened with no link on the way, so that
// the open itself shows that the name is still the text judged (another
// thread may rewrite the caller's memory meanwhile).
struct RememberedWrite {
  char text[kRememberedName];
  int saved;    // the caller's errno
  int monitor;  // open_write_remembered's answer
};

// Copies the name, which can be read up to `limit` bytes, into w->text and
// asks whether the cache remembers a write allow for it. False when the
// name must be judged: not remembered, an exempt name, or no terminator
// within the limit. errno is w->saved on return.
bool remembered_write_lookup(const char* path, size_t limit, RememberedWrite* w) {
  size_t n = strnlen(path, limit);
  if (n == limit) return false;
  memcpy(w->text, path, n + 1);
  if (exempt_name(w->text)) return false;
  {
    JudgingScope judging;
    w->monitor = open_write_remembered(w->text);
  }
  errno = w->saved;
  return w->monitor >= 0;
}

// The rest of a remembered write open, once w->text was opened with no link
// on the way, which gave fd (or -errno); a read-write open is judged as a
// read as well. False, with nothing done, when a link was met on the way:
// the name is then judged. Otherwise *out is the call's result, with errno
// set.
bool remembered_write_finish(const OpenCall& c, const char* path, int flags, const RememberedWrite& w, int fd,
                             int* out) {
  if (fd == -ELOOP) return false;
  JudgingScope judging;
  if (w.monitor != 0) open_write_monitor(w.text);
  if (fd < 0) {
    errno = -fd;
    *out = -1;
    return true;
  }
  if (open_reads(flags) && !open_read_remembered(w.text, fd) &&
      decide_open_read(c.read_action, fd, path) == kVerdictDeny) {
    close_native(fd);
    errno = EPERM;
    *out = -1;
    return true;
  }
  errno = w.saved;
  *out = fd;
  return true;
}

// The remembered write road inside open_common (the caller's errno is
// `saved`): false, with nothing done, when the name must be judged.
bool remembered_write_open(const OpenCall& c, const char* path, int flags, mode_t mode, int saved, int* out) {
  {
    JudgingScope judging;
    file_reload_if_needed();
  }
  RememberedWrite w;
  w.saved = saved;
  if (!remembered_write_lookup(path, sizeof w.text, &w)) return false;
  return remembered_write_finish(c, path, flags, w, open_no_links(AT_FDCWD, w.text, flags, mode), out);
}

// readable: the whole name is known to be readable (see QEL_OPEN_WRITE).
int open_common(const OpenCall& c, int dirfd, const char* path, int flags, mode_t mode, bool readable = false) {
  int saved = errno;
  path = opaque(path);
  // Before start-up completes, an unresolved slot takes the C library's
  // internal road: resolving it may itself be opening files.
  int early;
  if (!marker_is_set() && next_peek(c.slot) == nullptr &&
      early_open(c.early, dirfd, path, flags, mode, &early))
    return early;
  QEL_HOOK_ENTER(c.name);
  void* fn = next_peek(c.slot);
  if (fn == nullptr) fn = next_resolve(c.slot);
  if (fn == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  // Reads are judged after the open, so the open comes before anything here
  // reads the name: the kernel answers a bad pointer itself.
  if (path != nullptr && may_judge() && !open_writes(flags)) {
    bool judged_now;
    {
      JudgingScope judging;
      file_reload_if_needed();
      judged_now = open_read_judged_now();
    }
    if (!judged_now) {
      errno = saved;
      return call_open(fn, c.form, dirfd, path, flags, mode);
    }
    return judged_read_open(c, fn, dirfd, path, flags, mode, saved,
                            open_no_links_direct(dirfd, path, flags, mode));
  }
  if (!readable && refuse_unreadable(path)) return -1;
  if (path != nullptr && reentered() && !exempt_name(path))
    return reentered_open(c, fn, dirfd, path, flags, mode, saved);
  if (!may_judge() || path == nullptr || exempt_name(path)) {
    errno = saved;
    return call_open(fn, c.form, dirfd, path, flags, mode);
  }
  bool writes = open_writes(flags);
  int remembered;
  if (writes && remembered_write_open(c, path, flags, mode, saved, &remembered)) return remembered;
  bool judged = false;
  JudgedPath where;
  where.by_text = false;
  {
    JudgingScope judging;
    file_reload_if_needed();
    if (writes && decide_open_write(c.write_action, dirfd, path, flags, &judged, &where, true) == kVerdictDeny) {
      errno = EPERM;
      return -1;
    }
  }
  errno = saved;
  int fd;
  bool opened_where = false;
  if (where.by_text) {
    fd = open_judged(c.write_action, dirfd, path, flags, mode, &where, &judged, &opened_where);
    if (fd < 0) return -1;
  } else {
    fd = call_open(fn, c.form, dirfd, path, flags, mode);
    if (fd < 0) return fd;
  }
  int err = errno;
  JudgingScope judging;
  if (open_reads(flags) &&
      decide_open_read_after_write(c.read_action, fd, path, where, opened_where) == kVerdictDeny) {
    close_native(fd);
    errno = EPERM;
    return -1;
  }
  if (writes && judged) file_register_reverse_shell_fd(fd, path);
  errno = err;
  return fd;
}

// True when a read-only open is judged now with nothing to do before the
// open itself: the state under which open_common would go straight to
// judged_read_open's open, with no entry to log and no reload due.
inline bool read_road_now(Next slot) {
  if (!marker_is_set() || __atomic_load_n(&g_ctx.debug_level, __ATOMIC_RELAXED) != 0 || judging_now() ||
      next_peek(slot) == nullptr || !open_read_judged_now())
    return false;
  // As in open_common: the clock is asked inside our own work, so that an
  // open made by whatever answers for it is not judged as the program's.
  JudgingScope judging;
  return !reload_test_may_ask_now();
}

// The rest of judged_read_open, for an interposer that made the open with
// no link on the way in its own frame (see QEL_OPEN_READ).
[[gnu::noinline]] int read_opened(const OpenCall& c, int dirfd, const char* path, int flags, int fd) {
  return judged_read_open(c, next_peek(c.slot), dirfd, path, flags, 0, errno, fd);
}

// True when a write open can take the remembered road in the interposer's
// own frame: the state under which open_common would reach
// remembered_write_open with no entry to log and no reload due.
inline bool write_road_now(Next slot) {
  if (!marker_is_set() || __atomic_load_n(&g_ctx.debug_level, __ATOMIC_RELAXED) != 0 || judging_now() ||
      next_peek(slot) == nullptr)
    return false;
  JudgingScope judging;  // as in read_road_now
  return !reload_test_may_ask_now();
}

enum class WriteRoad { kRemembered, kJudge, kJudgeReadable };

// The first step of QEL_OPEN_WRITE, after the question whether the page
// holding the name can be read (`page`, see page_readable_in_place): a name
// that ends within that page is copied and looked up. kRemembered when the
// cache remembers it (w is filled); kJudgeReadable when it must be judged
// and is known to be readable whole; kJudge when nothing is known.
[[gnu::noinline]] WriteRoad remembered_write_ready(const char* path, int page, RememberedWrite* w) {
  w->saved = errno;
  if (page != 1) return WriteRoad::kJudge;
  size_t to_page = 4096 - (reinterpret_cast<uintptr_t>(path) & 4095);
  size_t limit = to_page < sizeof w->text ? to_page : sizeof w->text;
  if (strnlen(path, limit) == limit) return WriteRoad::kJudge;
  return remembered_write_lookup(path, limit, w) ? WriteRoad::kRemembered : WriteRoad::kJudgeReadable;
}

// The last step of QEL_OPEN_WRITE, after the open of w.text made in place
// gave fd (or -errno). Where openat2 is refused the component walk opens it
// (as open_no_links does); a link on the way sends the name to be judged.
[[gnu::noinline]] int remembered_write_done(const OpenCall& c, int dirfd, const char* path, int flags, mode_t mode,
                                            const RememberedWrite& w, int fd) {
  if (fd == -ENOSYS || fd == -EINVAL || fd == -EPERM || fd == -E2BIG) fd = open_no_links(AT_FDCWD, w.text, flags, mode);
  int out;
  if (remembered_write_finish(c, path, flags, w, fd, &out)) return out;
  errno = w.saved;
  return open_common(c, dirfd, path, flags, mode, true);
}

// A write open of a name the cache remembers: the question whether the
// name can be read and the open itself, the road's two system calls, are
// made in this one frame (see core/raw_syscall.h), and so is its copy of
// the name, which keeps that space out of the interposers' own frames. Any
// other write open goes on to open_common.
[[gnu::noinline]] int write_road(const OpenCall& c, int dirfd, const char* path, int flags, mode_t mode) {
  RememberedWrite w;
  switch (remembered_write_ready(path, page_readable_in_place(path), &w)) {
    case WriteRoad::kRemembered:
      return remembered_write_done(c, dirfd, path, flags, mode, w,
                                   open_no_links_in_place(AT_FDCWD, w.text, flags, mode));
    case WriteRoad::kJudgeReadable:
      return open_common(c, dirfd, path, flags, mode, true);
    case WriteRoad::kJudge:
      break;
  }
  return open_common(c, dirfd, path, flags, mode);
}

// The open flags of a stream mode that only reads and that the C
// library's fdopen makes into the same stream as its fopen ("r" and "rb"),
// or -1 for any other mode.
inline int plain_read_mode(const char* mode) {
  if (mode[0] != 'r') return -1;
  if (mode[1] == '\0' || (mode[1] == 'b' && mode[2] == '\0')) return O_RDONLY;
  return -1;
}

// What read_stream_opened gives back, in registers: whether the open was
// carried out here, and then the stream (null with errno on failure).
struct StreamOpened {
  FILE* stream;
  bool done;
};

// The rest of QEL_FOPEN_READ, once the name was opened for reading with no
// link on the way, which gave fd (or -errno): the open is judged as
// judged_read_open judges it, and an allowed one becomes the stream. The
// open itself ties the stream to the name's remembered allow, with no look
// at the descriptor. Not done, with nothing done, when the open failed: the
// C library's own open then answers.
[[gnu::noinline]] StreamOpened read_stream_opened(const char* action, const char* path, const char* mode, int fd) {
  if (fd < 0) return {nullptr, false};
  int saved = errno;
  if (!exempt_name(path)) {
    bool remembered;
    {
      JudgingScope judging;
      remembered = open_read_remembered_shared(path, fd);
    }
    if (!remembered) {
      JudgingScope judging;
      if (decide_unremembered_read(action, fd, path) == kVerdictDeny) {
        close_native(fd);
        errno = EPERM;
        return {nullptr, true};
      }
    }
  }
  FILE* f = fdopen(fd, mode);
  if (f == nullptr) {
    int err = errno;
    close_native(fd);
    errno = err;
    return {nullptr, true};
  }
  errno = saved;
  return {f, true};
}

// The open of QEL_FOPEN_READ, made in this frame, of its own so that the
// interposer's forwarding road keeps a small frame: the name opened for
// reading with no link on the way and handed to read_stream_opened.
[[gnu::noinline]] StreamOpened read_stream_road(const char* action, const char* path, const char* mode, int oflags) {
  return read_stream_opened(action, path, mode, open_no_links_in_place(AT_FDCWD, path, oflags));
}

// What a stdio mode asks for: the letters 'r', 'w', 'a', 'x' and '+' up to
// any ",ccs=" part; the others ('b', 't', 'e', 'm', 'c') change nothing here.
struct StdioAccess {
  bool reads;
  bool writes;
  int flags;  // the open flags the mode stands for
};

StdioAccess stdio_access(const char* mode) {
  StdioAccess a{false, false, 0};
  bool plus = false;
  bool excl = false;
  for (const char* m = mode + 1; *m != '\0' && *m != ','; ++m) {
    if (*m == '+') plus = true;
    if (*m == 'x') excl = true;
  }
  switch (mode[0]) {
    case 'r':
      a.reads = true;
      a.writes = plus;
      a.flags = plus ? O_RDWR : O_RDONLY;
      break;
    case 'w':
      a.writes = true;
      a.reads = plus;
      a.flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC | (excl ? O_EXCL : 0);
      break;
    case 'a':
      a.writes = true;
      a.reads = plus;
      a.flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
      break;
    default:  // the C library refuses it; judge it as a read after the call
      a.reads = true;
      break;
  }
  return a;
}

// The real stream open: fopen's form, or freopen's when `reopen` is set.
FILE* call_fopen(void* fn, const char* path, const char* mode, FILE* reopen, bool is_reopen) {
  if (is_reopen) return reinterpret_cast<FILE* (*)(const char*, const char*, FILE*)>(fn)(path, mode, reopen);
  return reinterpret_cast<FILE* (*)(const char*, const char*)>(fn)(path, mode);
}

// Closes a stream this interposer opened and then refused.
void close_refused(FILE* f) {
  auto close_fn = ensure_native(_C_fclose, "fclose");
  if (close_fn != nullptr) close_fn(f);
}

// freopen of what was judged: the judged text is opened with no link on the
// way and the stream reopened on that open file through its /proc/self/fd
// name, which leads to the file itself rather than to a name. Without that
// name (no /proc) the stream is reopened by the caller's name as before.
FILE* reopen_judged(void* fn, const char* action, const char* path, const char* mode, int flags,
                    FILE* stream, JudgedPath* where, bool* judged) {
  int fd = open_judged(action, AT_FDCWD, path, flags | O_CLOEXEC, 0666, where, judged);
  if (fd < 0) {
    int err = errno;
    close_refused(stream);  // a failed freopen leaves its stream closed
    errno = err;
    return nullptr;
  }
  char self[48];
  char again[16];  // the mode without 'x': the file exists by now
  size_t n = 0;
  for (const char* m = mode; *m != '\0' && n + 1 < sizeof again; ++m)
    if (*m != 'x') again[n++] = *m;
  again[n] = '\0';
  struct stat st;
  FILE* f;
  if (format_bounded(self, sizeof self, "/proc/self/fd/%d", fd) && strlen(mode) < sizeof again &&
      syscall(SYS_newfstatat, AT_FDCWD, self, &st, 0) == 0) {
    f = call_fopen(fn, self, again, stream, true);
  } else {
    f = call_fopen(fn, path, mode, stream, true);
  }
  int err = errno;
  close_native(fd);
  errno = err;
  return f;
}

FILE* fopen_common(Next slot, const char* name, const char* read_action, const char* write_action,
                   const char* path, const char* mode, FILE* reopen = nullptr, bool is_reopen = false) {
  int saved = errno;
  path = opaque(path);
  mode = opaque(mode);
  QEL_HOOK_ENTER(name);
  void* fn = next_resolve(slot);
  if (fn == nullptr) {
    errno = ENOSYS;
    return nullptr;
  }
  // The C library reads the whole mode text before it opens anything, and
  // a mode it cannot read ends the program there: the text is read here
  // the same way, once, before any of our own work begins (so that nothing
  // of ours is left half done), with no probe of the memory.
  if (mode != nullptr) {
    size_t mode_len = strlen(mode);
    asm volatile("" : : "r"(mode_len));  // the read happens here, not later
  }
  // A new stream that only reads is judged after the open, on the file it
  // reached, so the open comes before anything here reads the name: the
  // kernel answers a bad pointer itself.
  if (!is_reopen && path != nullptr && mode != nullptr && may_judge() && !stdio_access(mode).writes) {
    bool judged_now;
    {
      JudgingScope judging;
      file_reload_if_needed();
      judged_now = open_read_judged_now();
    }
    errno = saved;
    FILE* f = call_fopen(fn, path, mode, nullptr, false);
    if (f == nullptr || !judged_now || exempt_name(path)) return f;
    int err = errno;
    JudgingScope judging;
    if (decide_open_read(read_action, fileno(f), path) == kVerdictDeny) {
      close_refused(f);
      errno = EPERM;
      return nullptr;
    }
    errno = err;
    return f;
  }
  if (refuse_unreadable(path)) return nullptr;
  // freopen without a name reopens the stream's own file in a new mode: a
  // change of access to that file, judged by its descriptor.
  if (is_reopen && path == nullptr && marker_is_set() && mode != nullptr && reopen != nullptr) {
    StdioAccess a = stdio_access(mode);
    int fd = fileno(reopen);
    if (a.writes && fd >= 0) {
      const bool inside = judging_now();
      JudgingScope judging;
      int v = inside ? reentrant_change_fd_verdict(write_action, fd) : decide_change_fd(write_action, fd);
      if (v == kVerdictDeny) {
        errno = EPERM;
        return nullptr;
      }
    }
  }
  if (path != nullptr && mode != nullptr && reentered() && !exempt_name(path)) {
    // From a signal handler inside our own work: judged by name before the
    // stream exists (closing a refused stream would take stdio's locks).
    StdioAccess a = stdio_access(mode);
    int v = a.writes ? reentrant_open_write_verdict(write_action, AT_FDCWD, path, a.flags)
                     : reentrant_name_read_verdict(read_action, AT_FDCWD, path, Follow::kYes);
    if (v == kVerdictDeny) {
      errno = EPERM;
      return nullptr;
    }
    errno = saved;
    return call_fopen(fn, path, mode, reopen, is_reopen);
  }
  if (!may_judge() || path == nullptr || mode == nullptr || exempt_name(path)) {
    errno = saved;
    return call_fopen(fn, path, mode, reopen, is_reopen);
  }
  StdioAccess a = stdio_access(mode);
  bool judged = false;
  JudgedPath where;
  where.by_text = false;
  {
    JudgingScope judging;
    file_reload_if_needed();
    const bool by_text_proves = strchr(mode, ',') == nullptr;
    if (a.writes && decide_open_write(write_action, AT_FDCWD, path, a.flags, &judged, &where, by_text_proves) ==
                        kVerdictDeny) {
      // A refused freopen leaves the stream closed, as a failed one does.
      if (is_reopen && reopen != nullptr) close_refused(reopen);
      errno = EPERM;
      return nullptr;
    }
  }
  errno = saved;
  FILE* f;
  bool opened_where = false;
  // A new stream for writing is opened where it was judged and handed to
  // the C library as a descriptor, and freopen reopens its stream on that
  // descriptor's file; a mode with a character-set part only the C
  // library's own open understands.
  if (where.by_text && is_reopen && strchr(mode, ',') == nullptr) {
    f = reopen_judged(fn, write_action, path, mode, a.flags, reopen, &where, &judged);
    if (f == nullptr) return f;
  } else if (where.by_text && strchr(mode, ',') == nullptr) {
    int flags = a.flags | (strchr(mode, 'e') != nullptr ? O_CLOEXEC : 0);
    int fd = open_judged(write_action, AT_FDCWD, path, flags, 0666, &where, &judged, &opened_where);
    if (fd < 0) return nullptr;
    f = fdopen(fd, mode);
    if (f == nullptr) {
      int err = errno;
      close_native(fd);
      errno = err;
      return nullptr;
    }
    errno = saved;
  } else {
    f = call_fopen(fn, path, mode, reopen, is_reopen);
  }
  if (f == nullptr) return f;
  int err = errno;
  JudgingScope judging;
  if (a.reads &&
      decide_open_read_after_write(read_action, fileno(f), path, where, opened_where) == kVerdictDeny) {
    // A refused freopen leaves the stream closed, as a failed one does.
    close_refused(f);
    errno = EPERM;
    return nullptr;
  }
  if (a.writes && judged) file_register_reverse_shell_fd(fileno(f), path);
  errno = err;
  return f;
}

constexpr OpenCall kOpen{Next::open, Next::open, "open", "open read", "open write", Form::kPath};
constexpr OpenCall kOpen64{Next::open64, Next::open64, "open64", "open64 read", "open64 write", Form::kPath};
constexpr OpenCall kLibcOpen{Next::__open, Next::open, "__open", "open read", "open write", Form::kPath};
constexpr OpenCall kLibcOpen64{Next::__open64, Next::open64, "__open64", "open64 read", "open64 write",
                               Form::kPath};
constexpr OpenCall kOpenat{Next::openat, Next::openat, "openat", "openat read", "openat write", Form::kAt};
constexpr OpenCall kOpenat64{Next::openat64, Next::openat, "openat64", "openat64 read", "openat64 write",
                             Form::kAt};
constexpr OpenCall kOpen2{Next::__open_2, Next::open, "__open_2", "open read", "open write", Form::kPath2};
constexpr OpenCall kOpen64_2{Next::__open64_2, Next::open64, "__open64_2", "open64 read", "open64 write",
                             Form::kPath2};
constexpr OpenCall kOpenat2{Next::__openat_2, Next::openat, "__openat_2", "openat read", "openat write",
                            Form::kAt2};
constexpr OpenCall kOpenat64_2{Next::__openat64_2, Next::openat, "__openat64_2", "openat64 read",
                               "openat64 write", Form::kAt2};

constexpr OpenCall kCreat{Next::creat, Next::open, "creat", "creat", "creat", Form::kCreat};
constexpr OpenCall kCreat64{Next::creat64, Next::open64, "creat64", "creat64", "creat64", Form::kCreat};

// The control flags under which a read by name is judged.
constexpr uint32_t kReadJudgedBy = CTL_BLOCK_FILES | CTL_MONITORED_FILES;

// creat is open with these flags.
constexpr int kCreatFlags = O_WRONLY | O_CREAT | O_TRUNC;

}  // namespace

// A read with no blocked or monitored files, outside function mode, has
// nothing to be judged against: it goes to the next definition at once (see
// pass_through). Only reads: every write is judged, if only to keep the
// runtime directory unchanged. A read takes no mode argument.
#define QEL_OPEN_PASS(name, ...)                                                                    \
  if (!open_flags_write(flags))                                                                     \
    if (auto fast = pass_through<decltype(&name)>(Next::name, kReadJudgedBy, true)) return fast(__VA_ARGS__)

// A read-only open the policies judge, whose first step is the open itself:
// made here, in the interposer's own frame, so that what follows the
// system call returns into as few frames made before it as natively.
#define QEL_OPEN_READ(call, dirfd, path, flags)                                                   \
  if (!open_flags_write(flags) && opaque(path) != nullptr && read_road_now(call.slot))          \
  return read_opened(call, dirfd, path, flags, open_no_links_in_place(dirfd, path, flags))

#define QEL_OPEN_WRITE(call, dirfd, path, flags, mode)                                   \
  if (open_flags_write(flags) && opaque(path) != nullptr && write_road_now(call.slot)) \
  return write_road(call, dirfd, path, flags, mode)

// Reads the mode argument that follows `last` when the flags create a file.
#define QEL_OPEN_MODE(flags, last)                \
  mode_t mode = 0;                                \
  if (open_takes_mode(flags)) {                   \
    va_list ap;                                   \
    va_start(ap, last);                           \
    mode = static_cast<mode_t>(va_arg(ap, int)); \
    va_end(ap);                                   \
  }

extern "C" {

QEL_API int open(const char* path, int flags, ...) {
  QEL_OPEN_PASS(open, path, flags);
  QEL_OPEN_READ(kOpen, AT_FDCWD, path, flags);
  QEL_OPEN_MODE(flags, flags);
  QEL_OPEN_WRITE(kOpen, AT_FDCWD, path, flags, mode);
  return open_common(kOpen, AT_FDCWD, path, flags, mode);
}

QEL_API int open64(const char* path, int flags, ...) {
  QEL_OPEN_PASS(open64, path, flags);
  QEL_OPEN_READ(kOpen64, AT_FDCWD, path, flags);
  QEL_OPEN_MODE(flags, flags);
  QEL_OPEN_WRITE(kOpen64, AT_FDCWD, path, flags, mode);
  return open_common(kOpen64, AT_FDCWD, path, flags, mode);
}

QEL_API int __open(const char* path, int flags, ...) {
  QEL_OPEN_PASS(__open, path, flags);
  QEL_OPEN_READ(kLibcOpen, AT_FDCWD, path, flags);
  QEL_OPEN_MODE(flags, flags);
  QEL_OPEN_WRITE(kLibcOpen, AT_FDCWD, path, flags, mode);
  return open_common(kLibcOpen, AT_FDCWD, path, flags, mode);
}

QEL_API int __open64(const char* path, int flags, ...) {
  QEL_OPEN_PASS(__open64, path, flags);
  QEL_OPEN_READ(kLibcOpen64, AT_FDCWD, path, flags);
  QEL_OPEN_MODE(flags, flags);
  QEL_OPEN_WRITE(kLibcOpen64, AT_FDCWD, path, flags, mode);
  return open_common(kLibcOpen64, AT_FDCWD, path, flags, mode);
}

QEL_API int openat(int dirfd, const char* path, int flags, ...) {
  QEL_OPEN_PASS(openat, dirfd, path, flags);
  QEL_OPEN_READ(kOpenat, dirfd, path, flags);
  QEL_OPEN_MODE(flags, flags);
  QEL_OPEN_WRITE(kOpenat, dirfd, path, flags, mode);
  return open_common(kOpenat, dirfd, path, flags, mode);
}

QEL_API int openat64(int dirfd, const char* path, int flags, ...) {
  QEL_OPEN_PASS(openat64, dirfd, path, flags);
  QEL_OPEN_READ(kOpenat64, dirfd, path, flags);
  QEL_OPEN_MODE(flags, flags);
  QEL_OPEN_WRITE(kOpenat64, dirfd, path, flags, mode);
  return open_common(kOpenat64, dirfd, path, flags, mode);
}

// The fortified entries take no mode: the C library refuses O_CREAT there.
// They are declared by the C library only in fortified builds.
extern "C" {
int __open_2(const char* path, int flags);
int __open64_2(const char* path, int flags);
int __openat_2(int dirfd, const char* path, int flags);
int __openat64_2(int dirfd, const char* path, int flags);
}

QEL_API int __open_2(const char* path, int flags) {
  QEL_OPEN_PASS(__open_2, path, flags);
  QEL_OPEN_READ(kOpen2, AT_FDCWD, path, flags);
  QEL_OPEN_WRITE(kOpen2, AT_FDCWD, path, flags, 0);
  return open_common(kOpen2, AT_FDCWD, path, flags, 0);
}

QEL_API int __open64_2(const char* path, int flags) {
  QEL_OPEN_PASS(__open64_2, path, flags);
  QEL_OPEN_READ(kOpen64_2, AT_FDCWD, path, flags);
  QEL_OPEN_WRITE(kOpen64_2, AT_FDCWD, path, flags, 0);
  return open_common(kOpen64_2, AT_FDCWD, path, flags, 0);
}

QEL_API int __openat_2(int dirfd, const char* path, int flags) {
  QEL_OPEN_PASS(__openat_2, dirfd, path, flags);
  QEL_OPEN_READ(kOpenat2, dirfd, path, flags);
  QEL_OPEN_WRITE(kOpenat2, dirfd, path, flags, 0);
  return open_common(kOpenat2, dirfd, path, flags, 0);
}

QEL_API int __openat64_2(int dirfd, const char* path, int flags) {
  QEL_OPEN_PASS(__openat64_2, dirfd, path, flags);
  QEL_OPEN_READ(kOpenat64_2, dirfd, path, flags);
  QEL_OPEN_WRITE(kOpenat64_2, dirfd, path, flags, 0);
  return open_common(kOpenat64_2, dirfd, path, flags, 0);
}

QEL_API int creat(const char* path, mode_t mode) { return open_common(kCreat, AT_FDCWD, path, kCreatFlags, mode); }

QEL_API int creat64(const char* path, mode_t mode) {
  return open_common(kCreat64, AT_FDCWD, path, kCreatFlags, mode);
}

// A new stream that only reads, with no blocked or monitored files outside
// function mode, has nothing to be judged against (see QEL_OPEN_PASS). The
// mode is read here as the C library reads it.
#define QEL_FOPEN_PASS(name)                                                                          \
  if (mode != nullptr && !stdio_access(mode).writes)                                                  \
    if (auto fast = pass_through<decltype(&name)>(Next::name, kReadJudgedBy, true)) return fast(path, mode)

// A new read stream the policies judge, opened with no link on the way
// (see read_stream_road); the mode is read before anything else, as the C
// library reads it.
#define QEL_FOPEN_READ(name, action)                                                       \
  if (opaque(mode) != nullptr && opaque(path) != nullptr)                                  \
    if (int oflags = plain_read_mode(mode); oflags >= 0 && read_road_now(Next::name))      \
      if (StreamOpened r = read_stream_road(action, path, mode, oflags); r.done) return r.stream

QEL_API FILE* fopen(const char* path, const char* mode) {
  QEL_FOPEN_PASS(fopen);
  QEL_FOPEN_READ(fopen, "fopen read");
  return fopen_common(Next::fopen, "fopen", "fopen read", "fopen write", path, mode);
}

QEL_API FILE* fopen64(const char* path, const char* mode) {
  QEL_FOPEN_PASS(fopen64);
  QEL_FOPEN_READ(fopen64, "fopen64 read");
  return fopen_common(Next::fopen64, "fopen64", "fopen64 read", "fopen64 write", path, mode);
}

QEL_API FILE* _IO_fopen(const char* path, const char* mode) {
  QEL_FOPEN_PASS(_IO_fopen);
  QEL_FOPEN_READ(_IO_fopen, "fopen read");
  return fopen_common(Next::_IO_fopen, "_IO_fopen", "fopen read", "fopen write", path, mode);
}

QEL_API FILE* freopen(const char* path, const char* mode, FILE* stream) {
  return fopen_common(Next::freopen, "freopen", "freopen read", "freopen write", path, mode, stream, true);
}

QEL_API FILE* freopen64(const char* path, const char* mode, FILE* stream) {
  return fopen_common(Next::freopen64, "freopen64", "freopen64 read", "freopen64 write", path, mode, stream,
                      true);
}

// The C library opens the table file with its internal fopen, which no
// interposer sees: the open is judged here as a stream open in that mode.
QEL_API FILE* setmntent(const char* path, const char* mode) {
  return fopen_common(Next::setmntent, "setmntent", "setmntent read", "setmntent write", path, mode);
}

}  // extern "C"
