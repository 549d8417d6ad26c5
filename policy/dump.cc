// The policy dump: after every load pass the loaded policies go to the
// diagnostic log, field by field, so an operator sees what is enforced.
#include <cjson/cJSON.h>

#include "core/internal.h"
#include "policy/internal.h"

namespace qel {
namespace {

// The labels write into their own buffers, which the next call overwrites;
// the dump runs under the policy lock, so no two dumps share them.
char g_type_label[64];
// Labels used in different log calls still get a buffer each. 32 bytes hold the longest fixed
// words, "Not enforced (0)", as well as any 32-bit number.
char g_enable_label[32];
char g_enforce_label[32];
char g_mode_label[32];

// The plain number is the fallback, so type 2 reads "Container policy (2)" and an unknown type 7
// reads "7". Every format here must contain exactly one %u, because the compiler's format check is
// switched off around the snprintf.
const char* policy_type_label(uint32_t v) {
  const char* fmt = "%u";
  if (v == 1) fmt = "Image profile or container policy (%u)";
  if (v == 2) fmt = "Container policy (%u)";
  if (v == 3) fmt = "Runtime policy (%u)";
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  snprintf(g_type_label, sizeof g_type_label, fmt, v);
#pragma GCC diagnostic pop
  return g_type_label;
}

// Label of a tri-state value: its fixed words, or the number.
const char* tri_label(char* buf, size_t size, int v, const char* zero, const char* one, const char* minus) {
  // A value without words falls through to the number. The callers for enable and mode pass null
  // for minus, so -1 prints as "-1" there, while enforce prints it as "Not set (-1)".
  const char* words = v == 0 ? zero : v == 1 ? one : v == -1 ? minus : nullptr;
  if (words != nullptr)
    snprintf(buf, size, "%s", words);
  else
    snprintf(buf, size, "%d", v);
  // Returning the buffer lets the call stand directly as a log argument. The text lasts only until
  // the same buffer is written again.
  return buf;
}

// Returns string literals, so unlike the labels above the result needs no buffer and stays valid.
// A class not listed here prints as "?".
const char* class_words(uint8_t mode) {
  switch (mode) {
    case QELLIB_RULE_ALLOW_EXEC: return "x (allowed executables)";
    case QELLIB_RULE_READONLY: return "r (allowed read-only)";
    case QELLIB_RULE_ALLOW_ROOT_EXEC: return "y (allowed separate executables)";
    case QELLIB_RULE_EXC_READONLY: return "e (allowed read-only exception)";
    case QELLIB_RULE_BLOCK_EXEC: return "z (blocked executables)";
    case QELLIB_RULE_MONITORED: return "m (monitored files)";
    case QELLIB_RULE_EXC_MONITORED: return "n (exceptional monitored files)";
    default: return "?";
  }
}

// Passing a null pointer to %s is undefined, so optional texts go through here and a missing one
// prints as nothing.
const char* or_empty(const char* s) { return s != nullptr ? s : ""; }

// A heading and one line per entry, when the list has entries.
void show_list(const char* heading, const qellib_str_list& l, const char* entry_fmt) {
  // Leaving before the heading keeps an empty list out of the log entirely. The count is signed,
  // so a negative one also ends here.
  if (l.count <= 0 || l.items == nullptr) return;
  qellib_debug("%s", heading);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  // entry_fmt must take exactly one string; the compiler does not check it here.
  for (int32_t i = 0; i < l.count; ++i) qellib_debug(entry_fmt, or_empty(l.items[i]));
#pragma GCC diagnostic pop
}

// The wide form puts its colon under the one of the field labels, such as "policy name        :",
// for lists shown among those fields. The narrow form is for the lists of users and processes
// after the rules.
constexpr char kWideEntry[] = "                   : '%s'";
constexpr char kNarrowEntry[] = "              : '%s'";

// Every entry of a block-file control: the hash table, then the list.
template <typename Fn>
void each_block_file(const qellib_block_file_control* c, Fn fn) {
  // A control may keep entries in either container, so both are walked. The table can be absent,
  // and an empty list is simply a null head.
  if (c->hash != nullptr) {
    HASHITER* it = HASHITER_init(c->hash);
    for (void* d = HASHITER_first(it); d != nullptr; d = HASHITER_next(it))
      fn(static_cast<const qellib_block_file*>(d));
    // Ends what HASHITER_init began. fn must not leave by an exception, or this call is skipped.
    HASHITER_term(it);
  }
  for (LIST_node* n = c->list; n != nullptr; n = n->next) fn(static_cast<const qellib_block_file*>(n->data));
}

}  // namespace
}  // namespace qel

