// Pure judgements of the exec, drift and identity checks.
#include <string.h>

#include "core/internal.h"
#include "engine/internal.h"
#include "qellib/cache.h"

namespace qel {
namespace {

bool starts_with_slash(const char* text) { return text != nullptr && text[0] == '/'; }

// A digest-bearing rule allows only the file whose digest text is exactly the rule's.
bool digest_accepts(const qellib_rule& rule, const char* digest) {
  // A rule without a digest accepts the file even when its digest is unknown; a rule with one
  // needs a known digest, compared case-sensitively, so "AB12" does not satisfy "ab12".
  if (rule.digest == nullptr) return true;
  return digest != nullptr && strcmp(rule.digest, digest) == 0;
}

}  // namespace

// The policy is dereferenced without a test, so the verdict functions check it for null before
// they come here.
int block_verdict(const qellib_policy* policy) {
  return policy->mode == QELLIB_MODE_AUDIT_ONLY ? kVerdictWarn : kVerdictDeny;
}

// The result is a view into the argument and lives no longer than its text. A path ending in '/'
// gives an empty tail.
std::string_view path_tail(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

namespace {

// True when a block rule names the multicall binary at epath itself rather
// than one of its applets: its written name ends in the binary's own name,
// and it is a bare name or leads to that very file. Such a rule blocks the
// binary under every name it is run by (the resolved path the events show,
// a link to it such as /bin/busybox, a bare name found through PATH);
// matching only the invoked name would let one form bypass a rule written
// with another.
bool names_multicall_binary(const qellib_rule& rule, const char* epath) {
  if (rule.kind != 'f' || rule.path == nullptr || rule.epath == nullptr) return false;
  // This keeps applet links apart from the binary: a rule for /bin/ls that resolves to
  // /usr/bin/busybox has the tail "ls", not "busybox", and so goes on to the applet comparison in
  // block_exec_verdict.
  if (path_tail(rule.path) != path_tail(epath)) return false;
  return rule.epath[0] != '/' || strcmp(rule.epath, epath) == 0;
}

}  // namespace

// UTLS_match takes the name before the pattern and returns 0 on a match. Kinds other than 'f' and
// '*', such as directory rules, match nothing here.
bool rule_names(const qellib_rule& rule, const char* pattern, const char* name) {
  if (pattern == nullptr || name == nullptr) return false;
  if (rule.kind == 'f') return strcmp(pattern, name) == 0;
  if (rule.kind == '*') return UTLS_match(name, pattern) == 0;
  return false;
}

bool rule_matches_exec(const qellib_rule& rule, const char* epath) {
  if (epath == nullptr || rule.epath == nullptr) return false;
  // The first character of rule.epath picks the comparison: an absolute rule is held against the
  // whole resolved path, any other against its last component. So "nc" matches /opt/tools/nc,
  // while /usr/bin/nc does not match /tmp/nc.
  if (rule.epath[0] == '/') return rule_names(rule, rule.epath, epath);
  const char* slash = strrchr(epath, '/');
  if (slash == nullptr) return false;
  return rule_names(rule, rule.epath, slash + 1);
}

int allow_exec_verdict(const qellib_policy* policy, const ExecFacts& f, bool* mismatch) {
  if (policy == nullptr) return kVerdictAllow;
  // Root is left to allow_root_exec_verdict when the lists are separate; that function tests the
  // opposite condition, so one process is judged by one of the two lists.
  if (f.euid == 0 && policy->separate_executables) return kVerdictAllow;
  // An empty allow list means no restriction, not that everything is denied.
  if (policy->n_allow_executables == 0 || f.epath == nullptr || f.path == nullptr ||
      policy->rules == nullptr)
    return kVerdictAllow;
  for (uint32_t i = 0; i < policy->nrules; ++i) {
    const qellib_rule& r = policy->rules[i];
    if (r.mode != QELLIB_RULE_ALLOW_EXEC) continue;
    // For a multicall binary the resolved path is the same for all applets, so the invoked name is
    // judged instead. A bare rule "ls" is compared with the tail of /bin/ls, an absolute rule with
    // the whole invoked path.
    if (f.multicall) {
      if (r.path == nullptr) continue;
      const char* target = f.path;
      if (r.path[0] != '/') {
        const char* slash = strrchr(f.path, '/');
        target = slash != nullptr ? slash + 1 : f.path;
      }
      if (rule_names(r, r.path, target)) return kVerdictAllow;
      continue;
    }
    if (!rule_matches_exec(r, f.epath)) continue;
    if (digest_accepts(r, f.digest)) return kVerdictAllow;
    // A mismatch does not end the loop, since a later rule may still allow the file. With digest
    // cd34, a rule for ab12 sets the flag and a following plain rule "id" returns allow with the
    // flag still set. An unknown digest is not reported as a mismatch.
    if (mismatch != nullptr && f.digest != nullptr) *mismatch = true;
  }
  return block_verdict(policy);
}

int allow_root_exec_verdict(const qellib_policy* policy, const ExecFacts& f, bool* mismatch) {
  if (policy == nullptr || f.euid != 0 || !policy->separate_executables) return kVerdictAllow;
  if (policy->n_allow_root_executables == 0 || policy->rules == nullptr || f.epath == nullptr)
    return kVerdictAllow;
  for (uint32_t i = 0; i < policy->nrules; ++i) {
    const qellib_rule& r = policy->rules[i];
    if (r.mode != QELLIB_RULE_ALLOW_ROOT_EXEC) continue;
    if (f.multicall) {
      if (r.path != nullptr && f.path != nullptr && strcmp(f.path, r.path) == 0)
        return kVerdictAllow;
      continue;
    }
    if (!rule_matches_exec(r, f.epath)) continue;
    if (digest_accepts(r, f.digest)) return kVerdictAllow;
    if (mismatch != nullptr && f.digest != nullptr) *mismatch = true;
  }
  return block_verdict(policy);
}

int block_exec_verdict(const qellib_policy* policy, const ExecFacts& f) {
  if (policy == nullptr || !policy->enabled || policy->n_block_executables == 0 ||
      policy->rules == nullptr || f.epath == nullptr)
    return kVerdictAllow;
  // The applet's name as an absolute path; a bare invoked name counts as /bin's.
  char built[1024];
  // A missing invoked name becomes empty text, so the string calls below never see null.
  const char* invoked = f.path != nullptr ? f.path : "";
  bool have_built = false;
  if (f.multicall) {
    if (invoked[0] == '/') {
      have_built = strlen(invoked) < sizeof built;
      if (have_built) strcpy(built, invoked);
    } else {
      size_t n = strlen(invoked);
      // The buffer must hold "/bin/", the name and its terminator: n may be at most 1018, as 5 +
      // 1018 + 1 = 1024. The invoked name "nc" becomes "/bin/nc".
      have_built = n + 5 < sizeof built;
      if (have_built) {
        memcpy(built, "/bin/", 5);
        memcpy(built + 5, invoked, n + 1);
      }
    }
  }
  for (uint32_t i = 0; i < policy->nrules; ++i) {
    const qellib_rule& r = policy->rules[i];
    if (r.mode != QELLIB_RULE_BLOCK_EXEC) continue;
    if (!f.multicall) {
      // A rule with a digest names that content at that path only.
      if (rule_matches_exec(r, f.epath) &&
          (r.digest == nullptr || (f.digest != nullptr && strcmp(r.digest, f.digest) == 0)))
        return block_verdict(policy);
      continue;
    }
    if (r.path == nullptr) continue;
    // This comes before the applet comparison so that a rule for the binary itself also blocks a
    // call made as /bin/ls.
    if (names_multicall_binary(r, f.epath)) return block_verdict(policy);
    // The resolved path only decides which form is compared; the text compared is the rule's
    // written path. A rule /bin/nc resolving to /usr/bin/busybox does not equal the invoked "nc"
    // but does equal the built "/bin/nc".
    if (starts_with_slash(r.epath)) {
      if (rule_names(r, r.path, invoked) || (have_built && rule_names(r, r.path, built)))
        return block_verdict(policy);
    } else if (have_built) {
      std::string_view tail = path_tail(built);
      char name[1024];
      // The tail is part of built, which is terminated within 1024 bytes, so the tail and its own
      // terminator fit in name.
      memcpy(name, tail.data(), tail.size());
      name[tail.size()] = '\0';
      if (rule_names(r, r.path, name)) return block_verdict(policy);
    }
  }
  return kVerdictAllow;
}

bool is_fileless_exec(const char* epath, const char* path) {
  auto memory_backed = [](const char* p) {
    // Only the start of the path counts; 7 and 9 are the lengths of the two prefixes, so
    // /tmp/memfd:x is not memory backed.
    return p != nullptr && (strncmp(p, "/memfd:", 7) == 0 || strncmp(p, "/dev/shm/", 9) == 0);
  };
  if (memory_backed(epath)) return true;
  return memory_backed(path);
}

int fileless_exec_verdict(const qellib_policy* policy, const char* epath, const char* path) {
  if (policy == nullptr || !policy->enabled || !policy->block_fileless_exec) return kVerdictAllow;
  return is_fileless_exec(epath, path) ? block_verdict(policy) : kVerdictAllow;
}

bool lockdown_white_listed(const qellib_policy* policy, const char* path) {
  if (policy == nullptr || path == nullptr) return false;
  const qellib_str_list& wl = policy->exec_lockdown_white_list;
  if (wl.count <= 0 || wl.items == nullptr) return false;
  const char* slash = strrchr(path, '/');
  const char* tail = slash != nullptr ? slash + 1 : path;
  for (int32_t i = 0; i < wl.count; ++i) {
    const char* entry = wl.items[i];
    if (entry == nullptr) continue;
    // An absolute entry is matched against the whole path, any other against the last component:
    // "app" lists /srv/app but not /srv/app2.
    if (UTLS_match(entry[0] == '/' ? path : tail, entry) == 0) return true;
  }
  return false;
}

bool inside_target_mount(std::string_view mounts, const char* path, std::string_view* dir_out) {
  if (path == nullptr) return false;
  std::string_view p(path);
  while (!mounts.empty()) {
    size_t comma = mounts.find(',');
    // Without a comma, find gives npos and substr takes all that is left; the next line then
    // empties the list and ends the loop.
    std::string_view dir = mounts.substr(0, comma);
    mounts = comma == std::string_view::npos ? std::string_view() : mounts.substr(comma + 1);
    // An empty item, as in "/mnt/a,,/data", must be skipped because every path starts with the
    // empty string.
    if (dir.empty()) continue;
    if (p.starts_with(dir)) {
      // The directory handed back is a view into the caller's mounts text. It is left untouched
      // when nothing matches.
      if (dir_out != nullptr) *dir_out = dir;
      return true;
    }
  }
  return false;
}

// Each part is read up to its first character that is not a digit, so "junk" gives 0 and 0. The
// fraction is taken as a whole number without scaling: ".123456" gives 123456, ".5" gives 5, and
// digits past the sixth are dropped.
CreationTime parse_creation_time(std::string_view text) {
  CreationTime t{0, 0};
  size_t dot = text.find('.');
  std::string_view sec = text.substr(0, dot).substr(0, 19);
  for (char c : sec) {
    if (c < '0' || c > '9') break;
    t.sec = t.sec * 10 + (c - '0');
  }
  if (dot != std::string_view::npos) {
    std::string_view frac = text.substr(dot + 1).substr(0, 6);
    for (char c : frac) {
      if (c < '0' || c > '9') break;
      t.usec = t.usec * 10 + (c - '0');
    }
  }
  return t;
}

bool changed_after_creation(int64_t ctime_sec, int64_t ctime_nsec, const CreationTime& created) {
  if (ctime_sec < created.sec) return false;
  if (ctime_sec > created.sec) return true;
  // A zero fraction is taken as unknown, so a change within the same second does not count as
  // later.
  if (created.usec == 0) return false;
  // Microseconds are scaled to nanoseconds: with usec 250000, a change at 250000001 is later and
  // one at 250000000 is not.
  return ctime_nsec > created.usec * 1000;
}

// The id is searched with a space on both sides, so 1000 is not found in " 10001 ". The list must
// therefore begin and end with a space too, or its outer ids are missed.
bool uid_listed(std::string_view list, uint32_t uid) {
  char text[kDecimalDigits + 2];
  size_t n = 0;
  text[n++] = ' ';
  n += write_decimal(text + n, uid);
  text[n++] = ' ';
  return list.find(std::string_view(text, n)) != std::string_view::npos;
}

int allow_uid_verdict(std::string_view list, bool enforce, uint32_t ruid, uint32_t euid) {
  if (list.empty()) return kVerdictAllow;
  // Both ids must be listed: user 1000 running a set-user-id root program has euid 0 and is not
  // covered by " 1000 ".
  if (uid_listed(list, ruid) && uid_listed(list, euid)) return kVerdictAllow;
  if (uid_listed(list, 0)) return kVerdictAllow;
  return enforce ? kVerdictDeny : kVerdictWarn;
}

bool is_pid_name(const char* name) {
  if (name == nullptr || *name == '\0') return false;
  for (const char* c = name; *c != '\0'; ++c)
    if (*c < '0' || *c > '9') return false;
  return true;
}

int32_t usable_process_limit(const qellib_policy* policy) {
  if (policy == nullptr) return 0;
  // The cast turns values above the signed range negative, so 0xFFFFFFFF becomes -1 and gives 0,
  // as 65535 does. Zero tells the caller that there is no usable limit.
  int32_t limit = static_cast<int32_t>(policy->max_processes);
  return limit > 0 && limit < 65535 ? limit : 0;
}

}  // namespace qel
