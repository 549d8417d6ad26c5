// Substitution of secrets into the environment: NAME={token} becomes
// NAME=<the secret's value> before the program's own code runs. The log
// names variables and tokens (secret names), never a value.
#include "core/internal.h"
#include "core/locks.h"
#include "qellib/context.h"
#include "secrets/internal.h"

namespace qel {
namespace {

constexpr char kFn[] = "qellib_load_secrets";

// Length of the variable name of entry: the text before its first '='.
int name_length(const char* entry) {
  const char* eq = strchr(entry, '=');
  size_t n = eq != nullptr ? static_cast<size_t>(eq - entry) : strlen(entry);
  return n > 4096 ? 4096 : static_cast<int>(n);
}

void wipe_and_free(char* text) {
  if (text == nullptr) return;
  explicit_bzero(text, strlen(text));
  free(text);
}

void substitute_multi_value(const char* name, const char* token) {
  LIST_node* list = qellib_secrets_find_multi_value(token);
  for (LIST_node* n = list; n != nullptr; n = n->next) {
    char* var = qellib_build_multivalue_env_name(name, n);
    const char* value = qellib_get_secret_value_from_data(n);
    if (var != nullptr && value != nullptr) {
      if (qellib_put_secret_env_var(var, token, value) != nullptr)
        qellib_debug2("%s: set env %s=<> token=%s secret.len=%d", kFn, var, token,
                      static_cast<int>(strlen(value)));
    }
    free(var);
  }
  qellib_secret_multivalue_free(list);
}

}  // namespace

void substitute_secrets(bool multi_value) {
  ErrnoSaver keep;
  int count = qellib_secrets_count();
  qellib_debug("%s: secrets count=%d", kFn, count);
  if (count == 0) return;
  GeneralLockGuard lock;
  EnvWalk walk;
  // Entries that putenv adds (multi-value members) are values, not
  // references: the walk covers the entries that were there at its start.
  for (size_t i = 0; i < walk.start_count(); ++i) {
    char* entry = walk.at(i);
    if (entry == nullptr) break;
    char* copy = qellib_copy_envvar_if_secret(entry);
    if (copy == nullptr) continue;
    char* token = qellib_fetch_secret_token(copy);
    if (token == nullptr) {
      qellib_debug("%s: invalid token in secret envvar=%.*s", kFn, name_length(entry), entry);
      free(copy);
      continue;
    }
    const char* name = copy;
    qellib_debug2("%s: search secret for envname=%s and token=%s", kFn, name, token);
    char* value = qellib_secrets_find_single_value(token);
    qellib_debug("%s, secret %s %sFOUND in hash", kFn, token, value != nullptr ? "" : "NOT ");
    if (value != nullptr) {
      char* text = qellib_put_secret_env_var(name, token, value);
      if (text != nullptr) {
        walk.replace(i, entry, text);
        qellib_debug2("%s: set env %s=<> token=%s secret.len=%d", kFn, name, token,
                      static_cast<int>(strlen(value)));
      }
      wipe_and_free(value);
    } else if (multi_value) {
      substitute_multi_value(name, token);
    }
    free(copy);
  }
  env_unset("TAVIK_SECRETS");
}

}  // namespace qel

using namespace qel;

extern "C" {

QEL_API void qellib_load_secrets(void) { substitute_secrets(qellib_is_boxwarden() != 0); }

QEL_API char* qellib_put_secret_env_var(const char* name, const char* token, const char* value) {
  (void)token;
  if (name == nullptr || value == nullptr || *name == '\0') return nullptr;
  size_t a = strlen(name), b = strlen(value);
  char* text = static_cast<char*>(malloc(a + b + 2));
  if (text == nullptr) return nullptr;
  memcpy(text, name, a);
  text[a] = '=';
  memcpy(text + a + 1, value, b + 1);
  // The text now belongs to the environment and is never freed.
  if (env_put(text) != 0) {
    wipe_and_free(text);
    return nullptr;
  }
  return text;
}

}  // extern "C"