using namespace qel;

extern "C" {

QEL_API void qellib_show_acl_policy(const qellib_policy* p) {
  // A record without a name prints nothing. That covers the emptied record of a profile that could
  // not be parsed, even when the dump is set to show disabled policies.
  if (p == nullptr || p->name[0] == '\0') return;
  qellib_debug("%s", "");
  // The runtime protection switch is printed only when the embedded enforcer's flag is off.
  if (!g_ctx.boxwarden)
    qellib_debug("runtime protection : %s",
                 pstate().policy_mode[kModeRuntimeProtection] != 0 ? "enabled" : "disabled");
  qellib_debug("policy name        : %s", p->name);
  qellib_debug("policy type        : %s", policy_type_label(p->policy_type));
  // Two lines share one label on purpose of the fields they read: the one above shows the numeric
  // policy_type in words, this one the type text, such as "security.profile".
  qellib_debug("policy type        : %s", p->type);
  qellib_debug("enable             : %s",
               tri_label(g_enable_label, sizeof g_enable_label, p->enabled, "Not enabled (0)", "Enabled (1)",
                         nullptr));
  qellib_debug("enforce            : %s",
               tri_label(g_enforce_label, sizeof g_enforce_label, p->enforce, "Not enforced (0)",
                         "Enforced (1)", "Not set (-1)"));
  qellib_debug("mode               : %s",
               tri_label(g_mode_label, sizeof g_mode_label, p->mode, "Audit Only (0)", "Enforce (1)", nullptr));
  // The quotes make the blanks at both ends visible: ids 0 and 7 print as ' 0 7 '. A null text
  // prints as '' and looks the same as an empty one.
  qellib_debug("uids               : '%s'", or_empty(p->allow_users));
  qellib_debug("deny root          : %u", p->block_root);
  qellib_debug("block reverse shell: %u", p->block_reverse_shell);
  // The exceptions are printed only while the control they belong to is on. The exec lockdown
  // exceptions below follow the same rule.
  if (p->block_reverse_shell != 0) {
    show_list("reverse shell proc exception: ", p->reverse_shell_proc_white_list, kWideEntry);
    show_list("reverse shell IP exception: ", p->reverse_shell_ip_white_list, kWideEntry);
  }
  qellib_debug("block fileless exec: %u", p->block_fileless_exec);
  qellib_debug("max proc           : %u", p->max_processes);
  qellib_debug("num rule           : %u", p->nrules);
  qellib_debug("sep exec           : %u", p->separate_executables);
  qellib_debug("exec lockdown      : %u", p->exec_lockdown);
  if (p->exec_lockdown != 0) show_list("exec lockdown exception: ", p->exec_lockdown_white_list, kWideEntry);
  qellib_debug("audit cmdline      : %d", p->audit_process_cmdline);
  qellib_debug("audit all          : %d", p->audit_all_processes);
  qellib_debug("audit all network  : %d", p->audit_all_network);
  qellib_debug("qeltrace enabled   : %u", p->qeltrace_enabled);
  qellib_debug("ipblacklist enabled: %d", p->check_black_ip);
  qellib_debug("portscan enabled   : %d", p->check_port_scan);
  qellib_debug("dnsblacklist       : %d", p->check_black_dns);
  qellib_debug("crypto mining      : %d", p->check_crypto_mining);
  qellib_debug("block inbound      : %d", p->block_inbound_connections);
  qellib_debug("block outbound     : %d", p->block_outbound_connections);
  qellib_debug("audit system time  : %d", p->audit_systemtime_change);
  // The direction of a port rule is compared with the character '0', not with the number 0 as in
  // network rules. Any other value prints as outbound.
  if (p->port_rules != nullptr)
    for (uint32_t i = 0; i < p->n_port_rules; ++i)
      qellib_debug("\tblocked %s port %u-%u", p->port_rules[i].direction == '0' ? "inbound" : "outbound",
                   p->port_rules[i].port_from, p->port_rules[i].port_to);
  if (p->rules != nullptr) {
    // Rules appear in stored order, and the printed number is the position in the array shared by
    // all rule lists.
    for (uint32_t i = 0; i < p->nrules; ++i) {
      const qellib_rule& r = p->rules[i];
      qellib_debug("rule : %u", i);
      // An unset kind is the NUL character, which would end the text of the line, so a blank
      // stands in for it.
      qellib_debug("\tkind   : %c", r.kind != '\0' ? r.kind : ' ');
      qellib_debug("\tmode   : %s", class_words(r.mode));
      qellib_debug("\ttype   : %d", r.type);
      qellib_debug("\taudit  : %d", r.audit);
      qellib_debug("\tpath   : %s", or_empty(r.path));
      qellib_debug("\tepath  : %s", or_empty(r.epath));
      if (r.digest != nullptr) qellib_debug("\tdigest : %s", r.digest);
    }
  }
  show_list("read only files users: ", p->readonly_files_users, kNarrowEntry);
  show_list("exceptional read only files users: ", p->exceptional_readonly_files_users, kNarrowEntry);
  show_list("read only files processes: ", p->readonly_files_processes, kNarrowEntry);
  show_list("exceptional read only files processes: ", p->exceptional_readonly_files_processes, kNarrowEntry);
  show_list("monitored files users: ", p->monitored_files_users, kNarrowEntry);
  show_list("exceptional monitored files users: ", p->exceptional_monitored_files_users, kNarrowEntry);
  show_list("monitored files processes: ", p->monitored_files_processes, kNarrowEntry);
  show_list("exceptional monitored files processes: ", p->exceptional_monitored_files_processes, kNarrowEntry);
  // The count is printed even when the array is null; only the names depend on the pointer.
  qellib_debug("num cap            : %d", p->ncaps);
  if (p->drop_capabilities != nullptr)
    for (int32_t i = 0; i < p->ncaps; ++i) qellib_debug("\t%s", or_empty(p->drop_capabilities[i]));
  // A missing control prints a count of 0, so the log has this line either way. The printed count
  // is the control's own field and is not taken from the walk over its entries.
  if (p->block_files != nullptr) {
    qellib_debug("num block files    : %u", p->block_files->count);
    each_block_file(p->block_files, [](const qellib_block_file* e) {
      qellib_debug("\tpackage name: %s   file: %s", or_empty(e->package_name), or_empty(e->file));
    });
  } else {
    qellib_debug("num block files    : 0");
  }
  if (p->exceptional_block_files != nullptr) {
    qellib_debug("num exceptional block files    : %u", p->exceptional_block_files->count);
    // Exceptions print only their file, whereas the blocked entries above also name their package.
    each_block_file(p->exceptional_block_files,
                    [](const qellib_block_file* e) { qellib_debug("\tfile: %s", or_empty(e->file)); });
  } else {
    qellib_debug("num exceptional block files    : 0");
  }
  show_list("block files users: ", p->block_files_users, kNarrowEntry);
  show_list("exceptional file block users: ", p->exceptional_block_files_users, kNarrowEntry);
  show_list("file block processes: ", p->block_files_processes, kNarrowEntry);
  show_list("exceptional file block processes: ", p->exceptional_block_files_processes, kNarrowEntry);
  qellib_debug("%s", "");
}

QEL_API void qellib_show_function_policy(const qellib_function_policy* p) {
  // Here the name is checked for null before its first character is read.
  if (p == nullptr || p->name == nullptr || p->name[0] == '\0') return;
  qellib_debug("policy name        : %s", p->name);
  if (p->tripwire_filepath != nullptr) qellib_debug("tripwire filepath  : %s", p->tripwire_filepath);
  // Only the number of credentials is logged, not their contents.
  qellib_debug("number of credentials: %u", p->ncredentials);
}

QEL_API void qellib_show_network_policy(const qellib_network_policy* p) {
  // There is no check for a name, unlike in the other two dumps: a firewall text that is not JSON
  // yields an unnamed policy that still applies, and it has to show up.
  if (p == nullptr) return;
  qellib_debug("%s", "");
  qellib_debug("network policy name: %s", p->name);
  qellib_debug("network policy type: %s", p->type);
  qellib_debug("enforce            : %u", p->enforce);
  qellib_debug("mode               : %s", p->mode == QELLIB_MODE_ENFORCE ? "Enforce (1)" : "Audit Only (0)");
  qellib_debug("block icmp ping    : %u", p->block_icmp_ping);
  qellib_debug("num rule           : %d", p->nrules);
  if (p->rules == nullptr) return;
  // The second bound keeps the index within the room of the rule array even if nrules holds a
  // larger number.
  for (int32_t i = 0; i < p->nrules && i < kNetworkPolicyRules; ++i) {
    const qellib_net_rule& r = p->rules[i];
    qellib_debug("\t%s %s %s%s%s ports %u-%u", r.direction == 0 ? "inbound " : "outbound",
                 r.allow == 1 ? "allow" : "deny ", or_empty(r.ip), r.mask != nullptr ? "/" : "",
                 or_empty(r.mask), r.port_from, r.port_to);
  }
}

QEL_API void qellib_show_all_policies(void) {
  // The level is read once, so the notice and the filter below work with the same value throughout
  // the walk.
  int level = qellib_dbg();
  // Nothing is written below level 1; walking thousands of rules to format
  // lines nobody sees is skipped.
  if (level == 0) return;
  if (level == 1) qellib_debug("Active policies (to see all set QELLIB_DEBUG > 1)");
  // Level 1 shows the enabled policies, level 2 and above the disabled ones too. This filter
  // covers only the policies walked here; the function policy and the network policies below are
  // shown at either level.
  for_each_policy(pstate().policies, [level](const qellib_policy* p) {
    if (p->enabled != 0 || level >= 2) qellib_show_acl_policy(p);
  });
  qellib_show_function_policy(pstate().function_policy);
  for (LIST_node* n = pstate().network_policies.head; n != nullptr; n = n->next)
    qellib_show_network_policy(static_cast<const qellib_network_policy*>(n->data));
}

QEL_API void qellib_debug_json_policy(const cJSON* document) {
  if (qellib_dbg() <= 2) return;
  // A function policy's tripwire holds credentials: they never reach the log.
  cJSON* shown = document != nullptr ? cJSON_Duplicate(document, 1) : nullptr;
  // The lookup ignores letter case and gives null for a null document. It runs on the deep copy,
  // so the caller's document keeps its values when the texts are replaced.
  cJSON* tripwire = cJSON_GetObjectItem(shown, "tripwire");
  for (cJSON* c = tripwire != nullptr ? tripwire->child : nullptr; c != nullptr; c = c->next)
    if (cJSON_IsString(c)) cJSON_SetValuestring(c, "<hidden>");
  // cJSON_Print allocates a text of its own, which is why the copy can be deleted before the text
  // is logged. A null document or a failed print comes out as "<null>".
  char* text = shown != nullptr ? cJSON_Print(shown) : nullptr;
  cJSON_Delete(shown);
  qellib_debug3("policy: %s", text != nullptr ? text : "<null>");
  // The text came from cJSON's allocator and must go back through cJSON_free, which accepts null.
  cJSON_free(text);
}

}  // extern "C"
