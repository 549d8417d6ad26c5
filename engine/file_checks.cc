// File checks: blocked files, read-only files, monitored files and the
// serverless tripwire, each walking the loaded policies in load order. The
// callers hold the policy lock.
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

#include "core/internal.h"
#include "core/locks.h"
#include "core/native.h"
#include "engine/file_internal.h"
#include "policy/model.h"
#include "policy/state.h"
#include "qellib/audit.h"
#include "qellib/file.h"
#include "qellib/policy.h"
#include "qellib/userdb.h"

namespace qel {
namespace {

constexpr size_t kNameBuf = 1024;  // names the checks build: at most 1023 characters

// The same test for an unset list as the four exported list functions make: a positive count with
// a null first item still means no list was configured.
bool list_given(const qellib_str_list& l) { return l.count >= 1 && l.items != nullptr && l.items[0] != nullptr; }

bool empty(const char* s) { return s == nullptr || *s == '\0'; }

// A name without a slash is returned whole, so a bare command name can be compared the same way as
// a full path.
const char* last_component(const char* s) {
  const char* slash = strrchr(s, '/');
  return slash != nullptr ? slash + 1 : s;
}

const char* proc_name() {
  const char* p = qellib_get_procname();
  return p != nullptr ? p : "";
}

// One candidate against one process-list entry.
bool process_entry_matches(const char* entry, const char* candidate) {
  if (entry == nullptr || candidate == nullptr) return false;
  // UTLS_match returns 0 on a match. An entry starting with '/' is compared with the whole
  // candidate, others with its last component: "python3*" covers "/usr/bin/python3.9", while
  // "/opt/python3*" does not.
  if (entry[0] == '/') return UTLS_match(candidate, entry) == 0;
  return UTLS_match(last_component(candidate), entry) == 0;
}

// Either name is enough for a hit. orig may be null or empty, which leaves only proc to compare,
// and null entries inside the list are skipped rather than ending it.
bool process_in(const char* proc, const char* orig, char** list, int count) {
  for (int i = 0; i < count; ++i) {
    if (list[i] == nullptr) continue;
    if (process_entry_matches(list[i], proc)) return true;
    if (!empty(orig) && process_entry_matches(list[i], orig)) return true;
  }
  return false;
}

bool user_in(const char* name, char** list, int count) {
  for (int i = 0; i < count; ++i)
    if (list[i] != nullptr && strcmp(list[i], name) == 0) return true;
  return false;
}

// The four scoping lists of one rule family.
struct Scope {
  // These are references into the policy, not copies, so a Scope must not outlive the policy it
  // was built from. Each check builds one on the stack for a single decision.
  const qellib_str_list& users;
  const qellib_str_list& exc_users;
  const qellib_str_list& procs;
  const qellib_str_list& exc_procs;
};

// True when the rule does not apply to the current user: an include list is given and lacks the
// user, or the exception list names them. With users = {alice} and exc_users empty, bob is
// bypassed and alice is not.
bool bypassed_by_user(const Scope& s, const char* path) {
  // With neither list set the rule applies to everyone, so the user lookup is skipped.
  if (!list_given(s.users) && !list_given(s.exc_users)) return false;
  const char* user = effective_user_name();
  // An unknown user name gives no bypass, so the rule stays in force.
  if (empty(user)) return false;
  bool bypass = !is_user_in_list(user, s.users.items, s.users.count) ||
                is_user_in_exception_list(user, s.exc_users.items, s.exc_users.count);
  if (bypass) qellib_debug("Path '%s' bypassed by user name", path);
  return bypass;
}

// Follows the same logic as bypassed_by_user, but on the process name, and an empty process name
// likewise leaves the rule in force.
bool bypassed_by_process(const Scope& s, const char* path) {
  if (!list_given(s.procs) && !list_given(s.exc_procs)) return false;
  const char* proc = proc_name();
  if (empty(proc)) return false;
  const char* orig = qellib_get_orig_procname();
  // An original name equal to the current one adds nothing, and dropping it saves matching each
  // list entry twice.
  if (orig != nullptr && strcmp(orig, proc) == 0) orig = nullptr;
  bool bypass = !is_process_in_list(proc, orig, s.procs.items, s.procs.count) ||
                is_process_in_exception_list(proc, orig, s.exc_procs.items, s.exc_procs.count);
  if (bypass) qellib_debug("Path '%s' bypassed by process name", path);
  return bypass;
}

void log_verdict(const char* fn, const char* what, const qellib_policy* p, const char* path, int v) {
  qellib_debug("%s: %s '%s' policy '%s' verdict %d", fn, what, path != nullptr ? path : "",
               p != nullptr ? p->name : "", v);
}

// A directory rule (text ending in '/') covers everything below it and the
// directory itself, so the protected directory cannot be renamed or removed.
bool dir_rule_matches(const char* path, const char* rule) {
  // For the rule "/etc/app/" n is 9. "/etc/app/x" matches by prefix, and "/etc/app" matches below
  // because its length is 8 and those 8 characters agree. "/etc/application" fails both tests,
  // since its ninth character is 'l' and not '/'.
  size_t n = strlen(rule);
  if (strncmp(path, rule, n) == 0) return true;
  return n > 1 && rule[n - 1] == '/' && strlen(path) == n - 1 && strncmp(path, rule, n - 1) == 0;
}

// Prefers epath and falls back to path. Both may be null, which is why the callers test the result
// before using it.
const char* rule_text(const qellib_rule& r) { return r.epath != nullptr ? r.epath : r.path; }

// Read-only and read-only-exception rules: 'd' directory, '*' pattern, 'f' exact.
bool readonly_rule_matches(const qellib_rule& r, const char* path) {
  const char* t = rule_text(r);
  if (t == nullptr) return false;
  switch (r.kind) {
    case '*':
      return UTLS_match(path, t) == 0;
    case 'd':
      return dir_rule_matches(path, t);
    case 'f':
      return strcmp(path, t) == 0;
    default:
      return false;
  }
}

// A rule under the process's own "/proc/self/" also names the same entries
// through the process's numeric /proc directory.
bool proc_self_rule_matches(const qellib_rule& r, const char* path) {
  const char* t = rule_text(r);
  // A path already spelled with "/proc/self/" is left to readonly_rule_matches, which compares it
  // with the rule text directly.
  if (t == nullptr || strncmp(path, "/proc/", 6) != 0 || strncmp(path, "/proc/self/", 11) == 0) return false;
  if (strncmp(t, "/proc/self/", 11) != 0) return false;
  char own[kNameBuf];
  // The offset 11 skips "/proc/self/". In process 1234 the rule "/proc/self/mem" becomes
  // "/proc/1234/mem". A result that does not fit the buffer counts as no match.
  if (!format_bounded(own, sizeof own, "/proc/%d/%s", current_pid(), t + 11)) return false;
  return dir_rule_matches(path, own) || strncmp(path, own, strlen(own)) == 0;
}

// Monitored and monitored-exception rules.
bool monitor_rule_matches(const qellib_rule& r, const char* path) {
  const char* t = rule_text(r);
  if (t == nullptr) return false;
  switch (r.kind) {
    case 'd':
      return dir_rule_matches(path, t);
    case '*':
    case 'f': {
      const char* subject = path;
      // A rule text without a leading slash is compared with the last component only, so "*.key"
      // covers "/srv/a/b.key". A path with no slash cannot match such a rule.
      if (t[0] != '/') {
        const char* slash = strrchr(path, '/');
        if (slash == nullptr) return false;
        subject = slash + 1;
      }
      return r.kind == '*' ? UTLS_match(subject, t) == 0 : strcmp(subject, t) == 0;
    }
    default:
      qellib_debug("error: unexpected rule kind '%c'", r.kind);
      return false;
  }
}

// The entry pointer is written only on a hit, so a caller trying several keys keeps its old value
// until one is found. A control may have patterns but no hash, hence the null test.
bool in_hash(qellib_block_file_control* c, const char* key, qellib_block_file** entry) {
  if (key == nullptr || c->hash == nullptr) return false;
  auto* e = static_cast<qellib_block_file*>(HASH_search(c->hash, key));
  if (e == nullptr) return false;
  qellib_debug("found %s in hash table", key);
  *entry = e;
  return true;
}

// The names of one file to look up, each once: callers often pass the same
// text as several of them, and every lookup walks the patterns again.
struct DistinctKeys {
  // Holds the caller's pointers without copying the text, so the strings must outlive this object.
  // Only the first n slots are set. The order of first appearance is kept: ("/bin/ls", "/bin/ls",
  // "ls") gives n = 2 with "/bin/ls" first.
  const char* keys[3];
  int n = 0;
  DistinctKeys(const char* a, const char* b, const char* c) {
    for (const char* k : {a, b, c}) {
      bool seen = k == nullptr;
      for (int i = 0; i < n && !seen; ++i) seen = keys[i] == k || strcmp(keys[i], k) == 0;
      if (!seen) keys[n++] = k;
    }
  }
};

// Keys are tried in order and the first hit supplies the entry, so the order given to DistinctKeys
// decides which record wins when several names are listed.
bool in_hash_any(qellib_block_file_control* c, const DistinctKeys& k, qellib_block_file** entry) {
  for (int i = 0; i < k.n; ++i)
    if (in_hash(c, k.keys[i], entry)) return true;
  return false;
}

// qellib_path_match_pattern with the last component of path already found.
bool path_matches_pattern(const char* path, const char* last, const char* pattern) {
  qellib_debug3("qellib_path_match_pattern , path: %s, pattern: %s", path, pattern);
  // Here last is null when the path has no slash. The whole path has then already been tried, and
  // a second match would repeat it.
  return UTLS_match(path, pattern) == 0 || (last != nullptr && UTLS_match(last, pattern) == 0);
}

bool in_list(qellib_block_file_control* c, const char* const* keys, int nkeys, qellib_block_file** entry) {
  // Every pattern is matched against each key and its last component:
  // those are found once, not once per pattern.
  constexpr int kKept = 3;  // as many as DistinctKeys holds
  const char* lasts[kKept] = {nullptr, nullptr, nullptr};
  auto last_of = [](const char* key) -> const char* {
    const char* slash = key != nullptr ? strrchr(key, '/') : nullptr;
    return slash != nullptr ? slash + 1 : nullptr;
  };
  for (int i = 0; i < nkeys && i < kKept; ++i) lasts[i] = last_of(keys[i]);
  for (LIST_node* n = c->list; n != nullptr; n = n->next) {
    auto* e = static_cast<qellib_block_file*>(n->data);
    if (e == nullptr || e->file == nullptr) continue;
    // Patterns form the outer loop, so the earliest pattern in the list that fits any key wins,
    // whatever the order of the keys. This matters because the winning entry supplies the package
    // name.
    for (int i = 0; i < nkeys; ++i) {
      // Keys beyond the kept three are still handled, with their last component worked out on the
      // spot.
      const char* last = i < kKept ? lasts[i] : last_of(keys[i]);
      if (keys[i] != nullptr && path_matches_pattern(keys[i], last, e->file)) {
        qellib_debug("found %s in files list", keys[i]);
        *entry = e;
        return true;
      }
    }
  }
  return false;
}

bool control_contains(qellib_block_file_control* c, const char* path, const char* epath,
                      const char* fullpath, const char* origpath, qellib_block_file** entry) {
  // An absent or empty control contains nothing, which makes a policy without exceptions cheap to
  // check.
  if (c == nullptr || c->count == 0) return false;
  return qellib_is_path_in_file_block_control(path, epath, fullpath, origpath, c, entry) == 1;
}

// The policy list's enabled records, in load order.
template <typename Fn>
void for_each_enabled(Fn fn) {
  // The callback returns nothing and cannot stop the walk. Callers that want only the first hit
  // keep a flag and return early once it is set.
  for_each_enabled_policy(pstate().policies, fn);
}

// Decides whether the policy monitors this kind of operation. The action is searched for keywords,
// and each keyword found needs its bit in monitored_files_type. An empty action, or one with none
// of the keywords, is accepted.
bool action_selected(const qellib_policy* p, const char* action) {
  if (empty(action)) return true;
  uint32_t t = p->monitored_files_type;
  if (strstr(action, "open read") != nullptr && !(t & QELLIB_MONITOR_READ)) return false;
  if (strstr(action, "open write") != nullptr && !(t & QELLIB_MONITOR_MODIFY)) return false;
  if (strstr(action, "attribute") != nullptr && !(t & QELLIB_MONITOR_ATTRIBUTES)) return false;
  if (strstr(action, "create") != nullptr && !(t & QELLIB_MONITOR_CREATE)) return false;
  if (strstr(action, "delete") != nullptr && !(t & QELLIB_MONITOR_DELETE)) return false;
  return true;
}

}  // namespace

namespace {

// The literal directory part of a rule text: up to the last '/' before the
// first wildcard (the whole text when it has none).
size_t literal_length(const char* t) {
  // For "/etc/ab*" the wildcard is at index 7, and walking back to just after the last slash gives
  // 5, the length of "/etc/". A text without a wildcard returns its full length, and a pattern
  // with no slash before the wildcard returns 0.
  size_t wild = strcspn(t, "*?[");
  if (t[wild] == '\0') return wild;
  while (wild > 0 && t[wild - 1] != '/') --wild;
  return wild;
}

// True when the rule text t (a path, a directory ending in '/', or a
// pattern) names something strictly below dir; out gets a name below dir
// that the rule covers.
bool rule_below(const char* t, const char* dir, char* out, size_t size) {
  if (t == nullptr || t[0] != '/') return false;
  size_t n = literal_length(t);
  size_t d = strlen(dir);
  while (d > 1 && dir[d - 1] == '/') --d;
  // Strictly below: dir, a slash, and at least one more character.
  size_t need = d == 1 ? 1 : d + 1;
  // The slash test after the prefix keeps "/etc2/x" from counting as below "/etc". The root is
  // exempt because its single character already is that slash.
  if (n <= need || strncmp(t, dir, d) != 0 || (d != 1 && t[d] != '/')) return false;
  size_t len = strcspn(t, "*?[");
  if (t[len] != '\0') len = n;  // a pattern: its literal directory
  while (len > 1 && t[len - 1] == '/') --len;
  // A name that does not fit with its terminator counts as not found, and out is left untouched.
  if (len + 1 > size) return false;
  memcpy(out, t, len);
  out[len] = '\0';
  return true;
}

}  // namespace

// Looks for a protected name under dir in each enabled policy: first the read-only rules, then the
// blocked-file patterns, then the blocked-file hash. The first hit fills out and ends the search.
// Exception entries and user or process scoping are not consulted, so a hit means a rule covers
// something there, not that the current process would be refused.
bool protected_path_below(const char* dir, char* out, size_t size) {
  bool found = false;
  for_each_enabled([&](qellib_policy* p) {
    if (found) return;
    for (uint32_t i = 0; i < p->nrules && !found && p->rules != nullptr; ++i) {
      const qellib_rule& r = p->rules[i];
      // The result is assigned rather than combined, which is correct only because the loop
      // condition stops as soon as found is true.
      if (r.mode == QELLIB_RULE_READONLY) found = rule_below(rule_text(r), dir, out, size);
    }
    qellib_block_file_control* c = p->block_files;
    if (found || c == nullptr) return;
    for (LIST_node* n = c->list; n != nullptr && !found; n = n->next) {
      auto* e = static_cast<qellib_block_file*>(n->data);
      if (e != nullptr) found = rule_below(e->file, dir, out, size);
    }
    if (found || c->hash == nullptr) return;
    HASHITER* it = HASHITER_init(c->hash);
    if (it == nullptr) return;
    // The loop ends through its condition and not by returning, so the iterator is released below
    // on a hit as well.
    for (void* d = HASHITER_first(it); d != nullptr && !found; d = HASHITER_next(it)) {
      auto* e = static_cast<qellib_block_file*>(d);
      found = rule_below(e->file, dir, out, size);
    }
    HASHITER_term(it);
  });
  return found;
}

bool path_monitored_anywhere(const char* path) {
  bool any = false;
  for_each_enabled([&](qellib_policy* p) {
    // The helper returns 0 for a monitored path. Its answer already takes exceptions and scoping
    // into account, so the result is specific to the current user and process.
    if (!any && p->n_monitored_files > 0 && qellib_monitor_aux(p, path) == 0) any = true;
  });
  return any;
}

namespace {

// True when monitoring applies at all (takes the policy lock, which every
// load pass holds while it changes the flags).
bool monitoring_on() {
  // Most calls find monitoring off in the flags the last pass published.
  if (!(published_controls() & CTL_MONITORED_FILES)) return false;
  // The published flags are read without the lock, so a positive answer is confirmed here. The
  // lock is released on return and the policies may change before the caller takes it again, which
  // is why qellib_monitor tests the policy count once more.
  PolicyLockGuard lock;
  return (pstate().controls_flag & CTL_MONITORED_FILES) != 0 && pstate().policies.count != 0;
}

}  // namespace

// Uses the effective user id, so the rules follow a process that has switched its effective user.
// Returns null when the id has no account record, and the name belongs to that record, so callers
// must not free it.
const char* effective_user_name() {
  auto fn = ensure_native(_C_geteuid, "geteuid");
  // Falls back to calling geteuid directly when the native function cannot be resolved.
  uid_t uid = fn != nullptr ? fn() : geteuid();
  qellib_passwd* pw = qellib_findpwuid(static_cast<uint32_t>(uid));
  return pw != nullptr ? pw->pw_name : nullptr;
}

// Asks each enabled policy and audits each one that does not allow the file, without stopping at
// the first refusal. With verdicts warn, deny, warn from three policies, three events are written
// and the result is deny, because a later warning does not lower it. A warning alone sets only
// reported.
FileCheck judge_block_file(const char* category, const char* action, const char* epath, const char* path,
                           const char* origpath, const char* process, char* command, char** digest) {
  FileCheck result;
  if (epath == nullptr || path == nullptr) return result;
  for_each_enabled([&](qellib_policy* p) {
    int v = qellib_check_block_file_aux(p, epath, path, origpath);
    if (v == kVerdictAllow) return;
    // Must come before the audit call, so that the event is written with the deciding policy
    // active.
    set_active_policy(p);
    log_verdict("qellib_check_block_file", "file", p, epath, v);
    // Reads the package name that qellib_check_block_file_aux stored for this match, so nothing
    // that changes it may run in between. A match with a package is audited under the package
    // control, others under the plain file control.
    int control = qellib_get_act_package_name() != nullptr ? QELLIB_CONTROL_BLOCK_FILES_PACKAGE : QELLIB_CONTROL_BLOCK_FILES;
    qellib_audit(category, action, epath, digest, process, command, v, QELLIB_REASON_BLOCKED_FILE, control);
    result.reported = true;
    if (v == kVerdictDeny) result.verdict = kVerdictDeny;
  });
  return result;
}

// Works like judge_block_file for the read-only rules: each policy that objects is audited, and
// one deny fixes the result. Policies with no read-only files are skipped before their rules are
// walked.
FileCheck judge_readonly_file(const char* category, const char* action, const char* path,
                              const char* process) {
  FileCheck result;
  if (path == nullptr || pstate().policies.count == 0) return result;
  for_each_enabled([&](qellib_policy* p) {
    if (p->n_readonly_files == 0) return;
    int v = qellib_check_allow_file_aux(p, path);
    if (v == kVerdictAllow) return;
    set_active_policy(p);
    log_verdict("qellib_check_allow_file", "file", p, path, v);
    qellib_audit(category, action, path, nullptr, process, nullptr, v, QELLIB_REASON_BLOCKED_FILE,
                 QELLIB_CONTROL_READONLY_FILES);
    result.reported = true;
    if (v == kVerdictDeny) result.verdict = kVerdictDeny;
  });
  return result;
}

// Depends on the single function policy and not on the loaded policy list. The path must equal the
// tripwire text exactly, with no pattern or directory matching.
FileCheck judge_access_tripwire(const char* category, const char* action, const char* path,
                                const char* process, char* command) {
  qellib_function_policy* fp = qellib_get_function_policy();
  if (fp == nullptr || fp->tripwire_filepath == nullptr || path == nullptr ||
      strcmp(path, fp->tripwire_filepath) != 0)
    return FileCheck{};
  qellib_set_act_policy_name(fp->name);
  qellib_set_act_policy_type(fp->type);
  // Without enforcement the returned verdict is itself a warning, unlike the two checks above,
  // where a warning shows only in reported.
  int v = fp->enforce ? kVerdictDeny : kVerdictWarn;
  qellib_audit(category, action, path, nullptr, process, command, v, QELLIB_REASON_EXEC_NOT_ALLOWED,
               QELLIB_CONTROL_TRIPWIRE);
  return FileCheck{v, true};
}

}  // namespace qel

