// The serverless hook library's constructor: it switches the main library
// into serverless-function mode through the environment, makes children
// preload it, loads it into the running process, and points every loaded
// module's slots of the C-library functions the main library interposes at
// those interposers.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lambdahooks/internal.h"
#include "lambdahooks/lambdahooks.h"
#include "qellib/digest.h"

extern char** environ;

extern "C" {

QEL_API char tavik_lib_path[1024];
QEL_API const char* tavik_lib_funcs[16] = {
    "open",          "openat",        "open64",          "fopen",           "fopen64",
    "fork",          "execve",        "execveat",        "system",          "connect",
    "getaddrinfo",   "gethostbyname", "gethostbyname2",  "gethostbyname_r", "gethostbyname2_r",
    ""};

}  // extern "C"

namespace qel::lambdahooks {
namespace {

constexpr const char* kDefaultLibrary = "/opt/orvane/qellib.so";
constexpr const char* kLogPath = "/tmp/orvane.log";

// Every C-library name the main library interposes, sorted (generated from
// its export list): a module's slot of any of them is redirected.
constexpr const char* kInterposed[] = {
#include "lambdahooks/interposed_names.inc"
};
constexpr size_t kInterposedCount = sizeof kInterposed / sizeof kInterposed[0];

int g_log_fd = -1;
bool g_path_refused;
void* g_qellib;
void* g_targets[kInterposedCount];
bool g_targets_resolved;

// Serialises this library's own changes of the environment.
pthread_mutex_t g_env_lock = PTHREAD_MUTEX_INITIALIZER;

// The value of name in environ (borrowed), or null. Read directly: a
// runtime may define a getenv of its own that does not see environ.
const char* env_text(const char* name) {
  size_t n = strlen(name);
  char** env = __atomic_load_n(&environ, __ATOMIC_ACQUIRE);
  for (; env != nullptr && *env != nullptr; ++env)
    if (strncmp(*env, name, n) == 0 && (*env)[n] == '=') return *env + n + 1;
  return nullptr;
}

// Lines wait here and reach the log in large writes: a pass writes a line
// for every slot, and one write each added a system call per slot.
char g_log_buf[16384];
size_t g_log_used;

void write_log(const char* text, size_t n) {
  while (g_log_fd >= 0 && n > 0) {
    ssize_t w = write(g_log_fd, text, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    text += w;
    n -= static_cast<size_t>(w);
  }
}

void flush_log() {
  write_log(g_log_buf, g_log_used);
  g_log_used = 0;
}

void log_raw(const char* text, size_t n) {
  if (g_log_fd < 0) return;
  if (n > sizeof g_log_buf - g_log_used) flush_log();
  if (n > sizeof g_log_buf) {
    write_log(text, n);
    return;
  }
  memcpy(g_log_buf + g_log_used, text, n);
  g_log_used += n;
}

// A log line's text, cut to the buffer; its length, or -1 when fmt is bad.
using LogBuffer = char[4096];
int format_line(LogBuffer& buf, const char* fmt, va_list ap) {
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  if (n < 0) return -1;
  return static_cast<size_t>(n) < sizeof buf ? n : static_cast<int>(sizeof buf - 1);
}

__attribute__((format(printf, 1, 2))) void log_plain(const char* fmt, ...) {
  if (g_log_fd < 0) return;
  LogBuffer buf;
  va_list ap;
  va_start(ap, fmt);
  int n = format_line(buf, fmt, ap);
  va_end(ap);
  if (n >= 0) log_raw(buf, static_cast<size_t>(n));
}

// The log is ours alone: never a link, never a file of another user, not
// readable by others, not inherited by the runtime's children.
void open_log() {
  int fd = open(kLogPath, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || fchmod(fd, 0600) != 0) {
    close(fd);
    return;
  }
  g_log_fd = fd;
}

void close_log() {
  flush_log();
  if (g_log_fd >= 0) close(g_log_fd);
  g_log_fd = -1;
}

// Index of a slot's name (without any "@version") in kInterposed, or -1.
int interposed_index(const char* name) {
  size_t len = strcspn(name, "@");
  size_t lo = 0, hi = kInterposedCount;
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    int c = strncmp(kInterposed[mid], name, len);
    if (c == 0 && kInterposed[mid][len] != '\0') c = 1;
    if (c == 0) return static_cast<int>(mid);
    if (c < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return -1;
}

// Loads the main library (its constructor runs on the first load) and looks
// up its interposers once; null after logging when it cannot be loaded.
void* load_qellib() {
  void* h = dlopen(tavik_lib_path, RTLD_NOW);
  if (h == nullptr) {
    const char* e = dlerror();
    log_plain("Cant find: %s\n", e != nullptr ? e : tavik_lib_path);
    return nullptr;
  }
  g_qellib = h;
  if (!g_targets_resolved) {
    for (size_t i = 0; i < kInterposedCount; ++i) g_targets[i] = dlsym(h, kInterposed[i]);
    g_targets_resolved = true;
  }
  return h;
}

// Redirects every slot of one opened module; each slot is written at most
// once, and one that already leads to the interposer is left alone.
void patch_slots(void* qellib, plthook_t* h) {
  for (const char* const* f = tavik_lib_funcs; **f != '\0'; ++f)
    if (dlsym(qellib, *f) == nullptr) lambda_hooks_debug("Failed to find symbol %s in taviklib\n", *f);
  unsigned int pos = 0;
  const char* name;
  void** slot;
  int rc;
  while ((rc = plthook_enum(h, &pos, &name, &slot)) == 0) {
    int i = interposed_index(name);
    if (i < 0 || g_targets[i] == nullptr) continue;
    void* target = g_targets[i];
    if (__atomic_load_n(slot, __ATOMIC_RELAXED) == target) continue;
    void* old = nullptr;
    if (write_slot(h, slot, target, &old) != PLTHOOK_SUCCESS)
      lambda_hooks_debug("plthook_replace error: %s\n", plthook_error());
    else
      lambda_hooks_debug("Successfully hooked %s (old addr: %p) with tavik function at %p\n", name, old, target);
  }
  if (rc != -1) lambda_hooks_debug("plthook_enum error: %s\n", plthook_error());
}

// Patches one module, given by its link-map entry or else by its name (null:
// the main program); 0, or 1 when the main library or the module cannot be
// opened.
int patch_one(const struct link_map* lm, const char* module) {
  log_plain("Opening lib at %s\n", tavik_lib_path);
  void* q = load_qellib();
  if (q == nullptr) return 1;
  plthook_t* h = nullptr;
  int rc = lm != nullptr ? open_link_map(&h, lm) : plthook_open(&h, module);
  if (rc != PLTHOOK_SUCCESS) {
    lambda_hooks_debug("plthook_open error: %s\n", plthook_error());
    return 1;
  }
  patch_slots(q, h);
  plthook_close(h);
  return 0;
}

const struct link_map* link_map_of(void* handle) {
  struct link_map* lm = nullptr;
  if (handle == nullptr || dlinfo(handle, RTLD_DI_LINKMAP, &lm) != 0) return nullptr;
  return lm;
}

// The modules whose own calls must reach the C library: this library, the
// main library (its calls would loop back into its interposers) and the
// dynamic linker.
bool skipped_module(const struct link_map* lm) {
  Dl_info info;
  struct link_map* own = nullptr;
  if (dladdr1(reinterpret_cast<void*>(&lambda_hooks_init), &info, reinterpret_cast<void**>(&own),
              RTLD_DL_LINKMAP) != 0 &&
      own == lm)
    return true;
  if (g_qellib != nullptr && link_map_of(g_qellib) == lm) return true;
  uintptr_t interp = getauxval(AT_BASE);
  if (interp != 0 && lm->l_addr == interp) return true;
  const char* slash = strrchr(lm->l_name, '/');
  const char* base = slash != nullptr ? slash + 1 : lm->l_name;
  return strncmp(base, "ld-linux", 8) == 0 || strncmp(base, "ld-musl", 7) == 0;
}

}  // namespace
}  // namespace qel::lambdahooks

using namespace qel::lambdahooks;

extern "C" {

QEL_API void lambda_hooks_debug(const char* fmt, ...) {
  if (g_log_fd < 0 || fmt == nullptr) return;
  LogBuffer buf;
  va_list ap;
  va_start(ap, fmt);
  int n = format_line(buf, fmt, ap);
  va_end(ap);
  if (n >= 0) log_plain("*** %s\n", buf);
}

QEL_API int lambda_hooks_cfileexists(const char* path) {
  if (path == nullptr) return 0;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  close(fd);
  return 1;
}

QEL_API int lambda_hooks_symbol_exists(plthook_t* plthook, const char* name) {
  if (plthook == nullptr || name == nullptr) return 0;
  unsigned int pos = 0;
  const char* slot_name;
  void** slot;
  while (plthook_enum(plthook, &pos, &slot_name, &slot) == 0)
    if (strcmp(slot_name, name) == 0) return 1;
  return 0;
}

QEL_API int lambda_hooks_set_environment(void) {
  const char* dir = env_text("TAVIK_FNWARDEN_DIR");
  int n = dir != nullptr ? snprintf(tavik_lib_path, sizeof tavik_lib_path, "%s/%s", dir, "qellib.so")
                         : snprintf(tavik_lib_path, sizeof tavik_lib_path, "%s", kDefaultLibrary);
  if (n < 0 || static_cast<size_t>(n) >= sizeof tavik_lib_path) {
    // A cut path would name another file: nothing is loaded, and the
    // environment stays as it was.
    tavik_lib_path[0] = '\0';
    g_path_refused = true;
    return 0;
  }
  g_path_refused = false;
  // The entries live on the heap: a runtime may unload this library (a
  // failed add-on load does), and the environment must outlive it.
  char* function_entry = strdup("TAVIK_FUNCTION=1");
  size_t preload_size = strlen("LD_PRELOAD=") + static_cast<size_t>(n) + 1;
  char* preload_entry = static_cast<char*>(malloc(preload_size));
  if (function_entry == nullptr || preload_entry == nullptr) {
    free(function_entry);
    free(preload_entry);
    return 0;
  }
  snprintf(preload_entry, preload_size, "LD_PRELOAD=%s", tavik_lib_path);

  // The runtime's other threads may read the environment meanwhile: the new
  // one is built aside and published in one store. The old array stays
  // allocated, since a reader may still be walking it.
  pthread_mutex_lock(&g_env_lock);
  char** old = __atomic_load_n(&environ, __ATOMIC_ACQUIRE);
  size_t count = 0;
  bool has_preload = false;
  for (char** e = old; e != nullptr && *e != nullptr; ++e, ++count)
    if (strncmp(*e, "LD_PRELOAD=", 11) == 0) has_preload = true;
  char** env = static_cast<char**>(calloc(count + 3, sizeof(char*)));
  if (env != nullptr) {
    size_t w = 0;
    for (size_t i = 0; i < count; ++i)
      if (strncmp(old[i], "TAVIK_FUNCTION=", 15) != 0) env[w++] = old[i];
    env[w++] = function_entry;
    if (!has_preload)
      env[w++] = preload_entry;
    else
      free(preload_entry);
    env[w] = nullptr;
    __atomic_store_n(&environ, env, __ATOMIC_RELEASE);
  } else {
    free(function_entry);
    free(preload_entry);
  }
  pthread_mutex_unlock(&g_env_lock);
  return 0;
}

QEL_API int lambda_hooks_patch_plt_entries(const char* module) { return patch_one(nullptr, module); }

QEL_API void lambda_hooks_patch_module(const char* path) {
  if (path != nullptr) {
    (void)lambda_hooks_patch_plt_entries(path);
    return;
  }
  void* self = dlopen(nullptr, RTLD_NOW);
  const struct link_map* main_map = link_map_of(self);
  if (main_map == nullptr) {
    const char* e = dlerror();
    fprintf(stderr, "RTLD_DI_LINKMAP failed: %s\n", e != nullptr ? e : "");
    return;
  }
  lambda_hooks_debug("\nPatching GOT table of the main program...\n");
  hold_mappings();
  if (lambda_hooks_patch_plt_entries(nullptr) != 0 && g_qellib == nullptr) {
    release_mappings();
    return;
  }
  for (const struct link_map* l = main_map->l_next; l != nullptr; l = l->l_next) {
    if (l->l_name == nullptr || l->l_name[0] == '\0' || skipped_module(l)) continue;
    if (!lambda_hooks_cfileexists(l->l_name)) continue;
    lambda_hooks_debug("\nPatching GOT table of: %s...\n", l->l_name);
    (void)patch_one(l, nullptr);
  }
  release_mappings();
}

QEL_API void* lambda_hooks_patch_hooks(void) {
  open_log();
  log_plain("Tavik Security version %s\n", TavikVersion());
  if (g_path_refused) {
    log_plain("Library path does not fit %zu bytes; nothing is loaded\n", sizeof tavik_lib_path);
    close_log();
    return nullptr;
  }
  log_plain("Using library %s\n", tavik_lib_path);
  lambda_hooks_patch_module(nullptr);
  close_log();
  return nullptr;
}

QEL_API __attribute__((constructor)) void lambda_hooks_init(void) {
  int saved = errno;
  (void)lambda_hooks_set_environment();
  (void)lambda_hooks_patch_hooks();
  errno = saved;
}

}  // extern "C"
