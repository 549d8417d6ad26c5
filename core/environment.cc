// Environment propagation: the environment of every program this process
// execs names the library in LD_PRELOAD, carries the library's switches and
// this process's mode, announces the program path and its digest, and gets
// back the start-up form of entries that secret substitution or decoding
// rewrote here.
#include "core/environment.h"

#include <stdint.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/internal.h"
#include "core/locks.h"
#include "core/runtime_dir.h"
#include "qellib/context.h"

extern char** environ;

namespace qel {
namespace {

constexpr std::string_view kPreload = "LD_PRELOAD=";
constexpr std::string_view kBin = "TAVIK_BIN=";
constexpr std::string_view kDigest = "TAVIK_DIGEST=";
constexpr std::string_view kFunction = "TAVIK_FUNCTION=";
constexpr std::string_view kBoxwarden = "TAVIK_BOXWARDEN=";
constexpr std::string_view kSecrets = "TAVIK_SECRETS=";
constexpr std::string_view kPrldLd = "TAVIK_PRLD_LD=";
constexpr std::string_view kContEnc = "TAVIK_CONT_LVL_ENCRYPT=";
constexpr size_t kDigestChars = 64;

// The library path with a doubled dollar sign (kDoubledDollarLib*): the
// loader cannot expand it, so it is dropped.
constexpr const char* kDoubledDollarLd = kDoubledDollarLibLd;
constexpr const char* kDoubledDollar = kDoubledDollarLib;

// Variables of the child that always come from this process, never from the
// caller's array: the program path and digest are ours or absent, and the
// mode is the one start-up decided here.
constexpr std::string_view kAlwaysOurs[] = {kBin, kDigest, kFunction, kBoxwarden};

// What start-up saw besides the placeholder entries (which live in the
// context record): the switches before start-up removed them, and the names
// of entries whose values it was to decode.
struct StartupEnvState {
  bool had_secrets;
  bool had_cont_enc;
  char** decoded_names;
};
constinit StartupEnvState g_startup{};

constexpr std::string_view kCredentialWords[] = {"SECRET", "TOKEN",      "PASSWORD",
                                                 "PASSWD", "CREDENTIAL", "KEY"};

bool starts_with(const char* text, std::string_view prefix) {
  return strncmp(text, prefix.data(), prefix.size()) == 0;
}

// Name of an entry: the text before its first '=' (the whole text without one).
std::string_view name_of(std::string_view entry) { return entry.substr(0, entry.find('=')); }

bool contains_icase(std::string_view hay, std::string_view upper_needle) {
  if (upper_needle.size() > hay.size()) return false;
  for (size_t i = 0; i + upper_needle.size() <= hay.size(); ++i) {
    size_t k = 0;
    while (k < upper_needle.size()) {
      char c = hay[i + k];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (c != upper_needle[k]) break;
      ++k;
    }
    if (k == upper_needle.size()) return true;
  }
  return false;
}

size_t count_of(char* const* env) {
  size_t n = 0;
  if (env != nullptr)
    while (env[n] != nullptr) ++n;
  return n;
}

const char* find_prefix(char* const* env, std::string_view prefix) {
  if (env == nullptr) return nullptr;
  for (; *env != nullptr; ++env)
    if (starts_with(*env, prefix)) return *env;
  return nullptr;
}

// True when env holds prefix (NAME=) with a non-empty value.
bool has_nonempty(char* const* env, std::string_view prefix) {
  const char* e = find_prefix(env, prefix);
  return e != nullptr && e[prefix.size()] != '\0';
}

bool is_item_separator(char c) { return c == ':' || c == ' '; }

// First occurrence of path in value that is a whole list item (bounded by the
// start, ':' or a blank on both sides), or null. A mere substring such as
// "/x/lib.so" for "/lib.so" is not the same library.
const char* find_item(const char* value, const char* path) {
  size_t n = strlen(path);
  if (n == 0) return nullptr;
  for (const char* p = strstr(value, path); p != nullptr; p = strstr(p + 1, path)) {
    bool starts = p == value || is_item_separator(p[-1]);
    bool ends = p[n] == '\0' || is_item_separator(p[n]);
    if (starts && ends) return p;
  }
  return nullptr;
}

const char* value_of(const char* entry) {
  const char* eq = strchr(entry, '=');
  return eq != nullptr ? eq + 1 : entry;
}

bool entry_has_item(const char* entry, const char* path) {
  return find_item(value_of(entry), path) != nullptr;
}

void stderr_line(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void stderr_line(const char* fmt, ...) {
  char line[256];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  if (n <= 0) return;
  write_all(STDERR_FILENO, line, static_cast<size_t>(n) < sizeof line ? n : sizeof line - 1);
}

// Writes entry without the list item path (and the separators that went
// with it) into out, which holds at least strlen(entry) + 1 bytes; false
// when path is not an item of the entry's value. Allocation-free.
bool remove_item_into(const char* entry, const char* path, char* out) {
  const char* at = find_item(value_of(entry), path);
  if (at == nullptr) return false;
  const char* rest = at + strlen(path);
  if (*rest == ':') {
    ++rest;
    if (*rest == ' ') ++rest;
  } else if (*rest == ' ') {
    ++rest;
  }
  size_t head = static_cast<size_t>(at - entry);
  size_t tail = strlen(rest);
  memcpy(out, entry, head);
  memcpy(out + head, rest, tail + 1);
  size_t len = head + tail;
  if (len > 0 && is_item_separator(out[len - 1])) out[len - 1] = '\0';
  return true;
}

// Bytes prepend_into writes for entry (NAME=value) and path, terminator
// included; 0 when the entry has no '='.
size_t prepend_size(const char* entry, const char* path) {
  const char* eq = strchr(entry, '=');
  if (eq == nullptr) return 0;
  size_t old = strlen(eq + 1);
  return static_cast<size_t>(eq - entry) + 1 + strlen(path) + (old > 0 ? 1 + old : 0) + 1;
}

// Writes NAME=path, followed by a blank and the old value when there is
// one, into out (prepend_size bytes). Allocation-free.
void prepend_into(const char* entry, const char* path, char* out) {
  const char* eq = strchr(entry, '=');
  size_t name = static_cast<size_t>(eq - entry) + 1;
  size_t plen = strlen(path);
  size_t old = strlen(eq + 1);
  memcpy(out, entry, name);
  memcpy(out + name, path, plen);
  size_t end = name + plen;
  if (old > 0) {
    out[end++] = ' ';
    memcpy(out + end, eq + 1, old);
    end += old;
  }
  out[end] = '\0';
}

// Writes the texts a and b, joined, into a new text of sink; false when the
// sink has no room.
template <typename Sink>
char* joined(Sink& b, std::string_view a, const char* text, size_t max_len) {
  size_t tl = strnlen(text, max_len);
  char* out = b.text(a.size() + tl + 1);
  if (out == nullptr) return nullptr;
  memcpy(out, a.data(), a.size());
  memcpy(out + a.size(), text, tl);
  out[a.size() + tl] = '\0';
  return out;
}

// The array under construction on the heap: up to cap entries, each a new
// text, with the diagnostic lines of the ordinary exec road.
struct HeapSink {
  static constexpr bool kLogs = true;
  char** out = nullptr;
  size_t cap = 0;
  size_t n = 0;
  bool failed = false;

  // A new text of size bytes, owned by the caller until add() or discard().
  char* text(size_t size) {
    if (failed) return nullptr;
    char* t = static_cast<char*>(malloc(size));
    if (t == nullptr) failed = true;
    return t;
  }
  void discard(char* t) { free(t); }
  // Takes ownership of t (null means making it failed).
  void add(char* t) {
    if (failed) {
      free(t);
      return;
    }
    if (t == nullptr || n + 1 >= cap) {
      if (t != nullptr)
        stderr_line("ERROR: PID=%d, %s, offset=%zu new_n=%zu\n", current_pid(),
                    "qellib_set_environment", n, cap);
      free(t);
      failed = true;
      return;
    }
    out[n++] = t;
  }
  // An entry of the caller's array, copied.
  void add_entry(const char* e) { add(dup_text(e)); }
  const char* at(size_t i) const { return out[i]; }
  const char* last() const { return n > 0 ? out[n - 1] : ""; }
  // The finished array, or null (and everything released) after a failure.
  char** finish() {
    if (failed) {
      for (size_t i = 0; i < n; ++i) free(out[i]);
      free(out);
      return nullptr;
    }
    out[n] = nullptr;
    return out;
  }
};

// The array under construction in a caller's StackEnv: entries of the
// caller's array are referred to, new texts written into the room's text
// area. Nothing is allocated, no lock taken and nothing logged: it serves a
// child that shares its parent's memory.
struct StackSink {
  static constexpr bool kLogs = false;
  StackEnv& room;
  size_t used = 0;
  size_t n = 0;
  bool failed = false;

  char* text(size_t size) {
    if (failed || size > sizeof room.text - used) {
      failed = true;
      return nullptr;
    }
    char* t = room.text + used;
    used += size;
    return t;
  }
  void discard(char*) {}
  void add(char* t) {
    if (failed || t == nullptr || n + 1 >= StackEnv::kSlots) {
      failed = true;
      return;
    }
    room.slots[n++] = t;
  }
  void add_entry(const char* e) { add(const_cast<char*>(e)); }
  const char* at(size_t i) const { return room.slots[i]; }
  const char* last() const { return n > 0 ? room.slots[n - 1] : ""; }
  char** finish() {
    if (failed) return nullptr;
    room.slots[n] = nullptr;
    return room.slots;
  }
};

template <typename Sink>
bool has_addition(const Sink& b, std::string_view name_eq, size_t additions) {
  for (size_t i = 0; i < additions; ++i)
    if (starts_with(b.at(i), name_eq)) return true;
  return false;
}

// The LD_PRELOAD additions (at most one): the caller's entry P with the
// library path L first, without L when L is gone, or a new entry.
template <typename Sink>
void add_preload(Sink& b, char* const* env, const char* program, const ChildEnvSettings& s) {
  const char* p = find_prefix(env, kPreload);
  const char* path = program != nullptr ? program : "";
  char* cleaned = nullptr;
  const char* doubled = s.qellib_ld ? kDoubledDollarLd : kDoubledDollar;
  if (p != nullptr && entry_has_item(p, doubled)) {
    cleaned = b.text(strlen(p) + 1);
    if (cleaned == nullptr) return;
    remove_item_into(p, doubled, cleaned);
    p = cleaned;
    if constexpr (Sink::kLogs)
      qellib_debug3("PID=%d, %s, path=%s envp=%p orgvar=%s modified\n", current_pid(),
                    "qellib_set_environment", path, static_cast<const void*>(env), p);
  }
  const char* lib = s.lib_path != nullptr && *s.lib_path != '\0' ? s.lib_path : nullptr;
  const char* what = nullptr;
  if (lib != nullptr) {
    if (p != nullptr && s.lib_accessible && !entry_has_item(p, lib)) {
      char* t = b.text(prepend_size(p, lib));
      if (t != nullptr) prepend_into(p, lib, t);
      b.add(t);
      what = "restored";
    } else if (p != nullptr && !s.lib_accessible && entry_has_item(p, lib)) {
      char* t = b.text(strlen(p) + 1);
      if (t != nullptr) remove_item_into(p, lib, t);
      b.add(t);
      what = "removed";
    } else if (p == nullptr && s.lib_accessible) {
      b.add(joined(b, kPreload, lib, SIZE_MAX));
      what = "added new";
    }
  }
  if constexpr (Sink::kLogs) {
    if (what != nullptr)
      qellib_debug3("PID=%d, %s, path=%s env=%s %s\n", current_pid(), "qellib_set_environment", path,
                    b.failed ? "" : b.last(), what);
  }
  if (cleaned != nullptr && what == nullptr) {
    b.add(cleaned);
    return;
  }
  if (cleaned != nullptr) b.discard(cleaned);
}

// True when the caller's entry named name_eq (NAME=) never reaches the child.
template <typename Sink>
bool overridden(const Sink& b, size_t additions, std::string_view name_eq) {
  for (std::string_view ours : kAlwaysOurs)
    if (name_eq == ours) return true;
  return has_addition(b, name_eq, additions);
}

// True when an entry before env[i] has the same NAME= as env[i].
bool seen_before(char* const* env, size_t i, std::string_view name_eq) {
  for (size_t j = 0; j < i; ++j)
    if (starts_with(env[j], name_eq)) return true;
  return false;
}

void log_entry(const char* entry) {
  // Before start-up saved its entries, the references of the environment
  // itself say which names are secrets (a child gets the members of a
  // multi-value secret in clear beside the reference).
  char* const* refs = g_ctx.startup_env != nullptr ? g_ctx.startup_env : environ;
  if (env_entry_is_sensitive(entry, refs, g_startup.decoded_names)) {
    std::string_view name = name_of(entry);
    qellib_debug("%.*s=<hidden>", static_cast<int>(name.size()), name.data());
  } else {
    qellib_debug("%s", entry);
  }
}

void free_array(char**& array) {
  if (array == nullptr) return;
  for (char** e = array; *e != nullptr; ++e) free(*e);
  free(array);
  array = nullptr;
}

// Every entry of env gives at most one entry of the child (itself or its
// start-up form); the additions are the few below.
constexpr size_t kMaxAdditions = 8;

// The child environment of env for program and digest, into the sink: the
// additions first, then the caller's entries that reach the child.
template <typename Sink>
void fill_child_env(Sink& b, char* const* env, const char* program, const char* digest,
                    const ChildEnvSettings& s) {
  add_preload(b, env, program, s);
  if (find_prefix(env, kSecrets) == nullptr && s.startup_had_secrets) b.add(joined(b, "TAVIK_SECRETS=1", "", 0));
  if (s.qellib_ld && find_prefix(env, kPrldLd) == nullptr) b.add(joined(b, "TAVIK_PRLD_LD=1", "", 0));
  if (find_prefix(env, kContEnc) == nullptr && s.startup_had_cont_enc)
    b.add(joined(b, "TAVIK_CONT_LVL_ENCRYPT=1", "", 0));
  if (s.boxwarden) b.add(joined(b, "TAVIK_BOXWARDEN=1", "", 0));
  if (program != nullptr && *program != '\0') b.add(joined(b, kBin, program, SIZE_MAX));
  if (digest != nullptr && *digest != '\0') b.add(joined(b, kDigest, digest, kDigestChars));
  size_t additions = b.n;

  size_t n_env = count_of(env);
  for (size_t i = 0; i < n_env && !b.failed; ++i) {
    const char* e = env[i];
    const char* eq = strchr(e, '=');
    if (eq == nullptr || eq == e) continue;
    std::string_view name_eq(e, static_cast<size_t>(eq - e) + 1);
    if (overridden(b, additions, name_eq)) continue;
    const char* startup = s.cont_level_enc ? nullptr : find_prefix(s.startup_env, name_eq);
    if (startup != nullptr) {
      // The start-up form once, in place of the first entry of that name.
      if (!seen_before(env, i, name_eq)) b.add_entry(startup);
      continue;
    }
    b.add_entry(e);
  }
}

bool is_reference_or_encrypted(std::string_view entry) {
  return entry.find("={") != std::string_view::npos ||
         entry.find("=tavik-enc:") != std::string_view::npos ||
         entry.find("=enc:") != std::string_view::npos;
}

}  // namespace

bool env_entry_is_sensitive(std::string_view entry, char* const* startup_env,
                            char* const* decoded_names) {
  if (is_reference_or_encrypted(entry)) return true;
  std::string_view name = name_of(entry);
  for (std::string_view word : kCredentialWords)
    if (contains_icase(name, word)) return true;
  if (startup_env != nullptr) {
    for (char* const* s = startup_env; *s != nullptr; ++s) {
      if (!is_reference_or_encrypted(*s)) continue;
      std::string_view secret_name = name_of(*s);
      if (name == secret_name) return true;
      if (name.size() > secret_name.size() && name.substr(0, secret_name.size()) == secret_name &&
          name[secret_name.size()] == '_')
        return true;
    }
  }
  if (decoded_names != nullptr)
    for (char* const* d = decoded_names; *d != nullptr; ++d)
      if (name == *d) return true;
  return false;
}

ChildEnvSettings current_child_env_settings() {
  ChildEnvSettings s{};
  s.lib_path = g_ctx.lib_path;
  // The raw system call: this also serves children that share their
  // parent's memory, and errno must stay as the caller had it.
  int saved = errno;
  s.lib_accessible = s.lib_path != nullptr && *s.lib_path != '\0' && syscall(SYS_access, s.lib_path, F_OK) == 0;
  errno = saved;
  s.fnwarden = g_ctx.fnwarden != 0;
  s.boxwarden = g_ctx.boxwarden != 0;
  s.qellib_ld = g_ctx.qellib_ld != 0;
  s.cont_level_enc = qellib_is_cont_level_enc() != 0;
  s.startup_had_secrets = g_startup.had_secrets;
  s.startup_had_cont_enc = g_startup.had_cont_enc;
  s.startup_env = g_ctx.startup_env;
  return s;
}

char** build_child_env(char* const* env, const char* program, const char* digest,
                       const ChildEnvSettings& s) {
  if (s.fnwarden) return nullptr;
  const char* preload = find_prefix(env, kPreload);
  qellib_debug3("PID=%d, %s, path=%s envp=%p orgvar=%p\n", current_pid(), "qellib_set_environment",
                program != nullptr ? program : "", static_cast<const void*>(env),
                static_cast<const void*>(preload));
  HeapSink b;
  size_t n_env = count_of(env);
  if (n_env > SIZE_MAX / sizeof(char*) - kMaxAdditions - 1) return nullptr;
  b.cap = n_env + kMaxAdditions + 1;
  b.out = static_cast<char**>(calloc(b.cap, sizeof(char*)));
  if (b.out == nullptr) return nullptr;
  fill_child_env(b, env, program, digest, s);
  qellib_debug3("PID=%d, %s, path=%s newenv[offset]=%zu\n", current_pid(), "qellib_set_environment",
                program != nullptr ? program : "", b.n);
  return b.finish();
}

char** build_child_env_on_stack(char* const* env, const char* program, const ChildEnvSettings& s,
                                StackEnv& room) {
  if (s.fnwarden) return nullptr;
  StackSink b{room};
  fill_child_env(b, env, program, nullptr, s);
  return b.finish();
}

char** build_child_env_from_environ(const char* program, const char* digest) {
  ErrnoSaver keep;
  ChildEnvSettings s = current_child_env_settings();
  if (s.fnwarden) return nullptr;
  GeneralLockGuard lock;
  return build_child_env(environ, program, digest, s);
}

void free_child_env(char** env) { free_array(env); }

}  // namespace qel

using namespace qel;

extern "C" {

QEL_API char** qellib_set_environment(char** envp, const char* program, const char* digest) {
  ErrnoSaver keep;
  return build_child_env(envp, program, digest, current_child_env_settings());
}

QEL_API int qellib_restore_environment(char*** envp, const char* program, const char* digest) {
  ErrnoSaver keep;
  if (envp == nullptr || *envp == nullptr) return 1;
  ChildEnvSettings s = current_child_env_settings();
  if (s.fnwarden) return 0;
  GeneralLockGuard lock;
  char** built = build_child_env(*envp, program, digest, s);
  if (built == nullptr) return 1;
  *envp = built;
  return 0;
}

QEL_API int qellib_env_count(char** envp) { return static_cast<int>(count_of(envp)); }

QEL_API char** qellib_add_env_var(char** envp, const char* text) {
  if (text == nullptr) return envp;
  size_t n = count_of(envp);
  char* copy = dup_text(text);
  if (copy == nullptr) return envp;
  auto* grown = static_cast<char**>(realloc(envp, (n + 2) * sizeof(char*)));
  if (grown == nullptr) {
    free(copy);
    return envp;
  }
  grown[n] = copy;
  grown[n + 1] = nullptr;
  return grown;
}

QEL_API char* qellib_env_find(char** envp, const char* prefix) {
  if (prefix == nullptr) return nullptr;
  return const_cast<char*>(find_prefix(envp, prefix));
}

QEL_API char* qellib_env_name(const char* text, char ch, int include) {
  if (text == nullptr || ch == '\0') return nullptr;
  const char* at = strchr(text, ch);
  if (at == nullptr || at == text) return nullptr;
  size_t n = static_cast<size_t>(at - text) + (include == 1 ? 1 : 0);
  return strndup(text, n);
}

QEL_API char* qellib_env_remove_path(const char* entry, const char* path) {
  if (entry == nullptr || path == nullptr || find_item(value_of(entry), path) == nullptr) return nullptr;
  char* out = static_cast<char*>(malloc(strlen(entry) + 1));
  if (out != nullptr) remove_item_into(entry, path, out);
  return out;
}

QEL_API char* qellib_env_prepend_path(const char* entry, const char* path) {
  if (entry == nullptr || path == nullptr) return nullptr;
  size_t size = prepend_size(entry, path);
  if (size == 0) return nullptr;
  char* out = static_cast<char*>(malloc(size));
  if (out != nullptr) prepend_into(entry, path, out);
  return out;
}

QEL_API void qellib_save_startup_env(void) {
  ErrnoSaver keep;
  qellib_free_startup_env();
  size_t n = count_of(environ);
  g_startup.had_secrets = has_nonempty(environ, kSecrets);
  g_startup.had_cont_enc = has_nonempty(environ, kContEnc);
  auto* saved = static_cast<char**>(calloc(n + 1, sizeof(char*)));
  auto* decoded = static_cast<char**>(calloc(n + 1, sizeof(char*)));
  if (saved == nullptr || decoded == nullptr) {
    free(saved);
    free(decoded);
    qellib_debug("qellib_save_startup_env: no memory for %zu entries", n);
    return;
  }
  size_t k = 0, d = 0;
  for (size_t i = 0; i < n; ++i) {
    const char* e = environ[i];
    if (strstr(e, "={") != nullptr) {
      char* copy = dup_text(e);
      if (copy != nullptr) saved[k++] = copy;
    } else if (strstr(e, "=tavik-enc:") != nullptr || strstr(e, "=enc:") != nullptr) {
      std::string_view name = name_of(e);
      char* copy = strndup(name.data(), name.size());
      if (copy != nullptr) decoded[d++] = copy;
      // Children get the encrypted form too and decrypt it themselves: a
      // clear value in a child's start-up environment is not known there as
      // a secret, and its log would show it.
      char* entry = dup_text(e);
      if (entry != nullptr) saved[k++] = entry;
    }
  }
  g_ctx.startup_env = saved;
  g_startup.decoded_names = decoded;
  if (qellib_dbg() > 1)
    for (size_t i = 0; i < k; ++i) log_entry(saved[i]);
}

QEL_API void qellib_free_startup_env(void) {
  free_array(g_ctx.startup_env);
  free_array(g_startup.decoded_names);
  g_startup.had_secrets = false;
  g_startup.had_cont_enc = false;
}

QEL_API void qellib_show_env_var(void) {
  if (qellib_dbg() == 0 || environ == nullptr) return;
  ErrnoSaver keep;
  qellib_debug("%s", "");
  for (char** e = environ; *e != nullptr; ++e) log_entry(*e);
  qellib_debug("%s", "");
}

}  // extern "C"