using namespace qel;

extern "C" {

// An empty list or name answers 1, meaning not restricted. bypassed_by_user negates this result,
// so an unset include list does not bypass anyone.
QEL_API int is_user_in_list(const char* name, char** list, int count) {
  if (empty(name) || count < 1 || list == nullptr || list[0] == nullptr) return 1;
  return user_in(name, list, count) ? 1 : 0;
}

// An empty list or name answers 0 here, the opposite of is_user_in_list, because an unset
// exception list must exempt nobody.
QEL_API int is_user_in_exception_list(const char* name, char** list, int count) {
  if (empty(name) || count < 1 || list == nullptr || list[0] == nullptr) return 0;
  return user_in(name, list, count) ? 1 : 0;
}

// Like is_user_in_list, an unset list answers 1, so a rule without a process list applies to each
// process.
QEL_API int is_process_in_list(const char* proc, const char* orig, char** list, int count) {
  if (empty(proc) || count < 1 || list == nullptr || list[0] == nullptr) return 1;
  return process_in(proc, orig, list, count) ? 1 : 0;
}

// An unset list answers 0, so no process is exempt by default.
QEL_API int is_process_in_exception_list(const char* proc, const char* orig, char** list, int count) {
  if (empty(proc) || count < 1 || list == nullptr || list[0] == nullptr) return 0;
  return process_in(proc, orig, list, count) ? 1 : 0;
}

// Returns 1 on a match, the reverse of UTLS_match. The whole path is tried first, then its last
// component, so the pattern "nc" matches "/usr/bin/nc".
QEL_API int qellib_path_match_pattern(const char* path, const char* pattern) {
  if (path == nullptr || pattern == nullptr) return 0;
  qellib_debug3("qellib_path_match_pattern , path: %s, pattern: %s", path, pattern);
  if (UTLS_match(path, pattern) == 0) return 1;
  const char* slash = strrchr(path, '/');
  return slash != nullptr && UTLS_match(slash + 1, pattern) == 0 ? 1 : 0;
}

// Maps a cached bytecode file back to its source, so that a rule on the source also covers the
// cache. "/app/__pycache__/util.cpython-39.pyc" splits into "/app" and "util" and is looked up as
// "/app/util.py", first in the hash and then among the patterns.
QEL_API int qellib_check_pyc_file(const char* epath, qellib_block_file_control* control,
                                  qellib_block_file** entry) {
  if (entry == nullptr) {
    qellib_debug("input argument file_data is invalid");
    return 0;
  }
  if (empty(epath) || control == nullptr) return 0;
  std::string_view p(epath);
  constexpr std::string_view kCache = "/__pycache__/";
  if (p.size() <= 4 || !p.ends_with(".pyc") || p.size() < 14) return 0;
  size_t at = p.find(kCache);
  if (at == std::string_view::npos) return 0;
  std::string_view module = p.substr(at + kCache.size());
  size_t dot = module.find(".cpython");
  if (dot == std::string_view::npos) return 0;
  char source[kNameBuf];
  // The precisions cut both pieces out of the original string, which has no terminator at those
  // points. A source name too long for the buffer is treated as not listed.
  if (!format_bounded(source, sizeof source, "%.*s/%.*s.py", static_cast<int>(at), epath,
                      static_cast<int>(dot), module.data()))
    return 0;
  qellib_debug("%s: Built path %s from %s\n", "qellib_check_pyc_file", source, epath);
  if (in_hash(control, source, entry)) return 1;
  const char* keys[] = {source};
  return in_list(control, keys, 1, entry) ? 1 : 0;
}

// Exact names are looked up before patterns, so a hash entry wins over a pattern that also fits.
// On success the entry points to the matching record, which stays owned by the control.
QEL_API int qellib_is_path_in_file_block_control(const char* path, const char* epath,
                                                 const char* fullpath, const char* origpath,
                                                 qellib_block_file_control* control,
                                                 qellib_block_file** entry) {
  if (entry == nullptr) {
    qellib_debug("input argument file_data is invalid");
    return 0;
  }
  if (control == nullptr) return 0;
  // A multicall binary serves many commands from one executable, so matching epath would treat
  // them as one. The branch for such a binary drops epath from the keys and uses fullpath instead,
  // which tells the commands apart.
  if (!is_multicall_path(epath)) {
    if (qellib_check_pyc_file(epath, control, entry)) {
      qellib_debug("found %s in pyc files", epath);
      return 1;
    }
    if (in_hash_any(control, DistinctKeys(epath, path, origpath), entry)) return 1;
    DistinctKeys listed(path, epath, origpath);
    return in_list(control, listed.keys, listed.n, entry) ? 1 : 0;
  }
  DistinctKeys keys(path, fullpath, origpath);
  if (in_hash_any(control, keys, entry)) return 1;
  return in_list(control, keys.keys, keys.n, entry) ? 1 : 0;
}

// Judges one policy in a fixed order: exceptional files, blocked files, user and process scope,
// then policy_verdict. As a side effect it sets the active package name, which judge_block_file
// reads when it chooses the audit control.
QEL_API int qellib_check_block_file_aux(qellib_policy* p, const char* epath, const char* path,
                                        const char* origpath) {
  if (p == nullptr || !p->enabled || p->block_files == nullptr || p->block_files->count == 0)
    return kVerdictAllow;
  if (path == nullptr) path = epath;
  char fullpath[kNameBuf];
  const char* full = path;
  if (path != nullptr && path[0] != '/') {
    // A relative name is given a "/bin/" form, so "ls" can also be looked up as "/bin/ls". If that
    // does not fit, the full name is left empty instead of being cut short.
    if (!format_bounded(fullpath, sizeof fullpath, "/bin/%s", path)) fullpath[0] = '\0';
    full = fullpath;
  }
  qellib_block_file* entry = nullptr;
  // Exceptions are tested first, so a file named in both controls is allowed.
  if (control_contains(p->exceptional_block_files, path, epath, full, origpath, &entry)) {
    qellib_debug("file '%s' is in exceptional paths.", path);
    return kVerdictAllow;
  }
  entry = nullptr;
  if (!control_contains(p->block_files, path, epath, full, origpath, &entry)) return kVerdictAllow;
  qellib_set_act_package_name(entry != nullptr ? entry->package_name : nullptr);
  qellib_debug("file '%s' is in block files control. package-name: %s ", path,
               entry != nullptr && entry->package_name != nullptr ? entry->package_name : "");
  int v = kVerdictDeny;
  Scope s{p->block_files_users, p->exceptional_block_files_users, p->block_files_processes,
          p->exceptional_block_files_processes};
  if (bypassed_by_user(s, path) || bypassed_by_process(s, path)) v = kVerdictAllow;
  // A bypassed match is not reported: its package name must not reach a later event.
  if (v == kVerdictAllow) qellib_set_act_package_name(nullptr);
  // Applied after the bypass, so that policy_verdict works on the scoped result and not on the raw
  // match.
  v = policy_verdict(p, v);
  log_verdict("qellib_check_block_file_aux", "action", p, path, v);
  return v;
}

QEL_API int qellib_check_block_file(const char* category, const char* action, const char* epath,
                                    const char* path, const char* origpath, const char* process,
                                    char* command, char** digest) {
  return judge_block_file(category, action, epath, path, origpath, process, command, digest).verdict;
}

QEL_API int qellib_check_allow_file_aux(qellib_policy* p, const char* path) {
  if (p == nullptr || path == nullptr || p->rules == nullptr) return kVerdictAllow;
  int v = kVerdictAllow;
  bool have_exceptions = false;
  for (uint32_t i = 0; i < p->nrules; ++i) {
    const qellib_rule& r = p->rules[i];
    // The loop goes on after the first read-only match because it also has to notice exception
    // rules later in the array. Once v is deny, the test below skips further matching.
    if (r.mode == QELLIB_RULE_EXC_READONLY) have_exceptions = true;
    if (v == kVerdictAllow && r.mode == QELLIB_RULE_READONLY &&
        (readonly_rule_matches(r, path) || proc_self_rule_matches(r, path)))
      v = kVerdictDeny;
  }
  // Exceptions get a second pass of their own, so they override a read-only rule wherever they
  // stand in the array. The pass is skipped when nothing matched or no exception exists.
  if (v == kVerdictDeny && have_exceptions) {
    for (uint32_t i = 0; i < p->nrules; ++i) {
      const qellib_rule& r = p->rules[i];
      if (r.mode == QELLIB_RULE_EXC_READONLY && readonly_rule_matches(r, path)) {
        v = kVerdictAllow;
        break;
      }
    }
  }
  if (v == kVerdictDeny) {
    Scope s{p->readonly_files_users, p->exceptional_readonly_files_users, p->readonly_files_processes,
            p->exceptional_readonly_files_processes};
    if (bypassed_by_user(s, path) || bypassed_by_process(s, path)) v = kVerdictAllow;
  }
  v = policy_verdict(p, v);
  log_verdict("qellib_check_allow_file_aux", "action", p, path, v);
  return v;
}

QEL_API int qellib_check_allow_file(const char* category, const char* action, const char* path,
                                    const char* process) {
  return judge_readonly_file(category, action, path, process).verdict;
}

// Returns 0 when the path is monitored for the current user and process and 1 when it is not, so
// callers compare with 0. A monitored rule must match first, then an exception rule or the scope
// can still withdraw it.
QEL_API int qellib_monitor_aux(qellib_policy* p, const char* path) {
  if (p == nullptr || path == nullptr || p->rules == nullptr || p->n_monitored_files == 0) return 1;
  bool monitored = false;
  for (uint32_t i = 0; i < p->nrules && !monitored; ++i)
    if (p->rules[i].mode == QELLIB_RULE_MONITORED && monitor_rule_matches(p->rules[i], path)) monitored = true;
  if (!monitored) return 1;
  if (p->n_exceptional_monitored_files > 0) {
    for (uint32_t i = 0; i < p->nrules; ++i)
      if (p->rules[i].mode == QELLIB_RULE_EXC_MONITORED && monitor_rule_matches(p->rules[i], path)) return 1;
  }
  Scope s{p->monitored_files_users, p->exceptional_monitored_files_users, p->monitored_files_processes,
          p->exceptional_monitored_files_processes};
  if (bypassed_by_process(s, path) || bypassed_by_user(s, path)) return 1;
  return 0;
}

// Writes one warning event for each policy that monitors the path. It returns 0 in each case,
// since monitoring reports an access and does not refuse it.
QEL_API int qellib_monitor(const char* category, const char* action, const char* path,
                           const char* process) {
  if (path == nullptr || pstate().policies.count == 0) return 0;
  for_each_enabled([&](qellib_policy* p) {
    // The cheap count and action tests come before the rule walk, so a policy that monitors only
    // reads costs little on an "open write" event.
    if (p->n_monitored_files == 0 || !action_selected(p, action)) return;
    if (qellib_monitor_aux(p, path) != 0) return;
    set_active_policy(p);
    qellib_audit(category, action, path, nullptr, process, nullptr, kVerdictWarn, QELLIB_REASON_FILE_MONITORED,
                 QELLIB_CONTROL_MONITORED_FILES);
  });
  return 0;
}

QEL_API int qellib_open_read_monitor(const char* category, int fd) {
  if (!monitoring_on()) return 0;
  char path[kPathBuf];
  // Returns 1 only when the descriptor has no resolvable path. The cases below where nothing is
  // reported return 0.
  if (!fd_path(fd, path, sizeof path)) return 1;
  struct stat st;
  // Opened directories are not reported, nor are descriptors that cannot be examined.
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) return 0;
  // Taken only after the descriptor has been examined, so the lock is not held across those system
  // calls. It is needed here because monitoring_on has already released its own.
  PolicyLockGuard lock;
  qellib_monitor(category, "open read", path, proc_name());
  return 0;
}

QEL_API int qellib_open_write_monitor(const char* category, const char* path) {
  if (!monitoring_on()) return 0;
  if (path == nullptr) return 1;
  char resolved[kPathBuf];
  resolve_at(AT_FDCWD, path, Follow::kYes, resolved, sizeof resolved);
  // Whether the file exists now decides between "open write" and "create", so this must run before
  // the open itself. Afterwards a new file would already exist and be reported as an ordinary
  // write.
  bool exists = access(resolved, F_OK) == 0;
  PolicyLockGuard lock;
  qellib_monitor(category, exists ? "open write" : "create", resolved, proc_name());
  return 0;
}

// The fourth parameter is unnamed and ignored: the decision rests on path alone.
QEL_API int qellib_fnwarden_check_access_tripwire(const char* category, const char* action,
                                                  const char* path, const char*, const char* process,
                                                  char* command) {
  return judge_access_tripwire(category, action, path, process, command).verdict;
}

}  // extern "C"
