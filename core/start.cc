// The library's constructor and destructor, the start-up sequence, the mode
// detection and the library paths.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include "core/dl_doors.h"
#include "core/env_access.h"
#include "core/identity.h"
#include "core/internal.h"
#include "core/locks.h"
#include "core/runtime_dir.h"
#include "core/startup.h"
#include "qellib/digest.h"

extern char** environ;

namespace qel {

// The kernel's name of the executable as the process name was found from,
// kept for the start-up judgement (which would read it again) and freed after.
static char* g_start_exe;

namespace {

bool path_exists(const char* path) {
  struct stat st;
  return qellib_internal_stat(path, &st) == 0;
}

// File name of the object that holds this code, borrowed; or null. Taken
// from the loader's record of the object, found without a search; dladdr,
// which searches every object's symbols, only when that has no name (asked
// once either way).
const char* own_object_name() {
  static const char* name;
  static bool asked;
  if (__atomic_load_n(&asked, __ATOMIC_ACQUIRE)) return __atomic_load_n(&name, __ATOMIC_RELAXED);
  const char* found = own_object_file();
  Dl_info info;
  if ((found == nullptr || *found == '\0') && dladdr(reinterpret_cast<void*>(&qellib_init), &info) != 0)
    found = info.dli_fname;
  __atomic_store_n(&name, found, __ATOMIC_RELAXED);
  __atomic_store_n(&asked, true, __ATOMIC_RELEASE);
  return found;
}

// True when path names the very file this process executes (device and
// inode of /proc/self/exe), by raw system calls.
bool names_own_executable(const char* path) {
  struct stat own, named;
  if (path == nullptr || path[0] == '\0') return false;
  if (syscall(SYS_newfstatat, AT_FDCWD, "/proc/self/exe", &own, 0) != 0) return false;
  if (syscall(SYS_newfstatat, AT_FDCWD, path, &named, 0) != 0) return false;
  return own.st_dev == named.st_dev && own.st_ino == named.st_ino;
}

}  // namespace

void log_startup_facts() {
  // Every line is a log line: with the log off, not even their arguments
  // (two of them system calls) are worked out.
  if (qellib_dbg() == 0) return;
  const Context& c = g_ctx;
  auto s = [](const char* t) { return t != nullptr ? t : ""; };
#define QEL_LOG_IDENTITY(member, Key, key, getter, label, ...) qellib_debug("%s: %s", label, s(c.member));
  qellib_debug("use qellib-ld    : %d", c.qellib_ld);
  qellib_debug("pid              : %d", c.saved_pid);
  qellib_debug("process          : %s", s(c.proc_name));
  qellib_debug("cmd process      : %s", s(c.cmd_procname));
  qellib_debug("orig process     : %s", s(c.orig_procname));
  qellib_debug("parent process   : %s", s(c.parent_procname));
  QEL_IDENTITY_BEFORE_ENCRYPTION(QEL_LOG_IDENTITY)
  qellib_debug("container enc    : %s", s(c.cont_level_encrypt));
  QEL_IDENTITY_BEFORE_LIBRARY(QEL_LOG_IDENTITY)
  qellib_debug("libpath          : %s", s(c.lib_path));
  qellib_debug("full libpath     : %s", s(c.full_lib_path));
  QEL_IDENTITY_BEFORE_FUNCTION_DIR(QEL_LOG_IDENTITY)
  qellib_debug("fnwarden_dir : %s", s(c.fnwarden_dir));
  qellib_debug("container uid    : %d", static_cast<int>(_C_getuid != nullptr ? _C_getuid() : getuid()));
  qellib_debug("container euid   : %d", static_cast<int>(_C_geteuid != nullptr ? _C_geteuid() : geteuid()));
  QEL_IDENTITY_BEFORE_SAME_NS(QEL_LOG_IDENTITY)
  qellib_debug("same-ns-agent:   : %d", c.same_ns_agent);
  QEL_IDENTITY_LAST(QEL_LOG_IDENTITY)
#undef QEL_LOG_IDENTITY
}

void free_identity_texts() {
  Context& c = g_ctx;
  for (const IdentityFieldInfo& f : kIdentityFields) free_text(c.*f.member);
  char** texts[] = {&c.proc_name,    &c.cmd_procname,  &c.orig_procname, &c.parent_procname,
                    &c.lib_path,     &c.full_lib_path, &c.fnwarden_dir,  &c.cont_level_encrypt};
  for (char** t : texts) free_text(*t);
}

StartupPaths resolve_startup_paths() {
  StartupPaths p{};
  const char* proc = g_ctx.proc_name != nullptr ? g_ctx.proc_name : "";
  char resolved[kPathBuf];
  const char* exe = proc;
  // The kernel's own name of the executable is already resolved: it names
  // the file that runs, with no link on the way.
  bool from_kernel = proc[0] == '/' && g_start_exe != nullptr && strcmp(proc, g_start_exe) == 0;
  if (*proc != '\0' && !from_kernel && _C_realpath != nullptr && _C_realpath(proc, resolved) != nullptr)
    exe = resolved;
  p.ld_program = qellib_ld_path(exe);
  if (p.ld_program != nullptr) {
    char prog[kPathBuf];
    if (_C_realpath != nullptr && _C_realpath(p.ld_program, prog) != nullptr)
      p.exe_path = dup_text(prog);
    else
      p.exe_path = dup_text(p.ld_program);
  } else {
    p.exe_path = dup_text(exe);
  }
  return p;
}

void free_startup_paths(StartupPaths& p) {
  free_text(p.exe_path);
  free_text(p.ld_program);
}

}  // namespace qel

