// The reload test the interposers ask before their checks: has a file the
// policies come from changed since the last load pass?
#include <pthread.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>

#include "core/env_access.h"
#include "core/internal.h"
#include "core/locks.h"
#include "policy/internal.h"
#include "qellib/context.h"

namespace qel {
namespace {

// Least number of seconds between two container-mode checks.
constexpr int64_t kCheckInterval = 10;

FileSignature signature_of(const char* path) {
  FileSignature s{};
  struct stat st;
  memset(&st, 0, sizeof st);
  // The raw system call: the library's own stat interposers stay out.
  if (syscall(SYS_stat, path, &st) != 0) return s;
  s.exists = 1;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = static_cast<int64_t>(st.st_size);
  s.mtime_sec = static_cast<int64_t>(st.st_mtim.tv_sec);
  s.mtime_nsec = static_cast<int64_t>(st.st_mtim.tv_nsec);
  s.ctime_sec = static_cast<int64_t>(st.st_ctim.tv_sec);
  s.ctime_nsec = static_cast<int64_t>(st.st_ctim.tv_nsec);
  return s;
}

bool same(const FileSignature& a, const FileSignature& b) {
  return a.exists == b.exists && a.dev == b.dev && a.ino == b.ino && a.size == b.size &&
         a.mtime_sec == b.mtime_sec && a.mtime_nsec == b.mtime_nsec && a.ctime_sec == b.ctime_sec &&
         a.ctime_nsec == b.ctime_nsec;
}

// Paths of the watched files, in the order of PolicyState::watched; false
// when one does not fit (then nothing is watched under this root).
bool watched_paths(const char* root, char (*paths)[kPathBuf]) {
  static constexpr const char* kNames[kWatchedFiles] = {kContInfoName, kContImageProfileName,
                                                        kPolicyImageProfileName,
                                                        kContImageDirProfileName, kModeRecordName};
  for (int i = 0; i < kWatchedFiles; ++i)
    if (!format_bounded(paths[i], kPathBuf, "%s/%s", root, kNames[i])) return false;
  return true;
}

// The bookkeeping is changed by one thread at a time; a test that finds it
// taken answers "no pass due" (the other thread decides).
bool try_take() {
  uint32_t expected = 0;
  return __atomic_compare_exchange_n(&pstate().reload_busy, &expected, 1, false, __ATOMIC_ACQUIRE,
                                     __ATOMIC_RELAXED);
}
void take() {
  while (!try_take()) __builtin_ia32_pause();
}
void give() { __atomic_store_n(&pstate().reload_busy, 0, __ATOMIC_RELEASE); }

// The bookkeeping flag is a lock too: a thread of the parent that was in the
// reload test when the fork came does not exist in the child. The child
// looks at the marker on its first call. Async-signal-safe.
void reset_busy_in_child() {
  __atomic_store_n(&pstate().boxwarden_check_tick, int64_t{0}, __ATOMIC_RELAXED);
  give();
}

bool test_mode() {
  const char* env = env_value("TAVIK_ENV");
  return env != nullptr && strcmp(env, "test") == 0;
}

pthread_once_t g_fork_once = PTHREAD_ONCE_INIT;
void join_fork_handlers() { register_fork_handlers({nullptr, nullptr, reset_busy_in_child}); }

// Compares every watched file with what was remembered and remembers the
// new state; the first changed path goes to *changed. True when one changed.
bool refresh_watched(const char* root, const char** changed, char (*paths)[kPathBuf]) {
  if (!watched_paths(root, paths)) return false;
  bool any = false;
  for (int i = 0; i < kWatchedFiles; ++i) {
    FileSignature now = signature_of(paths[i]);
    if (!same(now, pstate().watched[i])) {
      if (!any) *changed = paths[i];
      any = true;
    }
    pstate().watched[i] = now;
  }
  return any;
}

// What the last load pass read, each file with its state just before the
// read; changed under the policy lock only.
constexpr int kPassInputs = 24;
// A file changed less than this many seconds before its state was taken may
// change again with the same times (file systems keep coarse clocks).
constexpr int64_t kTimeResolution = 2;
struct PassInputs {
  bool valid;      // container mode, and every input fitted
  bool recent;     // an input had changed too recently to prove anything
  int64_t taken_at;  // seconds, start of the pass
  int count;
  char* paths[kPassInputs];
  FileSignature sigs[kPassInputs];
};
constinit PassInputs g_inputs{};

void forget_inputs() {
  for (int i = 0; i < g_inputs.count; ++i) free(g_inputs.paths[i]);
  g_inputs.count = 0;
  g_inputs.valid = false;
  g_inputs.recent = false;
}

bool too_recent(const FileSignature& s, int64_t now) {
  return s.exists && (s.ctime_sec + kTimeResolution > now || s.mtime_sec + kTimeResolution > now);
}

// Adds path with its state sig to the pass's inputs; a path that cannot be
// kept makes the whole pass unprovable.
void note_input(const char* path, const FileSignature& sig) {
  char* copy = g_inputs.count < kPassInputs ? dup_text(path) : nullptr;
  if (copy == nullptr) {
    forget_inputs();  // cannot be proven later: every exec runs the pass
    return;
  }
  if (too_recent(sig, static_cast<int64_t>(time(nullptr)))) g_inputs.recent = true;
  g_inputs.paths[g_inputs.count] = copy;
  g_inputs.sigs[g_inputs.count] = sig;
  ++g_inputs.count;
}

}  // namespace

int64_t coarse_tick() {
  struct timespec ts;
  // Read through the vDSO: a few nanoseconds, no system call.
  if (clock_gettime(CLOCK_MONOTONIC_COARSE, &ts) != 0) return 0;
  int64_t t = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  return t != 0 ? t : 1;
}

void pass_inputs_begin(const char* root, const FileSignature* taken) {
  forget_inputs();
  if (g_ctx.boxwarden || g_ctx.fnwarden) return;
  char paths[kWatchedFiles][kPathBuf];
  if (!watched_paths(root, paths)) return;
  g_inputs.valid = true;
  g_inputs.taken_at = static_cast<int64_t>(time(nullptr));
  for (int i = 0; i < kWatchedFiles; ++i) {
    if (taken != nullptr)
      note_input(paths[i], taken[i]);
    else
      pass_input_note(paths[i]);
  }
}

void pass_input_note(const char* path) {
  if (!g_inputs.valid || path == nullptr) return;
  for (int i = 0; i < g_inputs.count; ++i)
    if (strcmp(g_inputs.paths[i], path) == 0) return;
  note_input(path, signature_of(path));
}

bool pass_inputs_unchanged() {
  // The first input is the container information: without it a pass takes
  // the identity from the environment, which may have changed.
  if (!g_inputs.valid || g_inputs.recent || g_inputs.count == 0 || !g_inputs.sigs[0].exists) return false;
  for (int i = 0; i < g_inputs.count; ++i)
    if (!same(signature_of(g_inputs.paths[i]), g_inputs.sigs[i])) return false;
  return true;
}

bool pass_inputs_retake_due() {
  return g_inputs.valid && g_inputs.recent &&
         static_cast<int64_t>(time(nullptr)) > g_inputs.taken_at + kTimeResolution;
}

void pass_inputs_release() { forget_inputs(); }

bool record_watched_files(const char* root, FileSignature* taken) {
  // Every load pass starts here, the first one at start-up, before any fork.
  pthread_once(&g_fork_once, join_fork_handlers);
  char paths[kWatchedFiles][kPathBuf];
  const char* changed = nullptr;
  take();
  bool fitted = watched_paths(root, paths);
  refresh_watched(root, &changed, paths);
  if (fitted) memcpy(taken, pstate().watched, sizeof pstate().watched);
  char marker[kPathBuf];
  if (g_ctx.boxwarden && format_bounded(marker, sizeof marker, "%s/%s", root, kBoxwardenReloadName))
    pstate().boxwarden_marker = signature_of(marker);
  give();
  return fitted;
}

int policies_reload_needed_at(const char* root, int64_t now, int64_t tick) {
  if (g_ctx.fnwarden) return 0;
  PolicyState& st = pstate();
  // Most calls come between two container-mode checks: answer them without
  // touching the shared flag.
  if (!g_ctx.boxwarden && now - kCheckInterval <= __atomic_load_n(&g_gate.reload_check_time, __ATOMIC_RELAXED))
    return 0;
  // The marker's stat costs more than many a judged call: it is looked at
  // once per tick of the coarse clock, which keeps a touch seen within
  // milliseconds. Test mode asks for a pass on every call, so it stats on
  // every call too.
  if (g_ctx.boxwarden && tick != 0 && tick == __atomic_load_n(&st.boxwarden_check_tick, __ATOMIC_RELAXED) &&
      !test_mode())
    return 0;
  if (!try_take()) return 0;
  int result = 0;
  if (g_ctx.boxwarden) {
    __atomic_store_n(&st.boxwarden_check_tick, tick, __ATOMIC_RELAXED);
    char path[kPathBuf];
    // Asked on every judged call: joined without a formatting call.
    if (BoundedText(path, sizeof path).add(root).add('/').add(kBoxwardenReloadName).ok()) {
      FileSignature sig = signature_of(path);
      if (sig.exists && !same(sig, st.boxwarden_marker)) {
        qellib_debug("File %s is modified, reload all policies", path);
        st.boxwarden_reload_time = now;
        result = 1;
      } else if (sig.exists && test_mode()) {
        qellib_debug("Test mode, reload all policies");
        result = 1;
      }
      st.boxwarden_marker = sig;
    }
  } else if (now - kCheckInterval > g_gate.reload_check_time) {
    __atomic_store_n(&g_gate.reload_check_time, now, __ATOMIC_RELAXED);
    char paths[kWatchedFiles][kPathBuf];
    const char* changed = nullptr;
    if (refresh_watched(root, &changed, paths)) {
      qellib_debug("File %s is modified, reload all policies", changed);
      __atomic_store_n(&st.policies_load_time, now, __ATOMIC_RELAXED);
      result = 1;
    }
  }
  give();
  return result;
}

}  // namespace qel

using namespace qel;

extern "C" {

QEL_API int qellib_policies_reload_needed(void) {
  ErrnoSaver keep;
  return policies_reload_needed_at(kRuntimeRoot, static_cast<int64_t>(time(nullptr)), coarse_tick());
}

QEL_API int qellib_reload_policies_if_needed(void) {
  ErrnoSaver keep;
  if (qellib_policies_reload_needed() == 0) return 0;
  PolicyRebuildGuard lock;
  qellib_read_cont_info_file();
  qellib_load_policies();
  return 1;
}

}  // extern "C"
