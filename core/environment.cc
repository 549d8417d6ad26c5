// Environment propagation: the environment of every program this process
// execs names the library in LD_PRELOAD, carries the library's switches and
// this process's mode, announces the program path and its digest, and gets
// back the start-up form of entries that secret substitution rewrote here.
#include "core/environment.h"

#include <stdint.h>
#include <unistd.h>

#include "core/internal.h"
#include "core/locks.h"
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

// The library path with a doubled dollar sign, as some launchers leave it in
// LD_PRELOAD; the loader cannot expand it, so it is dropped.
constexpr const char* kDoubledDollarLd = "/.orvane/bin/$$PLATFORM/qellib-ld.so";
constexpr const char* kDoubledDollar = "/.orvane/bin/$$PLATFORM/qellib.so";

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

// New text a followed by at most b_len characters of b, or null.
char* concat(std::string_view a, const char* b, size_t b_len) {
  size_t bl = strnlen(b, b_len);
  char* out = static_cast<char*>(malloc(a.size() + bl + 1));
  if (out == nullptr) return nullptr;
  memcpy(out, a.data(), a.size());
  memcpy(out + a.size(), b, bl);
  out[a.size() + bl] = '\0';
  return out;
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

// The array under construction: up to cap entries, each a new text.
struct EnvBuilder {
  char** out = nullptr;
  size_t cap = 0;
  size_t n = 0;
  bool failed = false;

  // Takes ownership of text (null means an allocation failed).
  void take(char* text) {
    if (failed) {
      free(text);
      return;
    }
    if (text == nullptr || n + 1 >= cap) {
      if (text != nullptr)
        stderr_line("ERROR: PID=%d, %s, offset=%zu new_n=%zu\n", current_pid(),
                    "qellib_set_environment", n, cap);
      free(text);
      failed = true;
      return;
    }
    out[n++] = text;
  }
  void copy(const char* text) { take(dup_text(text)); }
  bool has_addition(std::string_view name_eq, size_t additions) const {
    for (size_t i = 0; i < additions; ++i)
      if (starts_with(out[i], name_eq)) return true;
    return false;
  }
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

// The LD_PRELOAD additions (at most one): the caller's entry P with the
// library path L first, without L when L is gone, or a new entry.
void add_preload(EnvBuilder& b, char* const* env, const char* program,
                 const ChildEnvSettings& s) {
  const char* p = find_prefix(env, kPreload);
  const char* path = program != nullptr ? program : "";
  char* cleaned = nullptr;
  const char* doubled = s.qellib_ld ? kDoubledDollarLd : kDoubledDollar;
  if (p != nullptr && entry_has_item(p, doubled)) {
    cleaned = qellib_env_remove_path(p, doubled);
    if (cleaned == nullptr) {
      b.take(nullptr);
      return;
    }
    p = cleaned;
    qellib_debug3("PID=%d, %s, path=%s envp=%p orgvar=%s modified\n", current_pid(),
                  "qellib_set_environment", path, static_cast<const void*>(env), p);
  }
  const char* lib = s.lib_path != nullptr && *s.lib_path != '\0' ? s.lib_path : nullptr;
  bool added = false;
  if (lib != nullptr) {
    if (p != nullptr && s.lib_accessible && !entry_has_item(p, lib)) {
      b.take(qellib_env_prepend_path(p, lib));
      added = true;
      qellib_debug3("PID=%d, %s, path=%s env=%s restored\n", current_pid(),
                    "qellib_set_environment", path, b.failed ? "" : b.out[b.n - 1]);
    } else if (p != nullptr && !s.lib_accessible && entry_has_item(p, lib)) {
      b.take(qellib_env_remove_path(p, lib));
      added = true;
      qellib_debug3("PID=%d, %s, path=%s env=%s removed\n", current_pid(),
                    "qellib_set_environment", path, b.failed ? "" : b.out[b.n - 1]);
    } else if (p == nullptr && s.lib_accessible) {
      b.take(concat(kPreload, lib, SIZE_MAX));
      added = true;
      qellib_debug3("PID=%d, %s, path=%s env=%s added new\n", current_pid(),
                    "qellib_set_environment", path, b.failed ? "" : b.out[b.n - 1]);
    }
  }
  if (cleaned != nullptr && !added) {
    b.take(cleaned);
    return;
  }
  free(cleaned);
}

// True when the caller's entry named name_eq (NAME=) never reaches the child.
bool overridden(const EnvBuilder& b, size_t additions, std::string_view name_eq) {
  for (std::string_view ours : kAlwaysOurs)
    if (name_eq == ours) return true;
  return b.has_addition(name_eq, additions);
}

// True when an entry before env[i] has the same NAME= as env[i].
bool seen_before(char* const* env, size_t i, std::string_view name_eq) {
  for (size_t j = 0; j < i; ++j)
    if (starts_with(env[j], name_eq)) return true;
  return false;
}

void log_entry(const char* entry) {
  if (env_entry_is_sensitive(entry, g_ctx.startup_env, g_startup.decoded_names)) {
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

}  // namespace

bool env_entry_is_sensitive(std::string_view entry, char* const* startup_env,
                            char* const* decoded_names) {
  if (entry.find("={") != std::string_view::npos) return true;
  if (entry.find("=tavik-enc:") != std::string_view::npos ||
      entry.find("=enc:") != std::string_view::npos)
    return true;
  std::string_view name = name_of(entry);
  for (std::string_view word : kCredentialWords)
    if (contains_icase(name, word)) return true;
  if (startup_env != nullptr) {
    for (char* const* s = startup_env; *s != nullptr; ++s) {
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
  s.lib_accessible = s.lib_path != nullptr && *s.lib_path != '\0' && access(s.lib_path, F_OK) == 0;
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

  // Every entry of env gives at most one entry of the child (itself or its
  // start-up form); the additions are the few below.
  constexpr size_t kMaxAdditions = 8;
  EnvBuilder b;
  size_t n_env = count_of(env);
  if (n_env > SIZE_MAX / sizeof(char*) - kMaxAdditions - 1) return nullptr;
  b.cap = n_env + kMaxAdditions + 1;
  b.out = static_cast<char**>(calloc(b.cap, sizeof(char*)));
  if (b.out == nullptr) return nullptr;

  add_preload(b, env, program, s);
  if (find_prefix(env, kSecrets) == nullptr && s.startup_had_secrets) b.copy("TAVIK_SECRETS=1");
  if (s.qellib_ld && find_prefix(env, kPrldLd) == nullptr) b.copy("TAVIK_PRLD_LD=1");
  if (find_prefix(env, kContEnc) == nullptr && s.startup_had_cont_enc)
    b.copy("TAVIK_CONT_LVL_ENCRYPT=1");
  if (s.boxwarden) b.copy("TAVIK_BOXWARDEN=1");
  if (program != nullptr && *program != '\0') b.take(concat(kBin, program, SIZE_MAX));
  if (digest != nullptr && *digest != '\0') b.take(concat(kDigest, digest, kDigestChars));
  size_t additions = b.n;

  for (size_t i = 0; i < n_env && !b.failed; ++i) {
    const char* e = env[i];
    const char* eq = strchr(e, '=');
    if (eq == nullptr || eq == e) continue;
    std::string_view name_eq(e, static_cast<size_t>(eq - e) + 1);
    if (overridden(b, additions, name_eq)) continue;
    const char* startup = s.cont_level_enc ? nullptr : find_prefix(s.startup_env, name_eq);
    if (startup != nullptr) {
      // The start-up form once, in place of the first entry of that name.
      if (!seen_before(env, i, name_eq)) b.copy(startup);
      continue;
    }
    b.copy(e);
  }
  qellib_debug3("PID=%d, %s, path=%s newenv[offset]=%zu\n", current_pid(), "qellib_set_environment",
                program != nullptr ? program : "", b.n);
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
  if (entry == nullptr || path == nullptr) return nullptr;
  const char* at = find_item(value_of(entry), path);
  if (at == nullptr) return nullptr;
  const char* rest = at + strlen(path);
  if (*rest == ':') {
    ++rest;
    if (*rest == ' ') ++rest;
  } else if (*rest == ' ') {
    ++rest;
  }
  size_t head = static_cast<size_t>(at - entry);
  size_t tail = strlen(rest);
  char* out = static_cast<char*>(malloc(head + tail + 1));
  if (out == nullptr) return nullptr;
  memcpy(out, entry, head);
  memcpy(out + head, rest, tail + 1);
  size_t len = head + tail;
  if (len > 0 && is_item_separator(out[len - 1])) out[len - 1] = '\0';
  return out;
}

QEL_API char* qellib_env_prepend_path(const char* entry, const char* path) {
  if (entry == nullptr || path == nullptr) return nullptr;
  const char* eq = strchr(entry, '=');
  if (eq == nullptr) return nullptr;
  size_t name = static_cast<size_t>(eq - entry) + 1;
  size_t plen = strlen(path);
  size_t old = strlen(eq + 1);
  size_t total = name + plen + (old > 0 ? 1 + old : 0);
  char* out = static_cast<char*>(malloc(total + 1));
  if (out == nullptr) return nullptr;
  memcpy(out, entry, name);
  memcpy(out + name, path, plen);
  if (old > 0) {
    out[name + plen] = ' ';
    memcpy(out + name + plen + 1, eq + 1, old);
  }
  out[total] = '\0';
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
