// The policy state, clearing and freeing policy records, the control-flag
// word, the active-policy context, the runtime-protection switch and the two
// preload settings.
#include <malloc.h>

#include "cache/internal.h"
#include "core/internal.h"
#include "core/spare.h"
#include "policy/internal.h"
#include "qellib/context.h"

extern "C" {
// Holds the global policy state and the code that tears down what a load pass builds. Freeing a
// policy goes from its block-file controls to its rules, lists and texts, and last to the record
// itself. Internal functions take a keep flag that hands certain blocks to the spare store for
// reuse, while the exported ones pass false and free to the heap. The rest works on that state:
// control flags are gathered from the loaded policies, and the active-policy context holds
// borrowed pointers.
QEL_API unsigned char qellib_preload_type = 1;
QEL_API unsigned char qellib_preload_audit = 1;
}

// A list's strings may lie in the same heap block as its pointer array. The extent comes from
// malloc_usable_size, so items must be the start of a malloc block. A text found inside must not
// be freed on its own.
bool str_list_holds(const qellib_str_list& list, const char* text) {
  return list.items != nullptr &&
         inside_block(reinterpret_cast<const char*>(list.items), malloc_usable_size(list.items), text);
}

namespace qel {

// constinit rules out a run-time constructor, so the state is usable before other static objects
// are set up.
constinit PolicyState g_policy{};

namespace {

// Leaves the list null and empty, so a second call does nothing. With keep, just the pointer array
// goes to the spare store; separate strings are freed either way.
void free_str_list(qellib_str_list& list, bool keep) {
  if (list.items != nullptr) {
    // Strings go before the array, because the test for inner strings reads both the array and its
    // block size.
    for (int32_t i = 0; i < list.count; ++i)
      if (!str_list_holds(list, list.items[i])) free(list.items[i]);
    if (keep)
      spare_give(list.items);
    else
      free(list.items);
  }
  list.items = nullptr;
  list.count = 0;
}

// Adapts release_block_file to the two-pointer callback that the hash and list walks expect.
void release_block_file_data(void* data, void* control) {
  release_block_file(static_cast<const qellib_block_file_control*>(control), static_cast<qellib_block_file*>(data));
}

}  // namespace

// The table itself comes from calloc but its buckets come from the spare store. On a 64-bit system
// 1024 buckets take 8192 bytes. Returns null with nothing leaked if either allocation fails.
HASH_table* hash_init_spare(uint32_t size) {
  auto* t = static_cast<HASH_table*>(calloc(1, sizeof(HASH_table)));
  if (t == nullptr) return nullptr;
  t->buckets = static_cast<LIST_node**>(spare_take(size * sizeof(LIST_node*)));
  if (t->buckets == nullptr) {
    free(t);
    return nullptr;
  }
  // Every bucket must start as an empty chain; leftover bytes would be followed as node pointers.
  memset(t->buckets, 0, size * sizeof(LIST_node*));
  t->size = size;
  t->hash = HASH_hash;
  t->equals = HASH_equals;
  return t;
}

bool is_forensics_policy(const qellib_policy* policy) {
  return policy != nullptr && strcmp(policy->name, kForensicsPolicyName) == 0;
}

// Name and type are borrowed from the record, so the context must be reset before that record is
// freed. Passing null clears all three fields; the package name is left alone.
void set_active_policy(qellib_policy* policy) {
  qellib_set_act_policy(policy);
  qellib_set_act_policy_name(policy != nullptr ? policy->name : nullptr);
  qellib_set_act_policy_type(policy != nullptr ? policy->type : nullptr);
}

// The first append makes the node both head and tail with a count of 1. On failure the list is
// unchanged and the caller still owns the policy.
bool policy_list_append(qellib_policy_list& list, qellib_policy* policy) {
  LIST_node* node = LIST_add(list.tail, policy);  // O(1): the tail is its own last node
  if (node == nullptr) return false;
  if (list.head == nullptr) list.head = node;
  list.tail = node;
  ++list.count;
  return true;
}

// An entry and its two texts may each lie in the control's shared block or stand alone, so each is
// tested separately. The entry goes last because its text pointers are read from it.
void release_block_file(const qellib_block_file_control* control, qellib_block_file* entry) {
  if (entry == nullptr) return;
  auto alone = [control](const void* p) { return !inside_block(control->block, control->block_size, p); };
  if (alone(entry->file)) free(entry->file);
  if (alone(entry->package_name)) free(entry->package_name);
  if (alone(entry)) free(entry);
}

// Releases the entries of both the hash and the list. A separately allocated entry must therefore
// be in one of them, not both, or it would be freed twice.
void free_block_file_control(qellib_block_file_control* control, bool keep) {
  if (control == nullptr) return;
  if (control->hash != nullptr) {
    HASH_doAll(control->hash, release_block_file_data, control);
    hash_clear_outside(control->hash, control->block, control->block_size);
    if (keep) {
      HASH_freeAll(control->hash, nullptr);
      // Buckets return to the store that hash_init_spare takes them from, which is why the table
      // is taken apart by hand here.
      spare_give(control->hash->buckets);
      free(control->hash);
    } else {
      HASH_term(control->hash);
    }
  }
  LIST_doAll(control->list, release_block_file_data, control);
  LIST_freeAll(control->list, nullptr);
  // The shared block outlives both walks, since the callback reads entries inside it.
  if (keep)
    spare_give(control->block);
  else
    free(control->block);
  free(control);
}

}  // namespace qel

