// The process's own names (executable, invoked name, parent, command line),
// multicall binaries and loader-run programs, and path resolution.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <string_view>

#include "core/env_access.h"
#include "core/internal.h"
#include "core/identity.h"
#include "core/loader_file.h"
#include "core/native.h"

namespace qel {
namespace {

constexpr const char* kMulticall[] = {"/bin/busybox", "/sbin/busybox", "/bin/coreutils",
                                      "/usr/bin/coreutils", "/usr/bin/toybox"};
constexpr int kNMulticall = sizeof kMulticall / sizeof kMulticall[0];

// The files the multicall names lead to (/bin may be a link to /usr/bin),
// resolved once per process: checks meet resolved paths, and resolving the
// five names on every judgement would cost more than the judgement.
char g_multicall_real[kNMulticall][kPathBuf];
uint32_t g_multicall_state;  // atomic: 0 not filled, 1 being filled, 2 filled
// Bit i set: row i of g_multicall_real holds a path. Checks read the rows of
// names that resolved only, so the pages of the others stay untouched.
uint32_t g_multicall_rows;
size_t g_multicall_real_len[kNMulticall];  // strlen of each filled row

constexpr const char* kLoaders[] = {"/lib64/ld-linux-x86-64.so.2", "/lib/ld-musl-x86_64.so.1"};

// Loader options that take the next argument as their value.
constexpr const char* kLoaderValueOptions[] = {
    "--library-path", "--inhibit-rpath", "--audit", "--preload", "--argv0",
    "--glibc-hwcaps-prepend", "--glibc-hwcaps-mask"};

// realpath through the native table; null when unresolvable or when the
// native function is missing (errno ENOSYS).
char* native_realpath(const char* path, char* out) {
  auto fn = ensure_native(_C_realpath, "realpath");
  if (fn == nullptr) return nullptr;
  return fn(path, out);
}

// Reads the link target of `path` into buf (kPathBuf bytes); false when it
// cannot be read or would not fit whole.
bool read_link(const char* path, char* buf) {
  auto fn = ensure_native(_C_readlink, "readlink");
  if (fn == nullptr) return false;
  ssize_t n = fn(path, buf, kPathBuf);
  if (n <= 0 || static_cast<size_t>(n) >= kPathBuf) return false;
  buf[n] = '\0';
  return true;
}

bool read_exe_link(int pid, char* buf) {
  char link[64];
  if (!format_bounded(link, sizeof link, "/proc/%d/exe", pid)) return false;
  return read_link(link, buf);
}

// Reads up to size-1 bytes of /proc/self/cmdline into buf (terminated);
// returns the byte count, or -1 when it cannot be opened (errno set).
ssize_t read_cmdline(char* buf, size_t size) {
  auto open_fn = ensure_native(_C_open, "open");
  auto read_fn = ensure_native(_C_read, "read");
  if (open_fn == nullptr || read_fn == nullptr) return -1;
  UniqueFd fd(open_fn("/proc/self/cmdline", O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return -1;
  size_t got = 0;
  while (got + 1 < size) {
    ssize_t n = read_fn(fd.get(), buf + got, size - 1 - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  buf[got] = '\0';
  return static_cast<ssize_t>(got);
}

// Copies the program's first argument (what /proc/self/cmdline starts
// with) into buf, at most size-1 bytes, terminated; returns the byte count
// of what /proc/self/cmdline would hold up to there (the terminator
// included), or -1 when it cannot be read (errno set). The C library keeps
// a pointer into the same argument memory the kernel reads for that file,
// so the file is opened only when there is no first argument to point at,
// or when the loader was started as a program (it moves the C library's
// argument list past its own name and options).
ssize_t read_first_argument(char* buf, size_t size) {
  const char* first = program_invocation_name;
  if (first == nullptr || started_as_loader()) return read_cmdline(buf, size);
  size_t len = strnlen(first, size - 1);
  memcpy(buf, first, len);
  buf[len] = '\0';
  return static_cast<ssize_t>(len < size - 1 ? len + 1 : len);
}

bool same_path(const char* a, const char* b) {
  if (strcmp(a, b) == 0) return true;
  char ra[kPathBuf], rb[kPathBuf];
  if (native_realpath(a, ra) == nullptr || native_realpath(b, rb) == nullptr) return false;
  return strcmp(ra, rb) == 0;
}

// True when path names one of the loaders, as given or resolved.
bool named_loader(const char* path) {
  if (path == nullptr || strstr(path, "ld") == nullptr || strstr(path, ".so") == nullptr) return false;
  for (const char* loader : kLoaders)
    if (same_path(path, loader)) return true;
  return false;
}

const char* last_component(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

// "%s/%s" of dir (dir_len bytes) and name (name_len bytes) into out
// (kPathBuf bytes), "/%s" when dir is "/"; false (out empty) when it would
// be cut. A load pass joins every rule's name, so no formatting call.
bool join_n(char* out, const char* dir, size_t dir_len, const char* name, size_t name_len) {
  if (dir_len == 1 && dir[0] == '/') dir_len = 0;
  if (dir_len + 1 + name_len >= kPathBuf) {
    out[0] = '\0';
    return false;
  }
  memcpy(out, dir, dir_len);
  out[dir_len] = '/';
  memcpy(out + dir_len + 1, name, name_len);
  out[dir_len + 1 + name_len] = '\0';
  return true;
}

bool join(char* out, const char* dir, const char* name) { return join_n(out, dir, strlen(dir), name, strlen(name)); }

// Resolves a path that may not exist yet: the longest existing prefix,
// resolved, followed by the rest. Null when the result would be cut.
char* prefix_fallback(const char* path, char* buf) {
  size_t len = strlen(path);
  if (len == 0 || len >= kPathBuf) return nullptr;
  if (path[len - 1] != '/') {
    char work[kPathBuf];
    memcpy(work, path, len + 1);
    char resolved[kPathBuf];
    for (char* cut = strrchr(work, '/'); cut != nullptr; cut = strrchr(work, '/')) {
      *cut = '\0';
      const char* prefix = work[0] != '\0' ? work : "/";
      if (native_realpath(prefix, resolved) != nullptr) {
        const char* rest = path + (cut - work) + 1;
        return join(buf, resolved, rest) ? buf : nullptr;
      }
    }
  }
  return copy_bounded(buf, kPathBuf, path) ? buf : nullptr;
}

char* resolve_absolute(const char* path, char* buf) {
  if (native_realpath(path, buf) != nullptr) return buf;
  return prefix_fallback(path, buf);
}

// True when path (len bytes) is absolute, names something below "/" and has
// no empty, "." or ".." part (so no trailing slash either); *last_slash is
// then the offset of its last '/'. One pass over the text, looking behind
// each slash only.
bool plain_name_path(const char* path, size_t len, size_t* last_slash) {
  if (len < 2 || path[0] != '/') return false;
  size_t last = 0;
  for (size_t i = 0; i < len; ++i) {
    if (path[i] != '/') continue;
    last = i;
    size_t left = len - i - 1;  // bytes after this slash
    const char* c = path + i + 1;
    if (left == 0 || c[0] == '/') return false;
    if (c[0] == '.') {
      if (left == 1 || c[1] == '/') return false;
      if (c[1] == '.' && (left == 2 || c[2] == '/')) return false;
    }
  }
  *last_slash = last;
  return true;
}

// lstat without the library's own interposers: 0, or -1 with errno.
int look_at(const char* path, struct stat* st) {
  return static_cast<int>(syscall(SYS_newfstatat, AT_FDCWD, path, st, AT_SYMLINK_NOFOLLOW));
}

// The entry of memo whose directory text is dir (n bytes), or null.
DirResolutions::Entry* find_entry(DirResolutions* memo, const char* dir, size_t n) {
  auto same = [dir, n](const DirResolutions::Entry& e) { return e.dir_len == n && memcmp(e.dir, dir, n) == 0; };
  if (memo->last < memo->count && same(memo->entries[memo->last])) return &memo->entries[memo->last];
  for (int i = 0; i < memo->count; ++i) {
    if (same(memo->entries[i])) {
      memo->last = i;
      return &memo->entries[i];
    }
  }
  return nullptr;
}

// Links a resolution taken step by step may meet in all, and links to
// directories it follows inside one another; past either, realpath itself
// answers (it also tells a loop apart).
constexpr int kStepLinks = 8;
constexpr int kStepDepth = 3;

// readlink without the library's own interposers, NUL-terminated in out
// (kPathBuf bytes); false when it fails or would be cut.
bool read_link_text(const char* path, char* out) {
  long n = syscall(SYS_readlinkat, AT_FDCWD, path, out, kPathBuf - 1);
  if (n <= 0 || n >= static_cast<long>(kPathBuf) - 1) return false;
  out[n] = '\0';
  return true;
}

DirResolutions::Entry* dir_entry(DirResolutions* memo, const char* dir, size_t n, int depth);

// The text a link in the directory resolved (len bytes) points to, as a
// path from the root in out; false when it would be cut.
bool link_target(const char* link, const char* resolved, size_t len, char* out) {
  char text[kPathBuf];
  if (!read_link_text(link, text)) return false;
  if (text[0] == '/') return copy_bounded(out, kPathBuf, text);
  return join_n(out, resolved, len, text, strlen(text));
}

// Resolves the directory text dir (n bytes, a plain name path whose parent,
// if it resolved, is in memo) as realpath walks it: one look at its last
// part below the parent's resolution, and a link there followed through
// memo. False when the walk leaves the common case (a missing or unusual
// part, too many links, a full table): realpath then decides.
bool step_resolve(DirResolutions* memo, const char* dir, size_t n, int depth, char* out, int* links) {
  size_t slash = n;
  while (slash > 0 && dir[slash - 1] != '/') --slash;
  if (slash == 0) return false;
  size_t plen = slash - 1;  // the parent's length; 0 for the root
  const char* presolved = "/";
  size_t presolved_len = 1;
  int plinks = 0;
  if (plen > 0) {
    DirResolutions::Entry* p = find_entry(memo, dir, plen);
    if (p == nullptr || !p->whole || p->links < 0) return false;
    presolved = p->resolved;
    presolved_len = p->resolved_len;
    plinks = p->links;
  }
  char joined[kPathBuf];
  if (!join_n(joined, presolved, presolved_len, dir + slash, n - slash)) return false;
  struct stat st;
  if (look_at(joined, &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) {
    *links = plinks;
    return copy_bounded(out, kPathBuf, joined);
  }
  if (!S_ISLNK(st.st_mode) || depth <= 0) return false;
  char target[kPathBuf];
  size_t tslash = 0;
  if (!link_target(joined, presolved, presolved_len, target)) return false;
  size_t tlen = strlen(target);
  if (!plain_name_path(target, tlen, &tslash)) return false;
  DirResolutions::Entry* t = dir_entry(memo, target, tlen, depth - 1);
  if (t == nullptr || !t->whole || t->links < 0) return false;
  *links = plinks + 1 + t->links;
  return *links <= kStepLinks && copy_bounded(out, kPathBuf, t->resolved);
}

// Adds the entry for dir (n bytes), its parent already added when it has one.
DirResolutions::Entry* add_entry(DirResolutions* memo, const char* dir, size_t n, int depth) {
  if (memo->count >= DirResolutions::kEntries) return nullptr;
  char resolved[kPathBuf];
  int links = 0, error = 0;
  bool whole = step_resolve(memo, dir, n, depth, resolved, &links);
  char* found = resolved;
  if (!whole) {
    links = -1;  // realpath counted them
    char* text = strndup(dir, n);
    if (text == nullptr) return nullptr;
    whole = native_realpath(text, resolved) != nullptr;
    error = whole ? 0 : errno;
    found = whole ? resolved : prefix_fallback(text, resolved);
    free(text);
  }
  // Following a link may have filled the table or added this very text.
  if (DirResolutions::Entry* e = find_entry(memo, dir, n)) return e;
  if (memo->count >= DirResolutions::kEntries) return nullptr;
  char* text = strndup(dir, n);
  char* copy = nullptr;
  if (text == nullptr || (found != nullptr && (copy = strdup(found)) == nullptr)) {
    free(text);
    return nullptr;
  }
  memo->last = memo->count;
  DirResolutions::Entry& e = memo->entries[memo->count++];
  e.dir = text;
  e.resolved = copy;
  e.dir_len = n;
  e.resolved_len = copy != nullptr ? strlen(copy) : 0;
  e.error = error;
  e.links = links;
  e.whole = whole;
  e.same = copy != nullptr && e.resolved_len == n && memcmp(copy, text, n) == 0;
  return &e;
}

// The entry of memo for the directory text dir (n bytes), resolved and added
// when new, its parents first, so each directory on the way is looked at
// once per batch; null when the table is full or out of memory. Names of
// one directory tend to come together, so the last entry found is tried first.
DirResolutions::Entry* dir_entry(DirResolutions* memo, const char* dir, size_t n, int depth) {
  if (DirResolutions::Entry* e = find_entry(memo, dir, n)) return e;
  for (size_t i = 1; i < n; ++i)
    if (dir[i] == '/' && find_entry(memo, dir, i) == nullptr && add_entry(memo, dir, i, depth) == nullptr) break;
  return add_entry(memo, dir, n, depth);
}

// The memo entry of the directory of path (len bytes), with *slash set to
// the offset of its last '/'; null when path is not a plain name path or the
// table holds no room. A path that continues the directory text of the
// entry found last with one more plain name is plain too (an entry's text
// is the directory part of a plain name path), so only the name is looked at.
DirResolutions::Entry* dir_of(DirResolutions* memo, const char* path, size_t len, size_t* slash) {
  if (memo->last < memo->count) {
    DirResolutions::Entry& e = memo->entries[memo->last];
    size_t n = e.dir_len;
    bool root = n == 1 && e.dir[0] == '/';
    if (!root && len > n + 1 && path[n] == '/' && memcmp(path, e.dir, n) == 0) {
      const char* name = path + n + 1;
      size_t m = len - n - 1;
      bool dots = name[0] == '.' && (m == 1 || (m == 2 && name[1] == '.'));
      if (!dots && memchr(name, '/', m) == nullptr) {
        *slash = n;
        return &e;
      }
    }
  }
  if (!plain_name_path(path, len, slash)) return nullptr;
  return dir_entry(memo, path, *slash == 0 ? 1 : *slash, kStepDepth);
}

char* resolve_in_cwd(const char* path, char* buf) {
  char cwd[kPathBuf];
  if (getcwd(cwd, sizeof cwd) == nullptr) return copy_bounded(buf, kPathBuf, path) ? buf : nullptr;
  char built[kPathBuf];
  if (!join(built, cwd, path)) return nullptr;
  return resolve_absolute(built, buf);
}

char* resolve_in_path(const char* name, char* buf) {
  const char* path_env = env_value("PATH");
  if (path_env != nullptr) {
    const char* p = path_env;
    for (int entries = 0; entries < 10000; ++entries) {
      const char* colon = strchr(p, ':');
      size_t n = colon != nullptr ? static_cast<size_t>(colon - p) : strlen(p);
      char built[kPathBuf];
      bool fits = n < kPathBuf && format_bounded(built, sizeof built, "%.*s/%s",
                                                 static_cast<int>(n), p, name);
      if (fits && native_realpath(built, buf) != nullptr) return buf;
      if (colon == nullptr) break;
      p = colon + 1;
    }
  }
  return copy_bounded(buf, kPathBuf, name) ? buf : nullptr;
}

// Every judged open asks both of these, of a path that is almost never
// one of the names: texts of another length are told apart without a
// comparison.
constexpr auto kMulticallLen = [] {
  std::array<size_t, kNMulticall> len{};
  for (int i = 0; i < kNMulticall; ++i) len[i] = std::string_view(kMulticall[i]).size();
  return len;
}();

bool is_multicall_name(const char* path, size_t n) {
  for (int i = 0; i < kNMulticall; ++i)
    if (n == kMulticallLen[i] && memcmp(path, kMulticall[i], n) == 0) return true;
  return false;
}

bool is_multicall_name(const char* path) { return is_multicall_name(path, strlen(path)); }

bool matches_multicall_real(const char* path, size_t n) {
  if (__atomic_load_n(&g_multicall_state, __ATOMIC_ACQUIRE) != 2) return false;
  for (int i = 0; i < kNMulticall; ++i)
    if ((g_multicall_rows & (1u << i)) != 0 && n == g_multicall_real_len[i] &&
        memcmp(path, g_multicall_real[i], n) == 0)
      return true;
  return false;
}

bool matches_multicall_real(const char* path) { return matches_multicall_real(path, strlen(path)); }

}  // namespace

static void resolve_multicall_names_once() {
  uint32_t expected = 0;
  if (!__atomic_compare_exchange_n(&g_multicall_state, &expected, 1u, false, __ATOMIC_ACQ_REL,
                                   __ATOMIC_ACQUIRE))
    return;  // another thread fills it; until then only the exact names count
  ErrnoSaver keep;
  for (int i = 0; i < kNMulticall; ++i) {
    // Most of the names are missing in most images: one stat tells so,
    // where realpath reads every link on the way first.
    struct stat st;
    if (syscall(SYS_newfstatat, AT_FDCWD, kMulticall[i], &st, 0) != 0 && (errno == ENOENT || errno == ENOTDIR))
      continue;
    char buf[kPathBuf];
    if (native_realpath(kMulticall[i], buf) != nullptr && copy_bounded(g_multicall_real[i], kPathBuf, buf)) {
      g_multicall_real_len[i] = strlen(g_multicall_real[i]);
      g_multicall_rows |= 1u << i;
    }
  }
  __atomic_store_n(&g_multicall_state, 2u, __ATOMIC_RELEASE);
}

bool is_multicall_path(const char* path) {
  if (path == nullptr) return false;
  size_t n = strlen(path);
  if (is_multicall_name(path, n)) return true;
  if (__atomic_load_n(&g_multicall_state, __ATOMIC_ACQUIRE) == 0) resolve_multicall_names_once();
  return matches_multicall_real(path, n);
}

// The program a loader run as a command runs, from the command line: new
// text, caller frees; null when there is none. Kept out of its caller, so
// that the command line's large buffer is on the stack only for a loader:
// a process started normally does not push its start-up deeper.
__attribute__((noinline)) char* loader_program_from_cmdline() {
  char cmdline[65536];
  ssize_t n = read_cmdline(cmdline, sizeof cmdline);
  if (n <= 0) return nullptr;
  std::string_view prog = loader_program(std::string_view(cmdline, static_cast<size_t>(n)));
  return prog.empty() ? nullptr : strndup(prog.data(), prog.size());
}

bool multicall_known(const char* path) {
  return path != nullptr && (is_multicall_name(path) || matches_multicall_real(path));
}

std::string_view loader_program(std::string_view cmdline) {
  // Elements are NUL-separated; the first is the loader itself.
  auto next_element = [&cmdline]() -> std::string_view {
    size_t end = cmdline.find('\0');
    std::string_view e = cmdline.substr(0, end);
    cmdline.remove_prefix(end == std::string_view::npos ? cmdline.size() : end + 1);
    return e;
  };
  if (cmdline.empty()) return {};
  next_element();
  while (!cmdline.empty()) {
    std::string_view arg = next_element();
    if (arg.empty()) continue;
    if (arg.front() == '-') {
      for (std::string_view opt : kLoaderValueOptions) {
        if (arg == opt) {
          next_element();  // the option's value is not the program
          break;
        }
      }
      continue;
    }
    return arg;
  }
  return {};
}

}  // namespace qel

using namespace qel;

namespace qel {

void DirResolutions::release() {
  for (int i = 0; i < count; ++i) {
    free(entries[i].dir);
    free(entries[i].resolved);
  }
  count = 0;
  last = 0;
}

namespace {

// realpath of the absolute name path (len bytes) through memo: its
// directory's resolution and one look at the name, a link followed with its
// target's directory taken from memo too. out (kPathBuf bytes) on success;
// null with *missing set when the name is known not to exist (errno set as
// realpath sets it), null otherwise when realpath must answer.
// looked (may be null) is the look the caller has already taken at the
// name below its directory's resolution.
char* shared_name(const char* path, size_t len, DirResolutions* memo, char* out, bool* missing,
                  const struct stat* looked = nullptr) {
  *missing = false;
  char cur[kPathBuf];
  if (len >= kPathBuf) return nullptr;
  memcpy(cur, path, len + 1);
  int links = 0;
  for (int hop = 0;; ++hop) {
    size_t slash = 0;
    DirResolutions::Entry* e = dir_of(memo, cur, len, &slash);
    if (e == nullptr) return nullptr;
    if (!e->whole) {
      // A missing directory takes every name in it along, when realpath
      // would have met it first (no link counted on the way).
      if (hop == 0 && (e->error == ENOENT || e->error == ENOTDIR)) {
        errno = e->error;
        *missing = true;
      }
      return nullptr;
    }
    links += e->links < 0 ? 0 : e->links;
    if (!join_n(out, e->resolved, e->resolved_len, cur + slash + 1, len - slash - 1)) return nullptr;
    struct stat st;
    if (hop == 0 && looked != nullptr) {
      st = *looked;
    } else if (look_at(out, &st) != 0) {
      *missing = hop == 0 && (errno == ENOENT || errno == ENOTDIR);
      return nullptr;
    }
    if (!S_ISLNK(st.st_mode)) return links <= kStepLinks ? out : nullptr;
    char next[kPathBuf];
    if (++links > kStepLinks || !link_target(out, e->resolved, e->resolved_len, next)) return nullptr;
    len = strlen(next);
    memcpy(cur, next, len + 1);
  }
}

}  // namespace

// Equal to resolve_absolute because resolution runs from the left: when the
// directory does not resolve, neither does any name in it, and the longest
// prefix that does is the directory's own; when it does, a name in it that
// is not a link resolves to the directory's resolution and the name, and so
// does one that cannot be looked at (the fallback's join). A link resolves
// as realpath_shared resolves it when it leads somewhere.
const char* canonical_shared(const char* path, size_t len, char* buf, DirResolutions* memo) {
  if (ensure_native(_C_realpath, "realpath") == nullptr || path == nullptr || buf == nullptr) return nullptr;
  size_t slash = 0;
  DirResolutions::Entry* e = memo != nullptr && len < kPathBuf ? dir_of(memo, path, len, &slash) : nullptr;
  if (e == nullptr) return resolve_absolute(path, buf);
  if (e->resolved == nullptr) return nullptr;
  // A directory that resolves to its own text joins with the name into path
  // itself (path is short enough, or dir_of would not have taken it).
  const char* joined = path;
  if (!e->same) {
    if (!join_n(buf, e->resolved, e->resolved_len, path + slash + 1, len - slash - 1)) return nullptr;
    joined = buf;
  }
  struct stat st;
  if (e->whole && look_at(joined, &st) == 0 && S_ISLNK(st.st_mode)) {
    bool missing = false;
    char found[kPathBuf];
    if (shared_name(path, len, memo, found, &missing, &st) != nullptr)
      return copy_bounded(buf, kPathBuf, found) ? buf : nullptr;
    return resolve_absolute(path, buf);
  }
  return joined;
}

char* resolve_absolute_shared(const char* path, char* buf, DirResolutions* memo, bool* unchanged) {
  if (unchanged != nullptr) *unchanged = false;
  if (path == nullptr || buf == nullptr) return nullptr;
  const char* got = canonical_shared(path, strlen(path), buf, memo);
  if (got != path) return const_cast<char*>(got);
  if (unchanged != nullptr) *unchanged = true;
  return copy_bounded(buf, kPathBuf, path) ? buf : nullptr;
}

// Equal to realpath(path, nullptr) by the same argument, for a name that
// must exist: in a directory that resolved, a name that is not a link
// resolves to the directory's resolution and the name when it can be
// looked at and is missing otherwise (the look and realpath's own step
// fail alike). A link is read and its target resolved the same way, up to
// a few links. A directory that is missing (or a file) makes every name in
// it missing; any other failure, and a text realpath would take apart
// differently, are left to realpath itself.
char* realpath_shared(const char* path, DirResolutions* memo) {
  auto real = ensure_native(_C_realpath, "realpath");
  if (real == nullptr || path == nullptr) return nullptr;
  size_t len = strlen(path);
  if (memo == nullptr || len >= kPathBuf) return real(path, nullptr);
  char found[kPathBuf];
  bool missing = false;
  if (shared_name(path, len, memo, found, &missing) != nullptr) return dup_text(found);
  if (missing) return nullptr;
  return real(path, nullptr);
}

char* find_procname_with_exe(char* exe, int pid) {
  if (!read_exe_link(pid, exe)) exe[0] = '\0';
  if (exe[0] != '\0' && qellib_is_multicall_binary(exe)) {
    char cmdline[1024];
    if (read_first_argument(cmdline, sizeof cmdline) < 0) {
      qellib_debug("error: failed to open /proc/self/cmdline : %s", strerror(errno));
    } else {
      const char* applet = last_component(cmdline);
      char named[kPathBuf];
      if (*applet != '\0' && format_bounded(named, sizeof named, "/bin/%s", applet))
        return dup_text(named);
    }
  }
  return dup_text(exe);
}

}  // namespace qel

extern "C" {

QEL_API char* qellib_find_procname(void) {
  char exe[kPathBuf];
  return qel::find_procname_with_exe(exe, qel::current_pid());
}

QEL_API char* qellib_read_cmd_procname(void) {
  char cmdline[kPathBuf];
  ssize_t n = read_first_argument(cmdline, sizeof cmdline);
  if (n < 0) {
    qellib_debug("error: failed to open /proc/self/cmdline : %s", strerror(errno));
    return dup_text("");
  }
  if (n == 0) {
    qellib_debug("error: failed to read /proc/self/cmdline : %s", strerror(errno));
    return dup_text("");
  }
  return dup_text(cmdline);
}

QEL_API char* qellib_find_parent_procname(void) {
  char exe[kPathBuf];
  if (!read_exe_link(getppid(), exe)) return nullptr;
  return dup_text(exe);
}

QEL_API char* qellib_get_cmdline(void) {
  FILE* f = qellib_internal_fopen("/proc/self/cmdline", "r");
  if (f == nullptr) return nullptr;
  UniqueFile file(f);
  char out[4096];
  size_t used = 0, total = 0;
  out[0] = '\0';
  char chunk[4096];
  size_t have = 0;
  bool full = false;
  auto fread_fn = ensure_native(_C_fread, "fread");
  if (fread_fn == nullptr) return dup_text("");
  // Elements are NUL-separated; take whole ones while the running total of
  // length plus one stays at or below 4094.
  for (;;) {
    size_t n = fread_fn(chunk + have, 1, sizeof chunk - have, f);
    have += n;
    size_t start = 0;
    for (size_t i = 0; i < have; ++i) {
      if (chunk[i] != '\0') continue;
      size_t len = i - start;
      total += len + 1;
      if (!full && total <= 4094) {
        if (used > 0) out[used++] = ' ';
        memcpy(out + used, chunk + start, len);
        used += len;
        out[used] = '\0';
      } else {
        full = true;
      }
      start = i + 1;
    }
    if (n == 0 || full) break;
    // Carry a partial element over; an element longer than the chunk is
    // beyond any total that could still be taken.
    if (start == 0 && have == sizeof chunk) {
      full = true;
      break;
    }
    memmove(chunk, chunk + start, have - start);
    have -= start;
  }
  return dup_text(out);
}

QEL_API int qellib_is_multicall_binary(const char* path) {
  // The names, and the files they lead to on this machine.
  return is_multicall_path(path) ? 1 : 0;
}

QEL_API int qellib_is_path_ld(const char* path) {
  if (named_loader(path)) return 1;
  // A loader under any other name: a link, a copy, a renamed file.
  return loader_file(path) ? 1 : 0;
}

QEL_API char* qellib_ld_path(const char* exe_path) {
  // The running process knows without reading a file whether its executable
  // was started as a loader, whatever that file is called.
  if (!started_as_loader() && !named_loader(exe_path)) return nullptr;
  return qel::loader_program_from_cmdline();
}

QEL_API char* qellib_realpath(const char* path, char* buf, int mode) {
  if (ensure_native(_C_realpath, "realpath") == nullptr) return nullptr;
  if (path == nullptr || buf == nullptr) return nullptr;
  if (path[0] == '/') return resolve_absolute(path, buf);
  bool dot_relative = strncmp(path, "./", 2) == 0 || strncmp(path, "../", 3) == 0;
  if (dot_relative || mode == 1) return resolve_in_cwd(path, buf);
  if (mode == 0) return resolve_in_path(path, buf);
  return nullptr;
}

QEL_API char* qellib_get_path_by_fd(int fd) {
  char link[kFdLinkName];
  fd_link_name(fd, link);
  char resolved[kPathBuf];
  if (native_realpath(link, resolved) != nullptr) return dup_text(resolved);
  return dup_text(link);
}

QEL_API const char* qellib_get_procname(void) { return g_ctx.proc_name; }
QEL_API const char* qellib_get_cmd_procname(void) { return g_ctx.cmd_procname; }
QEL_API const char* qellib_get_parent_procname(void) { return g_ctx.parent_procname; }
QEL_API const char* qellib_get_orig_procname(void) { return g_ctx.orig_procname; }
QEL_API void qellib_set_orig_procname(const char* path) { set_text(g_ctx.orig_procname, path); }
QEL_API int qellib_get_saved_pid(void) { return g_ctx.saved_pid; }
QEL_API void qellib_set_call_by_fork(void) { g_ctx.call_by_fork = 1; }
QEL_API unsigned qellib_is_call_by_fork(void) { return g_ctx.call_by_fork; }
QEL_API void qellib_reset_call_by_fork(void) { g_ctx.call_by_fork = 0; }

}  // extern "C"
