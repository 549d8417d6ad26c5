// explain: how the policies of a directory laid out like the runtime
// directory judge one operation, through the library's own judgements and
// in this process: the load pass over the directory, then the checks the
// interposers run for that operation, each policy by itself so that the one
// that decided can be named. Nothing is sent to any agent.
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/context.h"
#include "core/identity.h"
#include "engine/internal.h"
#include "engine/net_internal.h"
#include "policy/internal.h"
#include "qellib/audit.h"
#include "qellib/context.h"
#include "qellib/core.h"
#include "qellib/digest.h"
#include "qellib/file.h"
#include "tools/common/events.h"
#include "tools/qelpolicy/commands.h"

namespace qel {
// From context/ (declared in context/internal.h, which cannot share a unit
// with policy/internal.h: both define kRuntimeRoot).
int read_cont_info_file_at(const char* root);
}  // namespace qel

namespace qelpolicy {
namespace {

// What decided one operation.
struct Finding {
  int verdict = QELLIB_VERDICT_ALLOW;
  std::string policy;  // empty: no policy objected
  std::string key;     // the policy key whose rule decided
  std::string rule;    // the rule's text, when it can be named
  int reason = -1;
  int control = -1;
};

// Keeps the first denial, else the first warning: the order the interposers
// combine them in (any denial refuses; warnings only report).
void take(Finding* best, const Finding& f) {
  if (f.verdict == QELLIB_VERDICT_ALLOW) return;
  if (best->verdict == QELLIB_VERDICT_DENY) return;
  if (best->verdict == QELLIB_VERDICT_WARN && f.verdict != QELLIB_VERDICT_DENY) return;
  *best = f;
}

template <typename Fn>
void each_enabled(Fn fn) {
  qel::for_each_policy(qel::pstate().policies, [&](qellib_policy* p) {
    if (p->enabled) fn(p);
  });
}

// The text of the first rule of class `mode` that names the program.
std::string exec_rule(const qellib_policy* p, uint8_t mode, const qel::ExecFacts& f) {
  for (uint32_t i = 0; i < p->nrules && p->rules != nullptr; ++i) {
    const qellib_rule& r = p->rules[i];
    if (r.mode != mode) continue;
    if (qel::rule_matches_exec(r, f.epath) || (f.path != nullptr && qel::rule_matches_exec(r, f.path)))
      return r.path != nullptr ? r.path : "";
    // A multicall binary's applets go by the name they were invoked by.
    if (f.multicall && f.path != nullptr && r.path != nullptr && qel::path_tail(f.path) == qel::path_tail(r.path))
      return r.path;
  }
  return "";
}

// The blocked-file entry that names a file, for the message.
std::string block_file_rule(qellib_policy* p, const char* epath, const char* path, const char* origpath) {
  qellib_block_file* entry = nullptr;
  if (qellib_is_path_in_file_block_control(path, epath, path, origpath, p->block_files, &entry) && entry != nullptr &&
      entry->file != nullptr)
    return entry->file;
  return "";
}

void check_block_files(Finding* best, const char* epath, const char* path, const char* origpath) {
  if ((qel::pstate().controls_flag & CTL_BLOCK_FILES) == 0) return;
  each_enabled([&](qellib_policy* p) {
    int v = qellib_check_block_file_aux(p, epath, path, origpath);
    if (v == QELLIB_VERDICT_ALLOW) return;
    bool package = qellib_get_act_package_name() != nullptr;
    take(best, {v, p->name, "block_files", block_file_rule(p, epath, path, origpath), QELLIB_REASON_BLOCKED_FILE,
                package ? QELLIB_CONTROL_BLOCK_FILES_PACKAGE : QELLIB_CONTROL_BLOCK_FILES});
  });
}

// The program an exec of `target` starts: a name without '/' is looked up
// through PATH as execvp does, taking the first candidate that exists.
bool exec_target(const std::string& target, std::string* invoked, std::string* resolved) {
  *invoked = target;
  if (target.find('/') == std::string::npos) {
    const char* env = getenv("PATH");
    std::string path = env != nullptr ? env : "/usr/local/bin:/usr/bin:/bin";
    bool found = false;
    for (size_t start = 0; start <= path.size() && !found;) {
      size_t colon = path.find(':', start);
      std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
      std::string candidate = (dir.empty() ? "." : dir) + "/" + target;
      if (access(candidate.c_str(), F_OK) == 0) {
        *invoked = candidate;
        found = true;
      }
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
    if (!found) return false;
  }
  char buf[PATH_MAX];
  if (realpath(invoked->c_str(), buf) == nullptr) return false;
  *resolved = buf;
  return true;
}

Finding explain_exec(const std::string& invoked, const std::string& resolved) {
  Finding best;
  uint32_t ctl = qel::pstate().controls_flag;
  const char* epath = resolved.c_str();
  const char* path = invoked.c_str();
  check_block_files(&best, epath, path, path);
  char* digest = nullptr;
  bool hashed = false;
  auto digest_for = [&](uint32_t needed) -> const char* {
    if (needed != 0 && !hashed) {
      struct stat st;
      if (stat(epath, &st) == 0 && S_ISREG(st.st_mode)) digest = qellib_file_sha256(epath);
      hashed = true;
    }
    return digest;
  };
  qel::ExecFacts facts{epath, path, nullptr, qel::is_multicall_path(epath), geteuid()};
  if (ctl & CTL_BLOCK_EXEC) {
    each_enabled([&](qellib_policy* p) {
      if (p->n_block_executables == 0) return;
      facts.digest = digest_for(p->n_executable_digests);
      int v = qel::block_exec_verdict(p, facts);
      if (v != QELLIB_VERDICT_ALLOW)
        take(&best, {v, p->name, "block_executables", exec_rule(p, QELLIB_RULE_BLOCK_EXEC, facts),
                     QELLIB_REASON_EXEC_NOT_ALLOWED, QELLIB_CONTROL_BLOCK_EXEC});
    });
  }
  if (ctl & CTL_ALLOW_EXEC) {
    // Allowed as soon as one policy with an allow list allows; otherwise the
    // first policy that objected decides.
    Finding refused;
    bool allowed = false;
    each_enabled([&](qellib_policy* p) {
      if (allowed || p->n_allow_executables == 0) return;
      facts.digest = digest_for(p->n_executable_digests);
      int v = qel::allow_exec_verdict(p, facts);
      if (v == QELLIB_VERDICT_ALLOW) {
        allowed = true;
        if (best.verdict == QELLIB_VERDICT_ALLOW) {
          best.policy = p->name;
          best.key = "allow_executables";
          best.rule = exec_rule(p, QELLIB_RULE_ALLOW_EXEC, facts);
          if (best.rule.empty()) best.rule = exec_rule(p, QELLIB_RULE_ALLOW_ROOT_EXEC, facts);
        }
        return;
      }
      if (refused.verdict != QELLIB_VERDICT_DENY)
        refused = {v, p->name, p->separate_executables ? "allow_root_executables" : "allow_executables", "",
                   QELLIB_REASON_EXEC_NOT_ALLOWED,
                   p->separate_executables ? QELLIB_CONTROL_ALLOW_EXEC_SEPARATE : QELLIB_CONTROL_ALLOW_EXEC};
    });
    // A warning of an allow list does not stand once the walk is over.
    if (!allowed && refused.verdict == QELLIB_VERDICT_DENY) take(&best, refused);
  }
  if (ctl & CTL_BLOCK_FILELESS_EXEC) {
    each_enabled([&](qellib_policy* p) {
      int v = qel::fileless_exec_verdict(p, epath, path);
      if (v != QELLIB_VERDICT_ALLOW)
        take(&best, {v, p->name, "block_fileless_exec", "", QELLIB_REASON_FILELESS_EXEC, QELLIB_CONTROL_FILELESS_EXEC});
    });
  }
  free(digest);
  return best;
}

void check_readonly(Finding* best, const char* path) {
  each_enabled([&](qellib_policy* p) {
    if (p->n_readonly_files == 0) return;
    int v = qellib_check_allow_file_aux(p, path);
    if (v != QELLIB_VERDICT_ALLOW)
      take(best, {v, p->name, "readonly_files", "", QELLIB_REASON_BLOCKED_FILE, QELLIB_CONTROL_READONLY_FILES});
  });
}

// The name the kernel would act on: the path with every link resolved, or,
// for a file still to be created, its resolved directory and its name.
std::string resolve_file(const std::string& given) {
  char buf[PATH_MAX];
  if (realpath(given.c_str(), buf) != nullptr) return buf;
  size_t slash = given.rfind('/');
  if (slash == std::string::npos) return given;
  std::string dir = slash == 0 ? "/" : given.substr(0, slash);
  if (realpath(dir.c_str(), buf) == nullptr) return given;
  std::string out = buf;
  if (out != "/") out += "/";
  return out + given.substr(slash + 1);
}

Finding explain_open(const std::string& given, bool write) {
  Finding best;
  std::string resolved = resolve_file(given);
  if (!write) {
    check_block_files(&best, resolved.c_str(), resolved.c_str(), given.c_str());
    return best;
  }
  check_block_files(&best, resolved.c_str(), given.c_str(), given.c_str());
  if (qel::pstate().controls_flag & CTL_READONLY_FILES) {
    Finding ro;
    check_readonly(&ro, resolved.c_str());
    // Rules naming "/proc/self/..." still apply to the unresolved name.
    if (ro.verdict == QELLIB_VERDICT_ALLOW && given.rfind("/proc/", 0) == 0) check_readonly(&ro, given.c_str());
    take(&best, ro);
  }
  return best;
}

// "ADDR:PORT" or "[V6]:PORT" into the address text and port.
bool split_destination(const std::string& text, std::string* ip, uint32_t* port) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 >= text.size()) return false;
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  char* end = nullptr;
  unsigned long n = strtoul(text.c_str() + colon + 1, &end, 10);
  if (*end != '\0' || n > 65535 || host.empty()) return false;
  *ip = host;
  *port = static_cast<uint32_t>(n);
  return true;
}

Finding explain_connect(const std::string& ip, uint32_t port) {
  Finding best;
  qel::NetJudgement j = qel::judge_destination(ip.c_str(), port, nullptr, qel::kOutbound, nullptr);
  qellib_set_act_policy(nullptr);
  best.verdict = j.verdict;
  best.reason = j.reason;
  best.control = j.control;
  // The policy key behind each step of the judgement.
  if (j.step != nullptr && strcmp(j.step, "blocked port") == 0)
    best.key = "block_outbound_ports";
  else if (j.step != nullptr && strcmp(j.step, "block all") == 0)
    best.key = "block_outbound_connections";
  else if (j.step != nullptr && strcmp(j.step, "none") != 0)
    best.key = j.step;
  if (j.policy != nullptr) best.policy = j.policy->name;
  if (j.network_policy != nullptr) {
    best.policy = j.network_policy->name;
    if (j.rule_index >= 0) best.rule = "rule " + std::to_string(j.rule_index + 1);
  }
  return best;
}

void print_finding(const std::string& what, const Finding& f) {
  printf("%s %s", qeltools::verdict_word(f.verdict), what.c_str());
  if (f.policy.empty()) {
    puts(": no rule applies");
    return;
  }
  printf(": policy '%s'", f.policy.c_str());
  if (!f.key.empty()) printf(", %s", f.key.c_str());
  if (!f.rule.empty()) printf(" \"%s\"", f.rule.c_str());
  if (f.verdict != QELLIB_VERDICT_ALLOW) printf(" (%s)", qeltools::reason_words(f.reason, f.control).c_str());
  putchar('\n');
}

}  // namespace

