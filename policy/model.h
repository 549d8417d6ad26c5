// The in-memory policy model: policy records, path rules, network rules,
// block-file tables, the network and function policies of the embedded modes,
// and verdicts. Loaders fill these records; checks only read them.
#pragma once

#include <type_traits>

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "qellib/cache.h"
#include "core/verdict.h"
#include "qellib/policy.h"

// A counted array of owned texts (every text and the array belong to the
// record). A runtime policy's lists keep their texts in the array's own
// allocation, behind the pointers; such a text is not freed alone.
struct qellib_str_list {
  int32_t count;
  char** items;
};

// One path rule. The first five fields mirror the eight head bytes of an
// image-profile rule entry.
struct qellib_rule {
  uint32_t size;   // entry length in the image profile; 8 boxwarden, 0 runtime policy
  char kind;       // 'f' file, 'd' directory (ends with '/'), '*' pattern
  uint8_t mode;    // rule class, QELLIB_RULE_*
  uint8_t type;    // carried from the file; shown by the dump only
  uint8_t audit;   // carried from the file; shown by the dump only
  char* path;      // owned: the path or pattern as written, less any digest suffix
  char* epath;     // owned: canonical form of path (equal to path when unresolvable)
  char* digest;    // owned, may be null: hexadecimal SHA-256 after "@SHA256:"
};

// True when p lies inside [block, block + size).
inline bool inside_block(const char* block, size_t size, const void* p) {
  auto at = reinterpret_cast<uintptr_t>(p), from = reinterpret_cast<uintptr_t>(block);
  return block != nullptr && p != nullptr && at >= from && at - from < size;
}

// True when text lies in the allocation of the list's item array (and so is
// freed with it).
bool str_list_holds(const qellib_str_list& list, const char* text);

// Frees the texts of a rule and sets them to null. The canonical form of a
// path that resolves to its own text is that text (epath == path), so a
// shared text is freed once; texts inside [block, block + block_size) (a
// policy's rule-text block) go with the block.
inline void free_rule_texts(qellib_rule& r, const char* block, size_t block_size) {
  auto alone = [block, block_size](const char* t) { return !inside_block(block, block_size, t); };
  if (r.epath != r.path && alone(r.epath)) free(r.epath);
  if (alone(r.path)) free(r.path);
  if (alone(r.digest)) free(r.digest);
  r.path = nullptr;
  r.epath = nullptr;
  r.digest = nullptr;
}

// Rule classes (qellib_rule::mode).
enum : uint8_t {
  QELLIB_RULE_ALLOW_EXEC = 2,            // 'x'
  QELLIB_RULE_READONLY = 4,              // 'r'
  QELLIB_RULE_ALLOW_ROOT_EXEC = 5,       // 'y'
  QELLIB_RULE_EXC_READONLY = 6,          // 'e'
  QELLIB_RULE_BLOCK_EXEC = 7,            // 'z'
  QELLIB_RULE_MONITORED = 8,             // 'm'
  QELLIB_RULE_EXC_MONITORED = 9,         // 'n'
};

// Bits of qellib_policy::monitored_files_type.
enum : uint32_t {
  QELLIB_MONITOR_READ = 1,
  QELLIB_MONITOR_MODIFY = 2,
  QELLIB_MONITOR_ATTRIBUTES = 4,
  QELLIB_MONITOR_CREATE = 8,
  QELLIB_MONITOR_DELETE = 16,
};

// A port rule of a runtime policy or a rule of a firewall policy.
struct qellib_net_rule {
  char* ip;            // owned, may be null (firewall rules)
  char* mask;          // owned, may be null: prefix length text after '/'
  uint16_t port_from;  // 0 with port_to 0: any port
  uint16_t port_to;
  uint8_t allow;       // firewall: 1 allow, 0 deny
  uint8_t direction;   // firewall: 0 in, 1 out; port rules: '0' in, '1' out
};

// One entry of a block-file table.
struct qellib_block_file {
  char* file;          // owned
  char* package_name;  // owned, may be null
};

