// The load pass: every loaded policy is thrown away and the policy state is
// built again from the files under the runtime directory. Also the image
// profile loader, the mode files, canonical rule paths and file reading.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>

#include "core/identity.h"
#include "core/internal.h"
#include "core/locks.h"
#include "core/native.h"
#include "policy/boxwarden.h"
#include "core/own_file.h"
#include "core/spare.h"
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

// Replaces the rule's epath with its canonical form; the directories the
// rules share are resolved once, in memo. A path whose canonical form is its
// own text shares that text.
void extend_rule(qellib_rule& r, DirResolutions* memo) {
  if (r.epath != r.path) free(r.epath);
  r.epath = nullptr;
  if (r.path == nullptr) return;
  char resolved[kPathBuf];
  const char* use = r.path;
  const char* t = r.path;
  bool proc = t[0] == '/' && t[1] == 'p' && t[2] == 'r' && t[3] == 'o' && t[4] == 'c' && t[5] == '/';
  if (t[0] == '/' && !proc) {
    // An absolute text resolves alike for programs and for files.
    size_t len = strlen(r.path);
    const char* got = canonical_shared(r.path, len, resolved, memo);
    if (got != nullptr) {
      use = got;
      if (r.kind == 'd') {
        // A directory rule may take a slash below, so it works on a copy.
        if (got == r.path) memcpy(resolved, r.path, len + 1);
        use = resolved;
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
  r.epath = use == r.path || strcmp(use, r.path) == 0 ? r.path : dup_text(use);
}

// Replaces each absolute, pattern-free entry by its canonical path when it
// resolves; the directories the entries share are resolved once, in memo.
void canonicalise_list(qellib_str_list& list, DirResolutions* memo) {
  for (int32_t i = 0; i < list.count; ++i) {
    char* e = list.items[i];
    if (e == nullptr || e[0] != '/' || strpbrk(e, "?*") != nullptr) continue;
    char* resolved = realpath_shared(e, memo);
    if (resolved != nullptr) {
      if (!str_list_holds(list, e)) free(e);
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
    // The records are unreachable from here on: their large blocks serve the next pass.
    free_list(st.policies, [](void* d) { free_policy(static_cast<qellib_policy*>(d), true); });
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
  publish_controls(0);
  last_good_release();
  pass_inputs_release();
  spare_release();
}

int load_policy_parsed(const char* path, bool (*parse)(const char* data, size_t size, void* ctx), void* ctx) {
  OwnRead r = OwnRead::kMissing;
  for (int attempt = 0;; ++attempt) {
    char* data = nullptr;
    size_t size = 0;
    bool recent = false;
    r = read_own_file(path, kMaxPolicyFileSize, OwnLink::kRefuse, &data, &size, &recent);
    if (r == OwnRead::kOk) {
      if (parse(data, size, ctx)) {
        last_good_take(path, data, size);
        return 0;
      }
      free(data);
    } else if (r != OwnRead::kUnsettled) {
      break;
    }
    // Torn, or still changing under every read: a writer is at work.
    if (!recent || attempt + 1 >= (last_good_has(path) ? kOwnFileTriesWithFallback : kOwnFileTriesWithout)) break;
    own_file_pause();
  }
  // A file that is gone takes its policy with it; one that is there but
  // unreadable or broken keeps the version that last parsed.
  if (r == OwnRead::kMissing) return 1;
  char* good = nullptr;
  size_t size = 0;
  if (!last_good_copy(path, &good, &size)) {
    qellib_debug("'%s' cannot be taken and no earlier version parsed", path);
    return 1;
  }
  qellib_debug("'%s' cannot be taken, its last version that parsed is kept", path);
  bool ok = parse(good, size, ctx);
  free(good);
  return ok ? 0 : 1;
}

int read_acl_policy_mode_at(const char* root, uint8_t* area) {
  static const char kFn[] = "qellib_read_acl_policy_mode";
  char path[kPathBuf];
  if (!format_bounded(path, sizeof path, "%s/%s", root, kModeRecordName)) return 1;
  // A record that exists but is short was caught in a rewrite in place:
  // read again while it changed a moment ago, then take the last whole one.
  for (int attempt = 0;; ++attempt) {
    char* data = nullptr;
    size_t size = 0;
    bool recent = false;
    OwnRead r = read_own_file(path, kMaxPolicyFileSize, OwnLink::kRefuse, &data, &size, &recent);
    if (r == OwnRead::kMissing) {
      qellib_debug("%s: failed open '%s' : %s\n", kFn, path, strerror(errno));
      return 1;
    }
    if (r == OwnRead::kOk && size >= 8) {
      memcpy(area, data, 8);
      last_good_keep(path, data, 8);
      free(data);
      return 0;
    }
    // Short, or still changing under every read: a writer is at work.
    if ((r == OwnRead::kOk || r == OwnRead::kUnsettled) && recent &&
        attempt + 1 < (last_good_has(path) ? kOwnFileTriesWithFallback : kOwnFileTriesWithout)) {
      free(data);
      own_file_pause();
      continue;
    }
    // The bytes of a short record stay in the area, as a short read leaves them.
    if (r == OwnRead::kOk) memcpy(area, data, size);
    free(data);
    char* good = nullptr;
    size_t good_size = 0;
    if (last_good_copy(path, &good, &good_size)) {
      qellib_debug("%s: '%s' is not a whole mode record, its last whole version is kept", kFn, path);
      memcpy(area, good, 8);
      free(good);
      return 0;
    }
    qellib_debug("%s: failed read from '%s' : %s", kFn, path, r == OwnRead::kOk ? "short read" : "not taken");
    return 1;
  }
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

namespace {

struct ImageLoad {
  const char* fn;
  const char* path;
  qellib_policy* policy;  // the listed record, once one parsed
  size_t size;
};

// Parses an image profile text into a new record and lists it.
bool parse_image_profile(const char* data, size_t size, void* ctx) {
  auto* load = static_cast<ImageLoad*>(ctx);
  qellib_debug("%s, loaded file %s size %zu", load->fn, load->path, size);
  auto* p = static_cast<qellib_policy*>(calloc(1, sizeof(qellib_policy)));
  if (p == nullptr) {
    qellib_debug("%s, failed to allocate policy size %zu", load->fn, sizeof(qellib_policy));
    return false;
  }
  if (qellib_parse_policy(data, size, p) != 0) {
    qellib_debug("%s: failed to parse policy file %s", load->fn, load->path);
    free(p);
    return false;
  }
  qellib_extend_policy_rules(p);
  p->policy_type = QELLIB_POLICY_TYPE_IMAGE;
  if (!policy_list_append(pstate().policies, p)) {
    qellib_debug("%s, failed to list policy from %s", load->fn, load->path);
    qellib_free_policy(p);
    return false;
  }
  load->policy = p;
  load->size = size;
  return true;
}

}  // namespace

int read_acl_policy_at(const char* root, int policy_type, const bool* absent) {
  static const char kFn[] = "qellib_read_acl_policy";
  if (policy_type != QELLIB_POLICY_TYPE_IMAGE) {
    qellib_debug("%s, unknown policy type %d", kFn, policy_type);
    return 1;
  }
  char paths[kImageProfiles][kPathBuf];
  bool ok = format_bounded(paths[0], kPathBuf, "%s/%s", root, kContImageProfileName) &&
            format_bounded(paths[1], kPathBuf, "%s/%s", root, kPolicyImageProfileName) &&
            format_bounded(paths[2], kPathBuf, "%s/%s", root, kContImageDirProfileName);
  if (!ok) {
    qellib_debug("%s, image profile path under '%s' is too long", kFn, root);
    return 1;
  }
  const char* path = nullptr;
  for (int i = 0; i < kImageProfiles; ++i) {
    if ((absent == nullptr || !absent[i]) && readable(paths[i])) {
      path = paths[i];
      break;
    }
  }
  if (path == nullptr) {
    qellib_debug("%s, no such file %s", kFn, paths[2]);
    return 1;
  }
  ImageLoad load{kFn, path, nullptr, 0};
  if (load_policy_parsed(path, parse_image_profile, &load) != 0) {
    qellib_debug("%s, failed to load file %s", kFn, path);
    return 1;
  }
  qellib_policy* p = load.policy;
  size_t size = load.size;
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
  return 0;
}

namespace {

// The image profiles' rows of the watched files, in read_acl_policy_at's
// order of preference: flags into out, which is returned.
const bool* image_profiles_absent(const FileSignature* taken, bool (&out)[kImageProfiles]) {
  static_assert(kWatchedFiles >= 1 + kImageProfiles);
  for (int i = 0; i < kImageProfiles; ++i) out[i] = !taken[1 + i].exists;
  return out;
}

}  // namespace

int load_policies_at(const char* root) {
  PolicyRebuildMark rebuilding;
  bool absent[kImageProfiles];
  PolicyState& st = pstate();
  // Taken before the files are read: a change made while this pass reads
  // them is seen by the next reload test.
  FileSignature taken[kWatchedFiles];
  bool fitted = record_watched_files(root, taken);
  pass_inputs_begin(root, fitted ? taken : nullptr);
  release_policies();
  st.forensics_policy_loaded = 0;
  qellib_debug3("qellib_load_acl_policy");
  if (g_ctx.boxwarden)
    load_embedded_agent_policies(root, QELLIB_POLICY_TYPE_IMAGE);
  else
    read_acl_policy_at(root, QELLIB_POLICY_TYPE_IMAGE, fitted ? image_profiles_absent(taken, absent) : nullptr);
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
  // The rules and the lists name the same directories: one memo for all.
  DirResolutions memo;
  if (policy->rules != nullptr)
    for (uint32_t i = 0; i < policy->nrules; ++i) extend_rule(policy->rules[i], &memo);
  if (policy->exec_lockdown != 0) canonicalise_list(policy->exec_lockdown_white_list, &memo);
  if (policy->block_reverse_shell != 0) canonicalise_list(policy->reverse_shell_proc_white_list, &memo);
  canonicalise_list(policy->exceptional_monitored_files_processes, &memo);
  memo.release();
  return 0;
}

QEL_API int qellib_load_file(const char* path, char** data, size_t* size) {
  if (path == nullptr || data == nullptr || size == nullptr) return 1;
  OwnRead r = read_own_file(path, kMaxPolicyFileSize, OwnLink::kRefuse, data, size);
  if (r == OwnRead::kMissing) qellib_debug("Failed to open file '%s', error = %d", path, errno);
  return r == OwnRead::kOk ? 0 : 1;
}

QEL_API int qellib_read_policy_data(char* buffer, size_t* size, const char* path) {
  static const char kFn[] = "qellib_read_policy_data";
  if (buffer == nullptr || size == nullptr || path == nullptr) return 1;
  auto open_fn = ensure_native(_C_open, "open");
  auto read_fn = ensure_native(_C_read, "read");
  if (open_fn == nullptr || read_fn == nullptr) return 1;
  struct stat st;
  UniqueFd fd(open_own_file(path, OwnLink::kRefuse, &st));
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
