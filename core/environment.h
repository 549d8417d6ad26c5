// Building the environment of an exec'd program, for the exec interposers and
// the syscall instrumentation, and the test of which entries the diagnostic
// log may print.
//
// Everything here that returns an array allocates (malloc) and takes no lock
// unless it says so, except build_child_env_on_stack, which serves children
// that share their parent's memory.
#pragma once

#include <stddef.h>

#include <string_view>

#include "qellib/environment.h"

namespace qel {

// What a child environment depends on besides the caller's array, program
// path and digest: the process's own mode and start-up state.
struct ChildEnvSettings {
  const char* lib_path;         // path children preload, or null
  bool lib_accessible;          // access(lib_path, F_OK) succeeded
  bool fnwarden;                // serverless-function mode: no rebuilding
  bool boxwarden;               // the child inherits boxwarden mode
  bool qellib_ld;               // children preload the qellib-ld variant
  bool cont_level_enc;          // container-level encryption is on
  bool startup_had_secrets;     // TAVIK_SECRETS was non-empty at start-up
  bool startup_had_cont_enc;    // TAVIK_CONT_LVL_ENCRYPT was non-empty at start-up
  char* const* startup_env;     // start-up placeholder and encrypted entries, or null
};

// The settings of this process as start-up decided them (borrowed texts).
ChildEnvSettings current_child_env_settings();

// New child environment built from env (may be null), program and digest
// (either may be null or empty), or null when the caller's env is to be used
// unchanged: fnwarden mode, no memory, or a size that cannot be represented;
// never a partial array. Release it with free_child_env.
[[nodiscard]] char** build_child_env(char* const* env, const char* program, const char* digest,
                                     const ChildEnvSettings& settings);

// Room on the caller's stack for the environment of a program that a child
// sharing its parent's memory executes: the entry pointers (the caller's
// entries are referred to, not copied) and the texts of the new entries.
struct StackEnv {
  static constexpr size_t kSlots = 1024;
  char* slots[kSlots];
  char text[3 * 4096];
};

// The child environment of env for program, built as build_child_env builds
// it (without a digest) but inside room: nothing allocated, no lock taken,
// nothing logged. Returns room.slots, or null in fnwarden mode (the caller's
// env goes on unchanged) and when it does not fit the room (the exec must be
// refused: it would run without the library).
[[nodiscard]] char** build_child_env_on_stack(char* const* env, const char* program,
                                              const ChildEnvSettings& settings, StackEnv& room);

// The same from the current process environment, read under the general
// lock (which the caller must not hold); environ itself is not changed. For execv, execvp, execl and execlp,
// which then forward to the real execve / execvpe with the result (null:
// forward environ unchanged) and free it when the exec returns.
[[nodiscard]] char** build_child_env_from_environ(const char* program, const char* digest);

// Releases an array returned by build_child_env, build_child_env_from_environ
// or qellib_set_environment, with its texts; null is ignored. An exec
// interposer calls it when the real exec returned (the exec failed).
void free_child_env(char** env);

// True when the diagnostic log may print only the name of entry (NAME=value):
//  - the entry holds a secret placeholder ("={"),
//  - its value is an encoded value ("tavik-enc:" or "enc:" right after '='),
//  - its name is that of an entry of startup_env that holds a placeholder
//    or an encoded value (the value was substituted from a secret or
//    decoded) or that name followed by '_' (a multi-value secret's member),
//  - its name is one of decoded_names (the value was decoded at start-up),
//  - or its name, in any case, contains SECRET, TOKEN, PASSWORD, PASSWD, KEY
//    or CREDENTIAL (AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN, API_KEY, ...).
// startup_env and decoded_names are null-terminated arrays or null.
bool env_entry_is_sensitive(std::string_view entry, char* const* startup_env,
                            char* const* decoded_names);

}  // namespace qel