// Files whose use is blocked (or exempt from blocking). Plain absolute paths
// live in the hash table keyed by the file text; patterns and relative names
// in the list, in the order added.
struct qellib_block_file_control {
  uint32_t count;        // entries added
  LIST_node* list;       // data: qellib_block_file*
  LIST_node* list_tail;  // last node of list, so appending stays constant time
  HASH_table* hash;      // data: qellib_block_file*; may be null
  // owned, may be null: one block (block_size bytes) holding the entries a
  // load pass filed and their texts; what lies inside it is freed with it,
  // any other entry or text alone
  char* block;
  size_t block_size;
};


// Bucket counts of the two block-file tables.
inline constexpr uint32_t kBlockFilesBuckets = 1009;
inline constexpr uint32_t kExceptionalBlockFilesBuckets = 1010;

// One loaded policy (image profile, boxwarden security profile or runtime
// policy), allocated zero-filled by its loader and owned by the policy list.
struct qellib_policy {
  uint32_t policy_type;  // QELLIB_POLICY_TYPE_*
  uint8_t mode;          // effective mode: 0 audit only, 1 enforce
  char* allow_users;     // owned, may be null: " 0 1000 " (blank-framed decimal ids)
  uint32_t max_processes;
  uint32_t nrules;
  uint32_t n_readonly_files;
  uint32_t n_exceptional_readonly_files;
  uint32_t n_allow_executables;
  uint32_t n_allow_root_executables;
  uint32_t n_block_executables;
  uint32_t n_executable_digests;
  uint32_t n_root_executable_digests;
  uint32_t n_monitored_files;
  uint32_t n_exceptional_monitored_files;
  struct qellib_rule* rules;  // owned, nrules entries in load order
  int32_t ncaps;
  char** drop_capabilities;  // owned, ncaps texts
  uint32_t exec_lockdown;
  char short_name[32];
  uint32_t separate_executables;
  int32_t enforce;  // -1 not set, 0 not enforced, 1 enforced
  uint32_t block_root;
  uint8_t audit_process_cmdline;
  uint8_t audit_all_network;
  uint8_t audit_systemtime_change;
  uint8_t audit_all_processes;
  uint32_t qeltrace_enabled;
  uint8_t block_outbound_connections;
  uint8_t block_inbound_connections;
  uint8_t enabled;
  char type[32];
  char name[512];
  uint8_t check_black_ip;
  uint8_t check_black_dns;
  uint8_t check_crypto_mining;
  uint8_t check_port_scan;
  struct qellib_net_rule* port_rules;  // owned (boxwarden only)
  uint32_t n_port_rules;
  uint32_t monitored_files_type;  // QELLIB_MONITOR_* bits
  uint32_t block_reverse_shell;
  struct qellib_str_list reverse_shell_proc_white_list;
  struct qellib_str_list reverse_shell_ip_white_list;
  struct qellib_str_list exec_lockdown_white_list;
  struct qellib_str_list monitored_files_users;
  struct qellib_str_list exceptional_monitored_files_users;
  struct qellib_str_list monitored_files_processes;
  struct qellib_str_list exceptional_monitored_files_processes;
  struct qellib_str_list block_files_users;
  struct qellib_str_list exceptional_block_files_users;
  struct qellib_str_list block_files_processes;
  struct qellib_str_list exceptional_block_files_processes;
  struct qellib_str_list readonly_files_users;
  struct qellib_str_list exceptional_readonly_files_users;
  struct qellib_str_list readonly_files_processes;
  struct qellib_str_list exceptional_readonly_files_processes;
  uint32_t block_fileless_exec;
  struct qellib_block_file_control* exceptional_block_files;  // owned, may be null
  struct qellib_block_file_control* block_files;              // owned, may be null
  // owned, may be null: one block holding the path and digest texts of the
  // rules a runtime policy read (rule_texts_size bytes), freed as a whole
  char* rule_texts;
  size_t rule_texts_size;
};

// Values of qellib_policy::policy_type.
enum : uint32_t {
  QELLIB_POLICY_TYPE_IMAGE = 1,      // image profile or boxwarden security profile
  QELLIB_POLICY_TYPE_CONTAINER = 2,  // only a name in the dump
  QELLIB_POLICY_TYPE_RUNTIME = 3,
};

// Values of qellib_policy::mode and qellib_network_policy::mode.
enum : uint8_t {
  QELLIB_MODE_AUDIT_ONLY = 0,
  QELLIB_MODE_ENFORCE = 1,
};

