// The serverless function's policy: its policy.json in the function
// directory read twice, once as the function's runtime policy and once as
// the function policy whose tripwire plants decoy cloud credentials in the
// environment and in a credentials file.
#include <cjson/cJSON.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include "core/env_access.h"
#include "core/internal.h"
#include "core/native.h"
#include "policy/internal.h"

namespace qel {
namespace {

constexpr const char* kTripwireFile = "/tmp/aws_config/credentials";
// Limit on the text of the credentials file, without the terminator; the buffer that collects it
// is one byte larger.
constexpr size_t kTripwireContent = 255;

struct Credential {
  const char* variable;
  const char* key;
};
// The order is part of the contract: the loader pairs entry i with values[i], so the user id must
// stay first and the password second. A new entry needs a matching value there.
constexpr Credential kCredentials[] = {{"AWS_ACCESS_KEY_ID", "user_id"},
                                       {"AWS_SECRET_ACCESS_KEY", "user_password"}};
constexpr uint32_t kCredentialCount = sizeof kCredentials / sizeof kCredentials[0];

// cJSON_GetObjectItem compares keys without regard to case, so "Enforce" in a document answers a
// lookup of "enforce". A missing key gives null.
const cJSON* member(const cJSON* doc, const char* key) { return cJSON_GetObjectItem(doc, key); }

// False for a null directory and for a path that does not fit; the caller's buffer must not be
// used then.
bool policy_path(const char* dir, char* path, size_t size) {
  return dir != nullptr && format_bounded(path, size, "%s/%s", dir, "policy.json");
}

// The document of the function directory's policy.json (caller deletes), or null.
cJSON* read_document(const char* dir) {
  char path[kPathBuf];
  if (!policy_path(dir, path, sizeof path)) {
    qellib_debug("no function directory to load the policy from");
    return nullptr;
  }
  qellib_debug("loading function policy from %s", path);
  char* data = nullptr;
  size_t size = 0;
  // From here on data belongs to this function. cJSON copies the strings it parses, so the text
  // can be freed before the document is used.
  if (qellib_load_file(path, &data, &size) != 0) return nullptr;
  // The text holds the decoy credentials: a parse failure is logged without it.
  cJSON* doc = cJSON_ParseWithLength(data, size);
  if (doc == nullptr) qellib_debug("failed to parse the function policy %s", path);
  free(data);
  return doc;
}

// Also used on half-built records: calloc leaves the pointers not yet filled null, and the fields
// are released before the record that holds them.
void free_function_policy(qellib_function_policy* p) {
  qellib_clean_function_policy(p);
  free(p);
}

}  // namespace

// The result says whether a document could be read and parsed, not whether it was accepted: a
// policy.json without a tripwire still returns 0 and leaves the stored function policy as it was.
int read_function_policy_at(const char* dir) {
  cJSON* doc = read_document(dir);
  if (doc == nullptr) return 1;
  if (qellib_load_function_policy_for_fnwarden(doc) == 0) qellib_debug("loaded function policy");
  cJSON_Delete(doc);
  return 0;
}

// Follows the same convention as the function policy reader: a document that the runtime loader
// rejects still gives 0. The root is handed on to that loader, which lets tests use a directory of
// their own.
int read_function_runtime_policy_at(const char* dir, const char* root) {
  cJSON* doc = read_document(dir);
  if (doc == nullptr) return 1;
  if (load_runtime_policy_at(doc, root) == 0) qellib_debug("Loaded runtime policy for fnwarden");
  cJSON_Delete(doc);
  return 0;
}

// Collects both outputs first, then publishes the variables and finally writes the file. Having
// nothing to plant gives 0, and so does a failure to extend the environment, which is only logged.
// The result 1 is kept for a credentials file whose path, directory or target is refused.
int plant_tripwire(const qellib_function_policy* fp) {
  if (fp == nullptr || fp->credentials == nullptr) return 0;
  char content[kTripwireContent + 1] = "";
  size_t used = 0;
  bool cut = false;
  // The planted variables join the environment together, in one step: the
  // runtime's other threads are running.
  char* planted[kCredentialCount] = {};
  size_t nplanted = 0;
  for (uint32_t c = 0; c < fp->ncredentials; ++c) {
    const qellib_credential& cred = fp->credentials[c];
    if (cred.name == nullptr || cred.value == nullptr) continue;
    bool in_env = false;
    // Slots holding 0, left by the loader for unknown or non-text types, match neither branch and
    // plant nothing.
    for (int32_t a = 0; a < fp->napply_on; ++a) {
      if (fp->apply_on[a] == QELLIB_TRIPWIRE_ENV) {
        // Planting never overwrites: a second "env" adds nothing.
        if (in_env || nplanted == kCredentialCount) continue;
        in_env = true;
        // The 3 covers the leading underscore, the equals sign and the terminator. For
        // AWS_ACCESS_KEY_ID (17) and AKIADECOY (9) this gives 29: 28 characters of
        // "_AWS_ACCESS_KEY_ID=AKIADECOY" plus the terminator.
        size_t size = strlen(cred.name) + strlen(cred.value) + 3;
        char* entry = static_cast<char*>(malloc(size));
        if (entry != nullptr && format_bounded(entry, size, "_%s=%s", cred.name, cred.value))
          planted[nplanted++] = entry;
        else
          free(entry);
      } else if (fp->apply_on[a] == QELLIB_TRIPWIRE_FILE) {
        // A line that does not fit whole is left out: a cut value would be
        // a credential nobody planted.
        int n = snprintf(content + used, sizeof content - used, "%s = %s\n", cred.name, cred.value);
        // snprintf returns the length the whole line needs, so a result equal to the space left
        // already means a cut, because the terminator needs a byte too. With 241 bytes used, 15
        // remain and at most 14 characters fit. Putting the terminator back at used removes the
        // partial line, and a later, shorter line may still be added.
        if (n < 0 || static_cast<size_t>(n) >= sizeof content - used) {
          content[used] = '\0';
          cut = true;
        } else {
          used += static_cast<size_t>(n);
        }
      }
    }
  }
  if (nplanted != 0 && env_replace(nullptr, planted, nplanted) != 0)
    qellib_debug("tripwire variables not planted: out of memory");
  if (cut) qellib_debug("tripwire credentials do not fit %zu bytes; the rest is not written", kTripwireContent);
  if (used == 0 || fp->tripwire_filepath == nullptr) return 0;

  char dir[kPathBuf];
  if (!copy_bounded(dir, sizeof dir, fp->tripwire_filepath)) return 1;
  // Splits at the last slash: "/tmp/aws_config/credentials" becomes the directory
  // "/tmp/aws_config" and the file "credentials", both inside the same buffer. A path without a
  // slash, or one directly under the root, is refused because no directory name would be left.
  char* slash = strrchr(dir, '/');
  if (slash == nullptr || slash == dir) return 1;
  *slash = '\0';
  const char* file = slash + 1;
  int dfd = qellib_create_tripwire_dir(dir);
  if (dfd < 0) return 1;
  UniqueFd d(dfd);
  qellib_debug("setting tripwire file %s", fp->tripwire_filepath);
  // The file is opened relative to the directory descriptor already checked, so renaming or
  // replacing the directory path afterwards does not redirect it. O_NOFOLLOW refuses a link in
  // place of the file, and O_NONBLOCK keeps a FIFO without a reader from blocking the open. Mode
  // 0600 applies only when the file is created.
  UniqueFd f(static_cast<int>(
      syscall(SYS_openat, d.get(), file, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600)));
  if (!f.valid()) return 1;
  struct stat st;
  // The checks run on the open descriptor rather than on the path, so they describe the very
  // object that would be written. An existing file passes only if it is regular and owned by the
  // effective user.
  if (syscall(SYS_fstat, f.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != effective_uid()) {
    qellib_debug("tripwire file %s is not a file of ours, not written", fp->tripwire_filepath);
    return 1;
  }
  write_all(f.get(), content, used);
  return 0;
}

}  // namespace qel

using namespace qel;

extern "C" {

QEL_API int qellib_read_function_policy_for_fnwarden(void) {
  return read_function_policy_at(qellib_get_fnwarden_dirpath());
}

QEL_API int qellib_read_runtime_policy_for_fnwarden(void) {
  return read_function_runtime_policy_at(qellib_get_fnwarden_dirpath(), kRuntimeRoot);
}

// Everything is validated and copied into a new record before the stored policy is touched, so a
// return of 1 leaves the previous one in force. The document stays the caller's and may be deleted
// right after the call.
QEL_API int qellib_load_function_policy_for_fnwarden(const cJSON* doc) {
  if (doc == nullptr) return 1;
  qellib_debug("loading function policy");
  qellib_debug_json_policy(doc);
  const cJSON* enforce = member(doc, "enforce");
  const cJSON* tripwire = member(doc, "tripwire");
  const cJSON* name = member(doc, "name");
  const cJSON* type = member(doc, "type");
  struct Required {
    const cJSON* item;
    const char* message;
  };
  const Required kTop[] = {
      {enforce, "failed to find policy mode, stopping to load function policy."},
      {tripwire, "failed to find tripwire control, stopping to load function policy."},
      {name, "failed to find policy name, stopping to load function policy."},
      {type, "failed to find policy type, stopping to load function policy."},
  };
  // The checks stop at the first missing key, so the order of this table decides which message is
  // logged when several are absent.
  for (const Required& r : kTop) {
    if (r.item == nullptr) {
      qellib_debug("%s", r.message);
      return 1;
    }
  }
  const cJSON* user_id = member(tripwire, "user_id");
  const cJSON* password = member(tripwire, "user_password");
  const cJSON* apply_on = member(tripwire, "apply_on");
  const Required kTripwire[] = {
      {user_id, "failed to find user id, stopping to load function policy."},
      {password, "failed to find password, stopping to load function policy."},
      {apply_on, "failed to find tripwire types, stopping to load function policy."},
  };
  for (const Required& r : kTripwire) {
    if (r.item == nullptr) {
      qellib_debug("%s", r.message);
      return 1;
    }
  }
  // The enforce value is left out of this type check on purpose of its later test, which accepts
  // both a boolean and a text.
  if (!cJSON_IsString(name) || !cJSON_IsString(type) || !cJSON_IsString(user_id) || !cJSON_IsString(password) ||
      !cJSON_IsArray(apply_on)) {
    qellib_debug("function policy keys of the wrong type, stopping to load function policy.");
    return 1;
  }

  auto* p = static_cast<qellib_function_policy*>(calloc(1, sizeof(qellib_function_policy)));
  if (p == nullptr) return 1;
  p->credentials = static_cast<qellib_credential*>(calloc(kCredentialCount, sizeof(qellib_credential)));
  p->name = dup_text(name->valuestring);
  p->type = dup_text(type->valuestring);
  if (p->credentials == nullptr || p->name == nullptr || p->type == nullptr) {
    free_function_policy(p);
    return 1;
  }
  // Set only once the array is known to exist, so a record released earlier never announces
  // credentials it does not have.
  p->ncredentials = kCredentialCount;
  // Only the boolean true and the exact text "true" enforce. The number 1 or the text "yes" leaves
  // the zero from calloc.
  if (cJSON_IsTrue(enforce) || (cJSON_IsString(enforce) && strcmp(enforce->valuestring, "true") == 0))
    p->enforce = 1;
  qellib_debug("loading tripwire");
  const cJSON* values[kCredentialCount] = {user_id, password};
  for (uint32_t i = 0; i < kCredentialCount; ++i) {
    p->credentials[i].name = dup_text(kCredentials[i].variable);
    p->credentials[i].value = dup_text(values[i]->valuestring);
    if (p->credentials[i].name == nullptr || p->credentials[i].value == nullptr) {
      free_function_policy(p);
      return 1;
    }
  }
  // An empty array is accepted: apply_on stays null and napply_on is 0, so the planting loop never
  // reads it.
  int n = cJSON_GetArraySize(apply_on);
  if (n > 0) {
    p->apply_on = static_cast<uint32_t*>(calloc(static_cast<size_t>(n), sizeof(uint32_t)));
    if (p->apply_on == nullptr) {
      free_function_policy(p);
      return 1;
    }
  }
  p->napply_on = n;
  int i = 0;
  // The index advances for skipped entries as well, keeping slots aligned with the document:
  // ["disk","env"] gives a 0 followed by the environment type.
  for (const cJSON* a = apply_on->child; a != nullptr && i < n; a = a->next, ++i) {
    if (!cJSON_IsString(a) || a->valuestring == nullptr) continue;
    qellib_debug("credential type: %s", a->valuestring);
    if (strcmp(a->valuestring, "env") == 0) {
      p->apply_on[i] = QELLIB_TRIPWIRE_ENV;
    } else if (strcmp(a->valuestring, "file") == 0) {
      p->apply_on[i] = QELLIB_TRIPWIRE_FILE;
      // A repeated "file" keeps the first copy, which would otherwise be lost without being freed.
      if (p->tripwire_filepath == nullptr) p->tripwire_filepath = dup_text(kTripwireFile);
    } else {
      qellib_debug("unknown credential type");
    }
  }
  PolicyState& st = pstate();
  // The old record is released here, so pointers obtained from the state before a reload must not
  // be used after it.
  if (st.function_policy != nullptr) free_function_policy(st.function_policy);
  st.function_policy = p;
  return 0;
}

// On success the caller owns the returned descriptor and must close it; each refusal gives -1.
// Only the last path component is created, so its parent must already exist.
QEL_API int qellib_create_tripwire_dir(const char* dir) {
  if (dir == nullptr || dir[0] == '\0') return -1;
  qellib_debug("creating tripwire directory %s", dir);
  auto mkdir_fn = ensure_native(_C_mkdir, "mkdir");
  // Private to the function's user: the credentials are decoys, but the
  // file's name must stay the one we planted.
  if (mkdir_fn == nullptr || (mkdir_fn(dir, 0700) != 0 && errno != EEXIST)) {
    qellib_debug("failed to create tripwire directory %s: %s", dir, strerror(errno));
    return -1;
  }
  // An existing directory was accepted above, so it has to be examined now. O_DIRECTORY and
  // O_NOFOLLOW turn away a plain file or a link under that name.
  int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd < 0) {
    qellib_debug("failed to open tripwire directory %s: %s", dir, strerror(errno));
    return -1;
  }
  struct stat st;
  // Ownership and write permission are both needed, since anyone able to write in the directory
  // could replace the file. Mode 0755 passes, while 0775 fails on the group write bit.
  if (syscall(SYS_fstat, fd, &st) != 0 || st.st_uid != effective_uid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    qellib_debug("tripwire directory %s is not owned by this user alone, not used", dir);
    close_native(fd);
    return -1;
  }
  return fd;
}

QEL_API void qellib_plant_tripwire(void) {
  if (!qellib_is_fnwarden()) return;
  (void)plant_tripwire(pstate().function_policy);
}

}  // extern "C"