using namespace qel;

extern "C" {

QEL_API void qellib_context_reset(void) {
  memset(&g_ctx, 0, sizeof g_ctx);
  gate_assign(kGateClosed | kGateLog | kGateFnwarden | kGateBoxwarden, kGateClosed);
  g_ctx.libc_handle = nullptr;
  g_ctx.agent_fd = -1;
}

QEL_API int qellib_initialized(void) { return marker_is_set() ? 1 : 0; }
QEL_API unsigned qellib_is_boxwarden(void) { return g_ctx.boxwarden; }
QEL_API unsigned qellib_is_fnwarden(void) { return g_ctx.fnwarden; }
QEL_API unsigned qellib_is_interceptor(void) { return g_ctx.interceptor; }
QEL_API const char* qellib_get_fnwarden_dirpath(void) { return g_ctx.fnwarden_dir; }

QEL_API void qellib_fnwarden_init(void) {
  const char* v = env_value("TAVIK_FUNCTION");
  if (v != nullptr && v[0] != '0') {
    g_ctx.fnwarden = 1;
    gate_set(kGateFnwarden, true);
    qellib_debug("running under fnwarden");
  }
}

QEL_API void qellib_boxwarden_init(void) {
  const char* v = env_value("TAVIK_BOXWARDEN");
  if ((v != nullptr && v[0] == '1') || path_exists(kBoxwardenMarker)) {
    g_ctx.boxwarden = 1;
    gate_set(kGateBoxwarden, true);
    qellib_debug("running under boxwarden");
  }
}

QEL_API void qellib_interceptor_init(void) {
  if (path_exists(kInterceptorMarker)) {
    g_ctx.interceptor = 1;
    qellib_debug("running under interceptor");
  }
}

QEL_API char* qellib_find_libpath(void) {
  const char* literal;
  if (!g_ctx.boxwarden && g_ctx.qellib_ld)
    literal = kPlatformLibLd;
  else
    literal = kPlatformLib;
  if (access(literal, F_OK) == 0) return dup_text(literal);
  const char* own = own_object_name();
  if (own != nullptr && *own != '\0') return dup_text(own);
  if (!g_ctx.boxwarden && g_ctx.qellib_ld) return dup_text(kFallbackLibLd);
  return dup_text(kFallbackLib);
}

QEL_API char* qellib_find_full_libpath(void) {
  const char* own = own_object_name();
  return own != nullptr && *own != '\0' ? dup_text(own) : nullptr;
}

QEL_API char* qellib_find_fnwarden_dirpath(void) {
  if (g_ctx.lib_path == nullptr) return nullptr;
  const char* slash = strrchr(g_ctx.lib_path, '/');
  if (slash == nullptr) return nullptr;
  return strndup(g_ctx.lib_path, static_cast<size_t>(slash - g_ctx.lib_path));
}

QEL_API void qellib_clear_bin_env(void) {
  if (environ == nullptr) return;
  bool has_preload = false;
  char* bin = nullptr;
  for (char** e = environ; *e != nullptr; ++e) {
    if (strncmp(*e, "LD_PRELOAD=", 11) == 0) has_preload = true;
    if (bin == nullptr && strncmp(*e, "TAVIK_BIN=", 10) == 0) bin = *e;
  }
  if (has_preload && bin != nullptr) bin[10] = '\0';
}

// Sets the qellib-ld flag of the context from TAVIK_PRLD_LD or the marker
// file. Part of start-up, not of the exported API.
static void ld_init(void) {
  const char* v = env_value("TAVIK_PRLD_LD");
  if (v != nullptr && *v != '\0') {
    g_ctx.qellib_ld = 1;
    qellib_debug3("ld_init: environment variable TAVIK_PRLD_LD is found");
  } else if (path_exists(kQellibLdMarker)) {
    g_ctx.qellib_ld = 1;
    qellib_debug3("ld_init: mark file is found %s", kQellibLdMarker);
  } else {
    g_ctx.qellib_ld = 0;
  }
}

}  // extern "C"

