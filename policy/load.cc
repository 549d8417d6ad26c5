// The load pass: every loaded policy is thrown away and the policy state is
// built again from the files under the runtime directory. Also the image
// profile loader, the mode files, canonical rule paths and file reading.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>

#include "core/internal.h"
#include "core/native.h"
#include "policy/boxwarden.h"
#include "policy/internal.h"

namespace qel {
namespace {

// Readable for us (raw system call: the library's own interposers stay out).
bool readable(const char* path) { return syscall(SYS_access, path, R_OK) == 0; }

// The embedded in-container enforcer has no image profile: its security
// profile and its firewall arrive as JSON files of their own.
void load_embedded_agent_policies(const char* root, int policy_type) {
  read_boxwarden_profile_at(root, policy_type);
  read_boxwarden_firewall_at(root);
}

// Frees every node's record with fn and empties the list.
template <typename List, typename Fn>
void free_list(List& list, Fn fn) {
  LIST_node* n = list.head;
  list.head = nullptr;
  list.tail = nullptr;
  list.count = 0;
  while (n != nullptr) {
    fn(n->data);
    n = LIST_del(n);
  }
}

// Replaces the rule's epath with its canonical form.
void extend_rule(qellib_rule& r) {
  free(r.epath);
  r.epath = nullptr;
  if (r.path == nullptr) return;
  char resolved[kPathBuf];
  const char* use = r.path;
  if (r.path[0] == '/' && strncmp(r.path, "/proc/", 6) != 0) {
    int mode = (r.mode == QELLIB_RULE_ALLOW_EXEC || r.mode == QELLIB_RULE_ALLOW_ROOT_EXEC ||
                r.mode == QELLIB_RULE_BLOCK_EXEC)
                   ? 0
                   : 1;
    if (qellib_realpath(r.path, resolved, mode) != nullptr) {
      use = resolved;
      if (r.kind == 'd') {
        size_t n = strlen(resolved);
        const char* slash = strrchr(resolved, '/');
        // A directory rule keeps its trailing slash; a resolved text that
        // cannot take it is unresolvable.
        if (slash != nullptr && slash[1] != '\0') {
          if (n + 1 < sizeof resolved) {
            resolved[n] = '/';
            resolved[n + 1] = '\0';
          } else {
            use = r.path;
          }
        }
      }
    }
  }
  r.epath = dup_text(use);
}

// Replaces each absolute, pattern-free entry by its canonical path when it resolves.
void canonicalise_list(qellib_str_list& list) {
  auto real = ensure_native(_C_realpath, "realpath");
  if (real == nullptr) return;
  for (int32_t i = 0; i < list.count; ++i) {
    char* e = list.items[i];
    if (e == nullptr || e[0] != '/' || strpbrk(e, "?*") != nullptr) continue;
    char* resolved = real(e, nullptr);
    if (resolved != nullptr) {
      free(e);
      list.items[i] = resolved;
    }
  }
}

}  // namespace

void apply_enforce_rule(qellib_policy* p, const char* message) {
  switch (p->enforce) {
    case -1:
    case 1:
      p->mode = QELLIB_MODE_ENFORCE;
      break;
    case 0:
      p->mode = QELLIB_MODE_AUDIT_ONLY;
      break;
    default:
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
      qellib_debug(message, p->enforce);
#pragma GCC diagnostic pop
      p->mode = QELLIB_MODE_AUDIT_ONLY;
      break;
  }
}

void release_policies() {
  PolicyState& st = pstate();
  // Nothing may point into the records once they are gone, also when the
  // next pass loads no image profile or no check runs before the next audit.
  st.image_profile = nullptr;
  st.active = ActivePolicy{};
  if (st.policies.head != nullptr) {
    free_list(st.policies, [](void* d) { qellib_free_policy(static_cast<qellib_policy*>(d)); });
    st.controls_flag = 0;
  }
  if (st.network_policies.head != nullptr) {
    free_list(st.network_policies,
              [](void* d) { qellib_free_network_policy(static_cast<qellib_network_policy*>(d)); });
    st.controls_flag = 0;
  }
}

void release_policy_state() {
  release_policies();
  PolicyState& st = pstate();
  if (st.function_policy != nullptr) {
    qellib_clean_function_policy(st.function_policy);
    free(st.function_policy);
    st.function_policy = nullptr;
  }
  st.controls_flag = 0;
}

int read_acl_policy_mode_at(const char* root, uint8_t* area) {
  static const char kFn[] = "qellib_read_acl_policy_mode";
  char path[kPathBuf];
  if (!format_bounded(path, sizeof path, "%s/%s", root, kModeRecordName)) return 1;
  auto open_fn = ensure_native(_C_open, "open");
  auto read_fn = ensure_native(_C_read, "read");
  if (open_fn == nullptr || read_fn == nullptr) return 1;
  UniqueFd fd(open_fn(path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    qellib_debug("%s: failed open '%s' : %s\n", kFn, path, strerror(errno));
    return 1;
  }
  size_t got = 0;
  while (got < 8) {
    ssize_t n = read_fn(fd.get(), area + got, 8 - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got != 8) {
    qellib_debug("%s: failed read from '%s' : %s", kFn, path, got == 0 ? strerror(errno) : "short read");
    return 1;
  }
  return 0;
}

int boxwarden_read_acl_policy_mode_at(const char* root, char* byte) {
  char path[kPathBuf];
  if (!format_bounded(path, sizeof path, "%s/%s", root, kBoxwardenModeName)) return 1;
  size_t size = 1;
  if (qellib_read_policy_data(byte, &size, path) != 0) return 1;
  if (size != 1) {
    qellib_debug("qellib_boxwarden_read_acl_policy_mode: failed read from '%s' : empty file", path);
    return 1;
  }
  return 0;
}

int read_acl_policy_at(const char* root, int policy_type) {
  static const char kFn[] = "qellib_read_acl_policy";
  if (policy_type != QELLIB_POLICY_TYPE_IMAGE) {
    qellib_debug("%s, unknown policy type %d", kFn, policy_type);
    return 1;
  }
  char paths[3][kPathBuf];
  bool ok = format_bounded(paths[0], kPathBuf, "%s/%s", root, kContImageProfileName) &&
            format_bounded(paths[1], kPathBuf, "%s/%s", root, kPolicyImageProfileName) &&
            format_bounded(paths[2], kPathBuf, "%s/%s", root, kContImageDirProfileName);
  if (!ok) {
    qellib_debug("%s, image profile path under '%s' is too long", kFn, root);
    return 1;
  }
  const char* path = nullptr;
  for (const char* p : paths) {
    if (readable(p)) {
      path = p;
      break;
    }
  }
  if (path == nullptr) {
    qellib_debug("%s, no such file %s", kFn, paths[2]);
    return 1;
  }
  char* data = nullptr;
  size_t size = 0;
  if (qellib_load_file(path, &data, &size) != 0) {
    qellib_debug("%s, failed to load file %s", kFn, path);
    return 1;
  }
  qellib_debug("%s, loaded file %s size %zu", kFn, path, size);
  auto* p = static_cast<qellib_policy*>(calloc(1, sizeof(qellib_policy)));
  if (p == nullptr) {
    free(data);
    qellib_debug("%s, failed to allocate policy size %zu", kFn, sizeof(qellib_policy));
    return 1;
  }
  if (qellib_parse_policy(data, size, p) != 0) {
    qellib_debug("%s: failed to parse policy file %s", kFn, path);
    free(data);
    free(p);
    return 1;
  }
  qellib_extend_policy_rules(p);
  p->policy_type = QELLIB_POLICY_TYPE_IMAGE;
  if (!policy_list_append(pstate().policies, p)) {
    qellib_debug("%s, failed to list policy from %s", kFn, path);
    qellib_free_policy(p);
    free(data);
    return 1;
  }
  pstate().image_profile = p;

  uint8_t* area = pstate().policy_mode;
  memset(area, 0, sizeof pstate().policy_mode);
  read_acl_policy_mode_at(root, area);
  if (area[kModeEnforce] == 0)
    p->mode = QELLIB_MODE_AUDIT_ONLY;
  else
    apply_enforce_rule(p, "qellib_read_acl_policy, wrong value of profile enforce = %d");
  if (area[kModeForceAuditCmdline] != 0) p->audit_process_cmdline = area[kModeForceAuditCmdline];
  if (area[kModeForceAuditAll] != 0) p->audit_all_processes = area[kModeForceAuditAll];
  qellib_debug("%s, loaded image profile '%s' mode %d, size %zu", kFn, p->name, p->mode, size);
  free(data);
  return 0;
}

int load_policies_at(const char* root) {
  PolicyState& st = pstate();
  // Taken before the files are read: a change made while this pass reads
  // them is seen by the next reload test.
  record_watched_files(root);
  release_policies();
  st.forensics_policy_loaded = 0;
  qellib_debug3("qellib_load_acl_policy");
  if (g_ctx.boxwarden)
    load_embedded_agent_policies(root, QELLIB_POLICY_TYPE_IMAGE);
  else
    read_acl_policy_at(root, QELLIB_POLICY_TYPE_IMAGE);
  if (g_ctx.fnwarden)
    (void)read_function_runtime_policy_at(g_ctx.fnwarden_dir, root);
  else
    load_runtime_policies_at(root);
  qellib_set_controls_flag_according_to_policies();
  qellib_show_all_policies();
  // The reload test writes it too, outside the policy lock.
  __atomic_store_n(&st.policies_load_time, static_cast<int64_t>(time(nullptr)), __ATOMIC_RELAXED);
  return 0;
}

}  // namespace qel

using namespace qel;

extern "C" {

QEL_API int qellib_load_policies(void) { return load_policies_at(kRuntimeRoot); }

QEL_API int qellib_load_acl_policies(void) { return qellib_load_acl_policy(QELLIB_POLICY_TYPE_IMAGE); }

QEL_API int qellib_load_acl_policy(int policy_type) {
  qellib_debug3("qellib_load_acl_policy");
  if (g_ctx.boxwarden) {
    load_embedded_agent_policies(kRuntimeRoot, policy_type);
    return 0;
  }
  return read_acl_policy_at(kRuntimeRoot, policy_type);
}

QEL_API int qellib_read_acl_policy(int policy_type) { return read_acl_policy_at(kRuntimeRoot, policy_type); }

QEL_API int qellib_read_acl_policy_mode(uint8_t* area) {
  if (area == nullptr) return 1;
  return read_acl_policy_mode_at(kRuntimeRoot, area);
}

QEL_API int qellib_boxwarden_read_acl_policy_mode(char* byte) {
  if (byte == nullptr) return 1;
  return boxwarden_read_acl_policy_mode_at(kRuntimeRoot, byte);
}

QEL_API void qellib_set_network_policies_mode(char c) {
  qellib_debug3("set network policies mode\n");
  for (LIST_node* n = pstate().network_policies.head; n != nullptr; n = n->next) {
    auto* np = static_cast<qellib_network_policy*>(n->data);
    if (np != nullptr) np->mode = c == '0' ? QELLIB_MODE_AUDIT_ONLY : QELLIB_MODE_ENFORCE;
  }
}

QEL_API int qellib_extend_policy_rules(qellib_policy* policy) {
  if (policy == nullptr) return 0;
  if (policy->rules != nullptr)
    for (uint32_t i = 0; i < policy->nrules; ++i) extend_rule(policy->rules[i]);
  if (policy->exec_lockdown != 0) canonicalise_list(policy->exec_lockdown_white_list);
  if (policy->block_reverse_shell != 0) canonicalise_list(policy->reverse_shell_proc_white_list);
  canonicalise_list(policy->exceptional_monitored_files_processes);
  return 0;
}

QEL_API int qellib_load_file(const char* path, char** data, size_t* size) {
  if (path == nullptr || data == nullptr || size == nullptr) return 1;
  auto fopen_fn = ensure_native(_C_fopen, "fopen");
  auto fseek_fn = ensure_native(_C_fseek, "fseek");
  auto ftell_fn = ensure_native(_C_ftell, "ftell");
  auto fread_fn = ensure_native(_C_fread, "fread");
  if (fopen_fn == nullptr || fseek_fn == nullptr || ftell_fn == nullptr || fread_fn == nullptr ||
      ensure_native(_C_fclose, "fclose") == nullptr) {
    qellib_debug("Failed to open file '%s', error = %d", path, ENOSYS);
    return 1;
  }
  UniqueFile f(fopen_fn(path, "rb"));
  if (!f) {
    qellib_debug("Failed to open file '%s', error = %d", path, errno);
    return 1;
  }
  long end = -1;
  if (fseek_fn(f.get(), 0, SEEK_END) == 0) end = ftell_fn(f.get());
  // A stream without a size (a pipe, a terminal) or one beyond the limit
  // is not a policy file.
  if (end < 0 || static_cast<unsigned long>(end) > kMaxPolicyFileSize || fseek_fn(f.get(), 0, SEEK_SET) != 0) {
    qellib_debug("Failed to read file '%s', error = %d", path, end < 0 ? errno : EFBIG);
    return 1;
  }
  size_t want = static_cast<size_t>(end);
  char* buf = static_cast<char*>(calloc(want + 1, 1));
  if (buf == nullptr) {
    qellib_debug("Failed to allocate %ld bytes", end + 1);
    return 1;
  }
  size_t got = want == 0 ? 0 : fread_fn(buf, 1, want, f.get());
  if (got != want) {
    qellib_debug("Failed to read file '%s', error = %d", path, errno);
    free(buf);
    return 1;
  }
  buf[got] = '\0';
  *data = buf;
  *size = got;
  return 0;
}

QEL_API int qellib_read_policy_data(char* buffer, size_t* size, const char* path) {
  static const char kFn[] = "qellib_read_policy_data";
  if (buffer == nullptr || size == nullptr || path == nullptr) return 1;
  auto open_fn = ensure_native(_C_open, "open");
  auto read_fn = ensure_native(_C_read, "read");
  if (open_fn == nullptr || read_fn == nullptr) return 1;
  UniqueFd fd(open_fn(path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    qellib_debug("%s: failed open '%s' : %s", kFn, path, strerror(errno));
    return 1;
  }
  ssize_t n;
  do {
    n = read_fn(fd.get(), buffer, *size);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    qellib_debug("%s: failed read from '%s' : %s", kFn, path, strerror(errno));
    return 1;
  }
  *size = static_cast<size_t>(n);
  return 0;
}

}  // extern "C"