int explain(const std::string& dir, const std::string& operation, const std::string& target, bool embedded) {
  struct stat st;
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    fprintf(stderr, "qelpolicy explain: %s: not a directory\n", dir.c_str());
    return kExitUnreadable;
  }
  std::string what;
  std::string invoked, resolved, ip;
  uint32_t port = 0;
  if (operation == "exec") {
    if (!exec_target(target, &invoked, &resolved)) {
      // The real call fails with ENOENT before any policy is asked.
      fprintf(stderr, "qelpolicy explain: %s: no such program\n", target.c_str());
      return kExitUnreadable;
    }
    what = "exec " + resolved + (invoked != resolved ? " (as " + invoked + ")" : "");
  } else if (operation == "open-read" || operation == "open-write") {
    what = operation + " " + target;
  } else if (operation == "connect") {
    if (!split_destination(target, &ip, &port)) {
      fprintf(stderr, "qelpolicy explain: connect wants ADDR:PORT, not '%s'\n", target.c_str());
      return kExitUnreadable;
    }
    what = "connect " + target;
  } else {
    fprintf(stderr, "qelpolicy explain: unknown operation '%s' (exec, open-read, open-write, connect)\n",
            operation.c_str());
    return kExitUnreadable;
  }

  // The embedded agent's layout and rules (policy/NAME.json, the network
  // keys), as the library reads them when started that way.
  qel::g_ctx.boxwarden = embedded ? 1 : 0;
  qellib_policy_lock();
  qel::read_cont_info_file_at(dir.c_str());
  qel::load_policies_at(dir.c_str());
  Finding f;
  bool protection = qellib_runtime_protection_on() != 0;
  int loaded = 0;
  qel::for_each_policy(qel::pstate().policies, [&](qellib_policy*) { ++loaded; });
  if (protection && loaded > 0) {
    if (operation == "exec")
      f = explain_exec(invoked, resolved);
    else if (operation == "connect")
      f = explain_connect(ip, port);
    else
      f = explain_open(target, operation == "open-write");
  }
  qellib_policy_unlock();
  qel::release_policies();

  if (loaded == 0) {
    printf("ALLOW %s: no policy loaded from %s\n", what.c_str(), dir.c_str());
  } else if (!protection) {
    printf("ALLOW %s: runtime protection is off (mode/mode.dat)\n", what.c_str());
  } else {
    print_finding(what, f);
  }
  return f.verdict == QELLIB_VERDICT_DENY ? kExitProblems : kExitOk;
}

}  // namespace qelpolicy