using namespace qel;

extern "C" {

// Boxwarden and fnwarden ignore the record and always report on. Otherwise the byte must be
// exactly 1: a value of 2 counts as off.
QEL_API int qellib_runtime_protection_on(void) {
  if (g_ctx.boxwarden || g_ctx.fnwarden) return 1;
  return pstate().policy_mode[kModeRuntimeProtection] == 1 ? 1 : 0;
}

// For an entry whose parts are all separate allocations. One living in a control's block must go
// through release_block_file instead.
QEL_API void qellib_block_file_free(qellib_block_file* entry) {
  if (entry == nullptr) return;
  free(entry->file);
  free(entry->package_name);
  free(entry);
}

}  // extern "C"

namespace qel {

// Empties the record but leaves it allocated. With keep, the rule array, the rule text block and
// the string-list arrays go to the spare store; everything else is freed.
int clean_policy(qellib_policy* policy, bool keep) {
  if (policy == nullptr) return 0;
  qellib_debug3("start clean policy");
  if (policy->rules != nullptr) {
    // Needs rule_texts still in place, as it is passed along to tell shared texts from separate
    // ones.
    for (uint32_t i = 0; i < policy->nrules; ++i)
      free_rule_texts(policy->rules[i], policy->rule_texts, policy->rule_texts_size);
    if (keep)
      spare_give(policy->rules);
    else
      free(policy->rules);
  }
  if (keep)
    spare_give(policy->rule_texts);
  else
    free(policy->rule_texts);
  if (policy->drop_capabilities != nullptr) {
    for (int32_t i = 0; i < policy->ncaps; ++i) free(policy->drop_capabilities[i]);
    free(policy->drop_capabilities);
  }
  free(policy->allow_users);
  qellib_str_list* lists[] = {
      &policy->reverse_shell_proc_white_list,     &policy->reverse_shell_ip_white_list,
      &policy->exec_lockdown_white_list,          &policy->monitored_files_users,
      &policy->exceptional_monitored_files_users, &policy->monitored_files_processes,
      &policy->exceptional_monitored_files_processes, &policy->block_files_users,
      &policy->exceptional_block_files_users,     &policy->block_files_processes,
      &policy->exceptional_block_files_processes, &policy->readonly_files_users,
      &policy->exceptional_readonly_files_users,  &policy->readonly_files_processes,
      &policy->exceptional_readonly_files_processes};
  for (qellib_str_list* l : lists) free_str_list(*l, keep);
  if (policy->port_rules != nullptr) {
    for (uint32_t i = 0; i < policy->n_port_rules; ++i) {
      free(policy->port_rules[i].ip);
      free(policy->port_rules[i].mask);
    }
    free(policy->port_rules);
  }
  // The block-file controls are not the cleaner's: qellib_free_policy owns them.
  qellib_block_file_control* keep_block = policy->block_files;
  qellib_block_file_control* keep_exc = policy->exceptional_block_files;
  // Zeroing pointers and counts together makes a second clean harmless. The two controls are put
  // back afterwards, otherwise they would leak.
  memset(policy, 0, sizeof *policy);
  policy->block_files = keep_block;
  policy->exceptional_block_files = keep_exc;
  return 0;
}

// Controls are freed and nulled first, because clean_policy would carry their pointers over its
// memset.
void free_policy(qellib_policy* policy, bool keep) {
  if (policy == nullptr) return;
  free_block_file_control(policy->block_files, keep);
  free_block_file_control(policy->exceptional_block_files, keep);
  policy->block_files = nullptr;
  policy->exceptional_block_files = nullptr;
  clean_policy(policy, keep);
  if (keep)
    spare_give(policy);
  else
    free(policy);
}

qellib_policy* new_policy_record() {
  // Taken at the size the store keeps: freed, a record of a pass that lies
  // next to free memory would make the allocator sweep its small chunks.
  static_assert(sizeof(qellib_policy) <= kSpareMin);
  // Asks for kSpareMin bytes but clears just the part the record uses. Returns null when no memory
  // is available.
  void* p = spare_take(kSpareMin);
  if (p != nullptr) memset(p, 0, sizeof(qellib_policy));
  return static_cast<qellib_policy*>(p);
}

}  // namespace qel

