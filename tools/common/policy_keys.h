// The keys of a runtime policy document: what the library's loader reads,
// in one table. validate-runtime checks documents against it, `qelpolicy
// keys` prints it, the lint looks unknown keys up in it, and the README's
// policy reference is made from its printed form.
#pragma once

#include <string>
#include <string_view>

namespace qeltools {

enum class KeyKind {
  kName,
  kText,
  kSwitch,
  kTrueOnly,    // only JSON true counts
  kCount,       // max_processes
  kStrings,     // list of non-empty texts
  kExecPaths,   // path list that may carry "@SHA256:" digests
  kPaths,       // path list without digests
  kPorts,       // boxwarden port texts
  kBlockFiles,  // "file" or "file@package"
};

struct PolicyKey {
  const char* name;
  KeyKind kind;
  const char* needs;  // switch that must be true for the key to be read, or null
  bool boxwarden;     // read only by the embedded enforcer
  const char* deflt;  // what an absent key means
  const char* meaning;
};

// Every key, in the order the reference lists them.
const PolicyKey* policy_keys(size_t* count);

// The key named `name` (lower case), or null.
const PolicyKey* find_policy_key(std::string_view name);

// The type of a key in words ("switch", "list of paths", ...).
const char* key_type_words(KeyKind kind);

// The known key nearest to `name` by edit distance when it is close enough
// to be a plausible typo (at most a third of its length, and at most 3),
// else an empty text.
std::string nearest_policy_key(std::string_view name);

// Edit distance (insertions, deletions, substitutions, swaps of neighbours).
size_t edit_distance(std::string_view a, std::string_view b);

}  // namespace qeltools
