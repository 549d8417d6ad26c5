// The decision engine's pure judgements, shared by the checks that walk the
// loaded policies and by their tests. Nothing here reads files, the clock or
// the process's identity: every fact comes in through the arguments.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <string_view>

#include "policy/model.h"

namespace qel {

// Last component of a path (the whole text when it has no '/'); borrowed.
std::string_view path_tail(std::string_view path);

// True when a rule of kind 'f' or '*' names `name`: kind 'f' by equality,
// kind '*' as a wildcard pattern. Kind 'd' and any other kind never match.
bool rule_names(const qellib_rule& rule, const char* pattern, const char* name);

// The matching step of the executable lists for a program that is not a
// multicall binary: a rule whose epath is absolute is compared with the whole
// resolved path, any other rule with the resolved path's last component (a
// resolved path without '/' matches no bare-name rule).
bool rule_matches_exec(const qellib_rule& rule, const char* epath);

// Facts one executable-list judgement depends on besides the policy.
struct ExecFacts {
  const char* epath;   // resolved path of the program
  const char* path;    // name it was invoked by
  const char* digest;  // its SHA-256 text, or null when not (yet) known
  bool multicall;      // the resolved program is a multicall binary
  uid_t euid;          // effective user id of the caller
};

// Judgement of one policy's allow list (class 'x'): 1 allow, 2 deny (3 in
// audit-only mode). Root callers of a policy with separate_executables are
// left to the root allow list. *mismatch, when given, is set when a rule
// named the program but its digest differed.
int allow_exec_verdict(const qellib_policy* policy, const ExecFacts& facts,
                       bool* mismatch = nullptr);

// Judgement of one policy's root allow list (class 'y'): 1 for every caller
// that is not root or a policy without separate_executables.
int allow_root_exec_verdict(const qellib_policy* policy, const ExecFacts& facts,
                            bool* mismatch = nullptr);

// The verdict of a rule of policy that matched: 3 (allow with warning) for an
// audit-only policy, else 2 (deny).
int block_verdict(const qellib_policy* policy);

// Judgement of one policy's block list (class 'z'). A rule carrying a digest
// blocks the file at its path only while the file has that digest (an
// unknown digest does not match); multicall applets are judged by name only.
int block_exec_verdict(const qellib_policy* policy, const ExecFacts& facts);

// True when a resolved path (or, failing that, the invoked one) names a
// program that runs from memory: an anonymous memory file or shared memory.
bool is_fileless_exec(const char* epath, const char* path);

// Judgement of one policy's fileless-exec switch.
int fileless_exec_verdict(const qellib_policy* policy, const char* epath, const char* path);

// True when path matches an entry of the policy's drift white list.
bool lockdown_white_listed(const qellib_policy* policy, const char* path);

// True when path lies in one of the comma-separated target mount
// directories (a plain prefix test of each directory's length); *dir_out,
// when given, receives the directory that matched.
bool inside_target_mount(std::string_view mounts, const char* path, std::string_view* dir_out);

// Creation time of the container as drift prevention reads it.
struct CreationTime {
  int64_t sec;   // 0: invalid
  int64_t usec;  // 0: not given
};

// Seconds and microseconds of a creation-time text ("S[.F]"): at most 19
// characters of seconds, at most 6 characters of fraction read as a number
// (".5" is 5 microseconds).
CreationTime parse_creation_time(std::string_view text);

// Drift judgement from the status-change time of a file against the
// container's creation time: true when the file changed after the container
// was created. Fails open on missing microseconds in the same second.
bool changed_after_creation(int64_t ctime_sec, int64_t ctime_nsec, const CreationTime& created);

// True when the user id occurs whole in a list of blank-framed decimal ids
// (" 0 1000 "); ids are compared as whole numbers, never as prefixes.
bool uid_listed(std::string_view list, uint32_t uid);

// Allowed-users judgement: 1 when the list is empty, contains the root id,
// or contains both user ids; otherwise 2 (3 in audit-only mode).
int allow_uid_verdict(std::string_view list, bool enforce, uint32_t ruid, uint32_t euid);

// True for a directory entry name made of decimal digits only.
bool is_pid_name(const char* name);

// The limit a policy's max_processes gives: 0 (no limit) for values below 1
// and for 65535 and above.
int32_t usable_process_limit(const qellib_policy* policy);

}  // namespace qel