namespace qel {

void announce_start() {
  qellib_dbg_init();
  qellib_debug("Tavik Security version %s\n", TavikVersion());
  if (qellib_dbg() != 0) qellib_debug("process pid %d start", current_pid());
}

void detect_modes() {
  qellib_fnwarden_init();
  qellib_boxwarden_init();
  qellib_interceptor_init();
  ld_init();
}

void learn_process() {
  char exe[kPathBuf];
  g_ctx.saved_pid = current_pid();
  g_ctx.proc_name = find_procname_with_exe(exe, g_ctx.saved_pid);
  free(g_start_exe);
  g_start_exe = dup_text(exe);
  g_ctx.cmd_procname = qellib_read_cmd_procname();
  g_ctx.parent_procname = qellib_find_parent_procname();
}

void find_library_paths() {
  g_ctx.lib_path = qellib_find_libpath();
  g_ctx.full_lib_path = qellib_find_full_libpath();
}

void find_function_dir() {
  if (g_ctx.fnwarden) g_ctx.fnwarden_dir = qellib_find_fnwarden_dirpath();
}

void mark_initialised() { marker_store(kInitialisedMarker); }

}  // namespace qel

extern "C" {

QEL_API void qellib_start(void) {
  for (const StartupStep& step : startup_steps()) {
    qellib_debug3("start-up: %s", step.name);
    step.run();
  }
}

QEL_API void qellib_cleanup(void) {
  // Threads already inside a decision read this state under the policy
  // lock: it is freed once they are out, and later ones find it empty.
  PolicyLockUnlessHeld lock;
  for (const StartupStep& step : release_steps()) step.run();
}

}  // extern "C"

namespace qel {
namespace {

void stop_process() {
  static const char kMsg[] = "Permission denied\n";
  write_all(STDERR_FILENO, kMsg, sizeof kMsg - 1);
  errno = EPERM;
  exit(1);
}

}  // namespace
}  // namespace qel

extern "C" {

// The constructor: runs before the program's main (or when the serverless
// hook library loads us) and, once initialised, judges the process itself.
QEL_API __attribute__((constructor)) void qellib_init(void) {
  ErrnoSaver keep;
  qellib_context_reset();
  qellib_dbg_init();
  qellib_loadfuncs();
  install_fork_handlers();

  // The program path a parent announces counts only when it names the file
  // that runs: a parent outside our exec hooks could otherwise lend this
  // program another program's exceptions.
  char* bin = dup_text(env_value("TAVIK_BIN"));
  if (bin != nullptr && names_own_executable(bin)) qellib_set_orig_procname(bin);

  qellib_start();

  StartupPaths paths = resolve_startup_paths();
  qellib_debug2("executable='%s' loader program='%s'", paths.exe_path != nullptr ? paths.exe_path : "",
                paths.ld_program != nullptr ? paths.ld_program : "");
  // The digest a parent announces cannot be trusted (a parent outside our
  // exec hooks can forge it): the slot starts empty and is filled from the
  // file when a check needs it. The variable never reaches the program.
  char* digest = nullptr;
  (void)env_replace("TAVIK_DIGEST", nullptr, 0);

  if (startup_protection_on()) {
    char* cmd = startup_command_text();
    qellib_debug("%s", "");
    if (qellib_dbg() != 0) qellib_debug("%d <<< %s >>>", current_pid(), "qellib_init");
    qellib_debug("command='%s'", cmd != nullptr ? cmd : "");
    StartupFacts facts{paths.exe_path, g_ctx.proc_name, g_ctx.cmd_procname, cmd,
                       paths.ld_program, &digest, g_start_exe};
    if (startup_judge_process(facts) == kVerdictDeny) stop_process();
    startup_after_checks(facts);
    free(cmd);
  }
  free(digest);
  free(g_start_exe);
  g_start_exe = nullptr;
  free_startup_paths(paths);
  free(bin);
}

// The destructor: the marker is cleared first, so that calls from other
// threads or later exit handlers pass through instead of touching what is
// freed below.
QEL_API __attribute__((destructor)) void qellib_term(void) {
  if (!marker_is_set()) return;
  marker_store(0);
  if (qellib_dbg() != 0) qellib_debug("\tEnd process pid=%d", current_pid());
  qellib_cleanup();
}

}  // extern "C"