// Room in a firewall policy's rule array.
inline constexpr int kNetworkPolicyRules = 100;

// A boxwarden firewall policy.
struct qellib_network_policy {
  uint32_t enforce;  // 1 unless the file turns it off
  uint8_t block_icmp_ping;
  char name[512];
  char type[32];
  uint8_t mode;  // 1 enforce, 0 audit only
  int32_t nrules;
  struct qellib_net_rule* rules;  // owned, room for kNetworkPolicyRules
};

// One credential of a function policy (both texts owned).
struct qellib_credential {
  char* name;
  char* value;
};

// The fnwarden's function policy; at most one exists.
struct qellib_function_policy {
  char* type;  // owned
  char* name;  // owned
  uint32_t enforce;
  struct qellib_credential* credentials;  // owned, ncredentials entries
  uint32_t* apply_on;  // owned, napply_on entries: 1 environment, 2 file
  uint32_t ncredentials;  // always 2
  int32_t napply_on;
  char* tripwire_filepath;  // owned, may be null
};

// The loaded policies in load order; the list owns the records.
struct qellib_policy_list {
  LIST_node* head;  // data: qellib_policy*
  LIST_node* tail;
  uint32_t count;
};

// The list of boxwarden firewall policies; owns the records.
struct qellib_network_policy_list {
  LIST_node* head;  // data: qellib_network_policy*
  LIST_node* tail;
  uint32_t count;
};

// Full name of the incident-forensics policy (41 characters: it never fits
// short_name, so it is recognised by name).
inline constexpr char kForensicsPolicyName[] = "__internal_container_forensics_collection";

namespace qel {

// Combines the verdicts of two policies: deny wins, then warning, then allow.
inline int combine_verdicts(int a, int b) {
  if (a == kVerdictDeny || b == kVerdictDeny) return kVerdictDeny;
  if (a == kVerdictWarn || b == kVerdictWarn) return kVerdictWarn;
  return kVerdictAllow;
}

// One policy's verdict after its mode: an audit-only policy warns where it
// would deny.
inline int policy_verdict(const qellib_policy* policy, int verdict) {
  if (verdict == kVerdictDeny && policy != nullptr && policy->mode == QELLIB_MODE_AUDIT_ONLY)
    return kVerdictWarn;
  return verdict;
}

// True for the incident-forensics policy.
bool is_forensics_policy(const qellib_policy* policy);

// Makes policy the active policy (record, name and type); null clears it.
void set_active_policy(qellib_policy* policy);

// Appends a record to a policy list; false when no node could be allocated
// (the record is then not listed and still the caller's).
[[nodiscard]] bool policy_list_append(qellib_policy_list& list, qellib_policy* policy);

// Calls fn(policy) for every record of the list in load order. When fn
// returns bool, false stops the walk.
template <typename Fn>
inline void for_each_policy(const qellib_policy_list& list, Fn fn) {
  for (LIST_node* n = list.head; n != nullptr; n = n->next) {
    auto* p = static_cast<qellib_policy*>(n->data);
    if constexpr (std::is_same_v<decltype(fn(p)), bool>) {
      if (!fn(p)) return;
    } else {
      fn(p);
    }
  }
}

// Calls fn(policy) for every enabled record of the list in load order; as
// for_each_policy, a bool result of false stops the walk.
template <typename Fn>
inline void for_each_enabled_policy(const qellib_policy_list& list, Fn fn) {
  for_each_policy(list, [&](qellib_policy* p) {
    if constexpr (std::is_same_v<decltype(fn(p)), bool>) {
      return p == nullptr || !p->enabled || fn(p);
    } else {
      if (p != nullptr && p->enabled) fn(p);
    }
  });
}

// The first enabled record of the list, in load order, for which
// pred(policy) holds (borrowed), or null.
template <typename Pred>
inline qellib_policy* find_enabled_policy(const qellib_policy_list& list, Pred pred) {
  qellib_policy* found = nullptr;
  for_each_policy(list, [&](qellib_policy* p) {
    if (p == nullptr || !p->enabled || !pred(p)) return true;
    found = p;
    return false;
  });
  return found;
}

}  // namespace qel
