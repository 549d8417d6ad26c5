// keys: the runtime policy keys with their type, default and meaning.
// mode: the mode files of a runtime directory, written or shown.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tools/common/mode_files.h"
#include "tools/common/policy_keys.h"
#include "tools/qelpolicy/commands.h"

namespace qelpolicy {

// Walks the table from policy_keys in its own order and prints one row per key, either as Markdown
// or in padded columns.
int print_keys(bool markdown) {
  size_t n = 0;
  const qeltools::PolicyKey* keys = qeltools::policy_keys(&n);
  if (markdown) {
    printf("| key | type | default | meaning |\n|---|---|---|---|\n");
  }
  for (size_t i = 0; i < n; ++i) {
    const auto& k = keys[i];
    // Copied into a string because up to two remarks are appended: first the key this one depends
    // on, then the embedded-only note.
    std::string meaning = k.meaning;
    if (k.needs != nullptr) meaning += std::string(" (read only when ") + k.needs + " is given)";
    if (k.boxwarden) meaning += " (embedded enforcer only)";
    if (markdown)
      printf("| `%s` | %s | %s | %s |\n", k.name, qeltools::key_type_words(k.kind), k.deflt, meaning.c_str());
    else
      printf("%-38s %-32s %-20s %s\n", k.name, qeltools::key_type_words(k.kind), k.deflt, meaning.c_str());
  }
  return kExitOk;
}

// An empty mode only reads and reports; any other value writes the mode files. The directory
// itself must exist in both cases.
int write_mode(const std::string& dir, const std::string& mode) {
  struct stat st;
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    fprintf(stderr, "qelpolicy: %s is not a directory\n", dir.c_str());
    return kExitUnreadable;
  }
  std::string dat = dir + "/mode/mode.dat";
  unsigned char rec[qel::kModeRecordSize];
  if (mode.empty()) {
    if (!qeltools::read_mode_record(dir, rec)) {
      printf("%s: no 8-byte mode record: policies run audit only\n", dat.c_str());
      return kExitProblems;
    }
    // Protection is judged first and must be exactly 1: a record with protection 0 and enforce 1
    // prints "protection off". Once protection is on, any nonzero enforce byte counts as enforce.
    printf("%s: %s\n", dat.c_str(), rec[qel::kModeRuntimeProtection] != 1 ? "protection off"
                                    : rec[qel::kModeEnforce] != 0 ? "enforce" : "audit only");
    return kExitOk;
  }
  // Any word other than "enforce" and "audit" ends up as protection off, so a caller must check
  // the word beforehand; the mode command passes only its three option names or an empty string.
  qeltools::Mode m = mode == "enforce" ? qeltools::Mode::kEnforce
                     : mode == "audit" ? qeltools::Mode::kAudit
                                       : qeltools::Mode::kProtectionOff;
  if (!qeltools::write_mode_files(dir, m)) return kExitUnreadable;
  printf("%s: %s\n", dat.c_str(), mode == "enforce" ? "enforce" : mode == "audit" ? "audit only" : "protection off");
  return kExitOk;
}

}  // namespace qelpolicy
