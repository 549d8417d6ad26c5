// The container information file the agent writes: key=value lines naming
// the workload (container, image, pod, ...) and its runtime policies.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include "core/env_access.h"
#include "context/internal.h"
#include "core/internal.h"
#include "core/locks.h"
#include "core/native.h"
#include "core/own_file.h"
#include "qellib/context.h"

namespace qel {
namespace {

constexpr const char* kKeyNames[kCiKeyCount] = {
#define QEL_KEY_NAME(member, Key, key, ...) key,
    QEL_IDENTITY_FIELDS(QEL_KEY_NAME)
#undef QEL_KEY_NAME
    "rt_policies",
};

// Largest container information file read, as for every policy file.
constexpr size_t kMaxContInfoSize = 64u << 20;

// The rt_policies value of the last read (owned; replaced under the general
// lock). The policy loader takes a copy through runtime_policy_names().
char* g_runtime_policy_names;

// The field a key fills.
char** slot_of(int key) {
  if (key >= 0 && key < kIdentityCount) return &(g_ctx.*kIdentityFields[key].member);
  if (key == kCiRtPolicies) return &g_runtime_policy_names;
  return nullptr;
}

}  // namespace

const char* cont_info_key_name(int key) {
  return key >= 0 && key < kCiKeyCount ? kKeyNames[key] : "";
}

void parse_cont_info(std::string_view text, ContInfoValues* out) {
  *out = ContInfoValues{};
  bool seen[kCiKeyCount] = {};
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = view_sub(text, 0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = view_sub(line, 0, eq);
    std::string_view value = view_sub(line, eq + 1);
    for (int k = 0; k < kCiKeyCount; ++k) {
      if (seen[k] || kKeyNames[k][0] == '\0' || key != kKeyNames[k]) continue;
      // The first line of a key decides, even when its value is unusable.
      seen[k] = true;
      if (!value.empty() && value.find('\0') == std::string_view::npos) {
        out->value[k] = value;
        out->present[k] = true;
      }
      break;
    }
  }
}

int read_cont_info_file_data_at(const char* root, char** data, size_t* length) {
  static const char kFn[] = "qellib_read_cont_info_file_data";
  if (data == nullptr || length == nullptr) return 1;
  char path[kPathBuf];
  if (!format_bounded(path, sizeof path, "%s/%s", root, kContInfoName)) {
    qellib_debug("%s: failed open '%s' : %s", kFn, root, strerror(ENAMETOOLONG));
    return 1;
  }
  // Whole and unchanged, bounded like every policy file; a refusal (too
  // large, not a regular file) is logged by the reader. An empty file that
  // changed a moment ago, or one that changed under every read, is being
  // rewritten in place: it is read again after a pause, a bounded number of
  // times, since taking it would leave a new process without its policy
  // names.
  for (int attempt = 0;; ++attempt) {
    bool recent = false;
    OwnRead r = read_own_file(path, kMaxContInfoSize, OwnLink::kRefuse, data, length, &recent);
    if (r == OwnRead::kUnsettled && recent && attempt + 1 < kOwnFileTriesWithout) {
      own_file_pause();
      continue;
    }
    if (r != OwnRead::kOk) {
      qellib_debug("%s: failed open '%s' : %s", kFn, path, r == OwnRead::kMissing ? strerror(errno) : "not taken");
      return 1;
    }
    if (*length != 0 || !recent || attempt + 1 >= kOwnFileTriesWithout) return 0;
    free(*data);
    *data = nullptr;
    own_file_pause();
  }
}

char* runtime_policy_names() {
  GeneralLockGuard lock;
  return g_runtime_policy_names != nullptr ? strdup(g_runtime_policy_names) : nullptr;
}

void release_cont_info() {
  GeneralLockGuard lock;
  free_text(g_runtime_policy_names);
}

int read_cont_info_file_at(const char* root) {
  char* data = nullptr;
  size_t len = 0;
  int rc = read_cont_info_file_data_at(root, &data, &len);
  if (rc == 0) {
    ContInfoValues v;
    parse_cont_info(std::string_view(data, len), &v);
    // Copies are made before the lock is taken; a copy that fails leaves its
    // field unchanged.
    char* copies[kCiKeyCount] = {};
    for (int k = 0; k < kCiKeyCount; ++k)
      if (v.present[k]) copies[k] = strndup(v.value[k].data(), v.value[k].size());
    {
      GeneralLockGuard lock;
      for (int k = 0; k < kCiKeyCount; ++k) {
        if (copies[k] == nullptr) continue;
        char** slot = slot_of(k);
        free(*slot);
        *slot = copies[k];
      }
    }
  } else {
    const char* profile = env_value("TAVIK_PROFILE");
    const char* user = env_value("TAVIK_CONT_USER");
    GeneralLockGuard lock;
    set_text(g_ctx.audit_id, "");
    set_text(g_ctx.profile_id, profile != nullptr ? profile : "");
    set_text(g_ctx.user_name, user != nullptr ? user : "");
  }
  free(data);
  return rc;
}

}  // namespace qel

using namespace qel;

extern "C" {

QEL_API int qellib_read_cont_info_file(void) { return read_cont_info_file_at(kRuntimeRoot); }

QEL_API int qellib_read_cont_info_file_data(char** data, size_t* length) {
  return read_cont_info_file_data_at(kRuntimeRoot, data, length);
}

}  // extern "C"