extern "C" {

QEL_API int qellib_clean_policy(qellib_policy* policy) { return clean_policy(policy, false); }

QEL_API void qellib_free_policy(qellib_policy* policy) {
  free_policy(policy, false);
}

// Empties the record without freeing it; qellib_free_network_policy does both.
QEL_API int qellib_clean_network_policy(qellib_network_policy* policy) {
  if (policy == nullptr) return 0;
  qellib_debug3("qellib_clean_network_policy");
  // The walk stops at kNetworkPolicyRules even when nrules claims more.
  if (policy->rules != nullptr) {
    // Firewall rules may carry address texts; they belong to the policy too.
    for (int32_t i = 0; i < policy->nrules && i < kNetworkPolicyRules; ++i) {
      free(policy->rules[i].ip);
      free(policy->rules[i].mask);
    }
    free(policy->rules);
  }
  memset(policy, 0, sizeof *policy);
  return 0;
}

QEL_API void qellib_free_network_policy(qellib_network_policy* policy) {
  if (policy == nullptr) return;
  qellib_clean_network_policy(policy);
  free(policy);
}

// The record itself stays with the caller, zeroed and reusable.
QEL_API void qellib_clean_function_policy(qellib_function_policy* policy) {
  if (policy == nullptr) return;
  qellib_debug3("qellib_clean_function_policy");
  if (policy->credentials != nullptr) {
    for (uint32_t i = 0; i < policy->ncredentials; ++i) {
      free(policy->credentials[i].name);
      free(policy->credentials[i].value);
    }
    free(policy->credentials);
  }
  free(policy->apply_on);
  free(policy->tripwire_filepath);
  free(policy->name);
  free(policy->type);
  memset(policy, 0, sizeof *policy);
}

QEL_API int qellib_policies_number(void) { return static_cast<int>(pstate().policies.count); }

// Bits are only added to the current word, so a flag whose policy is gone stays set unless
// controls_flag was reset beforehand. If the word holds CTL_BLOCK_EXEC and the one policy sets
// max_processes, both bits result.
QEL_API void qellib_set_controls_flag_according_to_policies(void) {
  PolicyState& st = pstate();
  const bool embedded = g_ctx.boxwarden != 0 || g_ctx.fnwarden != 0;
  uint32_t flags = st.controls_flag;
  for_each_policy(st.policies, [&](const qellib_policy* p) {
    if (p->enabled == 0 || is_forensics_policy(p)) return;
    // Network controls are raised just for boxwarden and fnwarden; elsewhere these policy fields
    // have no effect on the word.
    if (embedded) {
      if (p->audit_all_network) flags |= CTL_AUDIT_ALL_NETWORK;
      if (p->n_port_rules != 0) flags |= CTL_BLOCK_PORTS;
      if (p->check_black_ip) flags |= CTL_CHECK_BLACK_IP;
      if (p->check_black_dns) flags |= CTL_CHECK_BLACK_DNS;
      if (p->check_crypto_mining) flags |= CTL_CHECK_CRYPTO_MINING;
      if (p->block_inbound_connections || p->block_outbound_connections) flags |= CTL_BLOCK_CONNECTIONS;
      if (p->check_port_scan) flags |= CTL_CHECK_PORT_SCAN;
    }
    if (p->n_allow_executables != 0) flags |= CTL_ALLOW_EXEC;
    if (p->n_block_executables != 0) flags |= CTL_BLOCK_EXEC;
    if (p->audit_all_processes) flags |= CTL_AUDIT_ALL_PROCESSES;
    if (p->n_readonly_files != 0) flags |= CTL_READONLY_FILES;
    if (p->block_files != nullptr && p->block_files->count != 0) flags |= CTL_BLOCK_FILES;
    // Presence decides here, not a count: a non-null allow_users raises the flag.
    if (p->allow_users != nullptr) flags |= CTL_ALLOW_USERS;
    if (p->exec_lockdown) flags |= CTL_EXEC_LOCKDOWN;
    if (p->max_processes != 0) flags |= CTL_MAX_PROCESSES;
    if (p->n_monitored_files != 0) flags |= CTL_MONITORED_FILES;
    if (p->block_reverse_shell) flags |= CTL_BLOCK_REVERSE_SHELL;
    if (p->audit_systemtime_change) flags |= CTL_AUDIT_SYSTEMTIME_CHANGE;
    if (p->block_fileless_exec) flags |= CTL_BLOCK_FILELESS_EXEC;
  });
  if (embedded) {
    for (LIST_node* n = st.network_policies.head; n != nullptr; n = n->next) {
      const auto* np = static_cast<const qellib_network_policy*>(n->data);
      if (np == nullptr || np->rules == nullptr) continue;
      for (int32_t i = 0; i < np->nrules && i < kNetworkPolicyRules; ++i) {
        // A direction other than 0 or 1 raises neither flag.
        if (np->rules[i].direction == 0) flags |= CTL_NETWORK_INBOUND;
        if (np->rules[i].direction == 1) flags |= CTL_NETWORK_OUTBOUND;
      }
    }
  }
  st.controls_flag = flags;
  publish_controls(flags);
}

// All bits of the mask must be set: with flags 0x1, a mask of 0x3 gives 0. An empty mask gives 1.
QEL_API int qellib_is_control_flag_enabled(uint32_t mask) {
  return (pstate().controls_flag & mask) == mask ? 1 : 0;
}

QEL_API uint32_t qellib_get_controls_flag(void) { return pstate().controls_flag; }
// Returns the state's own pointer, null when no profile is loaded. The caller must not free it or
// hold it across a pass.
QEL_API qellib_policy* qellib_get_image_profile(void) { return pstate().image_profile; }
QEL_API qellib_function_policy* qellib_get_function_policy(void) { return pstate().function_policy; }
QEL_API int qellib_combine_verdicts(int a, int b) { return combine_verdicts(a, b); }

// These setters store the bare pointer, so whatever is passed must outlive its use as context.
// Each changes one field; set_active_policy keeps policy, name and type in step.
QEL_API void qellib_set_act_policy(qellib_policy* policy) { pstate().active.policy = policy; }
QEL_API void qellib_set_act_policy_name(const char* name) { pstate().active.name = name; }
QEL_API void qellib_set_act_policy_type(const char* type) { pstate().active.type = type; }
QEL_API void qellib_set_act_package_name(const char* name) { pstate().active.package_name = name; }
QEL_API qellib_policy* qellib_get_act_policy(void) { return pstate().active.policy; }
QEL_API const char* qellib_get_act_policy_name(void) { return pstate().active.name; }
QEL_API const char* qellib_get_act_policy_type(void) { return pstate().active.type; }
QEL_API const char* qellib_get_act_package_name(void) { return pstate().active.package_name; }

}  // extern "C"
