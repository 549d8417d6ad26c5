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
#include "qellib/context.h"

namespace qel {
namespace {

constexpr const char* kKeyNames[kCiKeyCount] = {
#define QEL_KEY_NAME(member, Key, key, ...) key,
    QEL_IDENTITY_FIELDS(QEL_KEY_NAME)
#undef QEL_KEY_NAME
    "rt_policies",
};

// Largest container information file read.
constexpr size_t kMaxContInfoSize = 1u << 20;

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
  auto open_fn = ensure_native(_C_open, "open");
  auto read_fn = ensure_native(_C_read, "read");
  if (open_fn == nullptr || read_fn == nullptr) {
    qellib_debug("%s: failed open '%s' : %s", kFn, path, strerror(ENOSYS));
    return 1;
  }
  UniqueFd fd(open_fn(path, O_RDONLY | O_CLOEXEC));
  struct stat st;
  memset(&st, 0, sizeof st);
  // The size of the file that was opened (raw system call: the library's own
  // stat interposers stay out).
  if (!fd.valid() || syscall(SYS_fstat, fd.get(), &st) != 0) {
    qellib_debug("%s: failed open '%s' : %s", kFn, path, strerror(errno));
    return 1;
  }
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > kMaxContInfoSize) {
    qellib_debug("%s: failed alloc %lld bytes", kFn, static_cast<long long>(st.st_size) + 1);
    return 1;
  }
  size_t size = static_cast<size_t>(st.st_size);
  char* buf = static_cast<char*>(malloc(size + 1));
  if (buf == nullptr) {
    qellib_debug("%s: failed alloc %zu bytes", kFn, size + 1);
    return 1;
  }
  size_t got = 0;
  while (got < size) {
    ssize_t n = read_fn(fd.get(), buf + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      qellib_debug("%s: failed read from '%s' : %s", kFn, path, strerror(errno));
      free(buf);
      return 1;
    }
    if (n == 0) break;  // the file shrank: keep what was read
    got += static_cast<size_t>(n);
  }
  buf[got] = '\0';
  *data = buf;
  *length = got;
  return 0;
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
