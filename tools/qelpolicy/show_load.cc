// show-load: one load pass over a directory laid out like the runtime
// directory, through the library's own code (container information reader
// and load pass with the directory as their root), then the policy state it
// built, printed as JSON.
#include <cjson/cJSON.h>
#include <sys/stat.h>

#include <string>

#include "policy/image_profile.h"
#include "policy/internal.h"
#include "qellib/core.h"
#include "tools/common/load_report.h"
#include "tools/qelpolicy/commands.h"

namespace qel {
// From context/ (declared in context/internal.h, which cannot share a unit
// with policy/internal.h: both define kRuntimeRoot).
int read_cont_info_file_at(const char* root);
}  // namespace qel

namespace qelpolicy {

namespace {

// Performs one load pass over a directory and prints the resulting policy state as a single JSON
// object. The pass fills the library's global state; show_load then reads that state, names the
// controls that are set and has describe_policy turn each loaded policy into a JSON subtree. The
// state must be released only after the tree has been built from it. A separate check of the same
// directory then decides the exit status and explains on standard error what was not loaded.
struct ControlName {
  uint32_t bit;
  const char* name;
};

// The order here is the order in the output. A bit without an entry still appears in the
// hexadecimal controls_flag but gets no name, so a new control needs a line here to be shown.
constexpr ControlName kControls[] = {
    {CTL_ALLOW_EXEC, "ALLOW_EXEC"},
    {CTL_BLOCK_EXEC, "BLOCK_EXEC"},
    {CTL_AUDIT_ALL_PROCESSES, "AUDIT_ALL_PROCESSES"},
    {CTL_READONLY_FILES, "READONLY_FILES"},
    {CTL_BLOCK_FILES, "BLOCK_FILES"},
    {CTL_MONITORED_FILES, "MONITORED_FILES"},
    {CTL_ALLOW_USERS, "ALLOW_USERS"},
    {CTL_EXEC_LOCKDOWN, "EXEC_LOCKDOWN"},
    {CTL_MAX_PROCESSES, "MAX_PROCESSES"},
    {CTL_NETWORK_INBOUND, "NETWORK_INBOUND"},
    {CTL_NETWORK_OUTBOUND, "NETWORK_OUTBOUND"},
    {CTL_CHECK_BLACK_IP, "CHECK_BLACK_IP"},
    {CTL_AUDIT_ALL_NETWORK, "AUDIT_ALL_NETWORK"},
    {CTL_CHECK_PORT_SCAN, "CHECK_PORT_SCAN"},
    {CTL_BLOCK_PORTS, "BLOCK_PORTS"},
    {CTL_BLOCK_CONNECTIONS, "BLOCK_CONNECTIONS"},
    {CTL_CHECK_BLACK_DNS, "CHECK_BLACK_DNS"},
    {CTL_CHECK_CRYPTO_MINING, "CHECK_CRYPTO_MINING"},
    {CTL_AUDIT_SYSTEMTIME_CHANGE, "AUDIT_SYSTEMTIME_CHANGE"},
    {CTL_BLOCK_REVERSE_SHELL, "BLOCK_REVERSE_SHELL"},
    {CTL_BLOCK_FILELESS_EXEC, "BLOCK_FILELESS_EXEC"},
};

// Writes an explicit JSON null for a null text, so the key is present either way and a reader can
// tell "not set" from an empty string.
void add_text(cJSON* obj, const char* key, const char* text) {
  if (text != nullptr)
    cJSON_AddStringToObject(obj, key, text);
  else
    cJSON_AddNullToObject(obj, key);
}

// An empty list adds no key at all. Null items are skipped, so the array can be shorter than the
// list's count.
void add_list(cJSON* obj, const char* key, const qellib_str_list& list) {
  if (list.count == 0) return;
  cJSON* arr = cJSON_AddArrayToObject(obj, key);
  for (int32_t i = 0; i < list.count; ++i)
    if (list.items[i] != nullptr) cJSON_AddItemToArray(arr, cJSON_CreateString(list.items[i]));
}

// Block-file entries can sit in a hash or in a linked list; both are gathered into one array, hash
// entries first, and "in" tells where each was found. A missing or empty control adds no key.
void add_block_files(cJSON* obj, const char* key, const qellib_block_file_control* c) {
  if (c == nullptr || c->count == 0) return;
  cJSON* arr = cJSON_AddArrayToObject(obj, key);
  auto add = [arr](const qellib_block_file* e, const char* where) {
    cJSON* item = cJSON_CreateObject();
    add_text(item, "file", e->file);
    if (e->package_name != nullptr) cJSON_AddStringToObject(item, "package", e->package_name);
    cJSON_AddStringToObject(item, "in", where);
    cJSON_AddItemToArray(arr, item);
  };
  if (c->hash != nullptr) {
    HASHITER* it = HASHITER_init(c->hash);
    for (void* d = HASHITER_first(it); d != nullptr; d = HASHITER_next(it))
      add(static_cast<const qellib_block_file*>(d), "hash");
    HASHITER_term(it);
  }
  for (LIST_node* n = c->list; n != nullptr; n = n->next) add(static_cast<const qellib_block_file*>(n->data), "list");
}

// Returns a new tree that the caller owns. cJSON copies the strings it is given, so the tree does
// not point into the policy and outlives its release.
cJSON* describe_policy(const qellib_policy* p) {
  cJSON* o = cJSON_CreateObject();
  const char* type_name = p->policy_type == QELLIB_POLICY_TYPE_IMAGE     ? "image profile"
                          : p->policy_type == QELLIB_POLICY_TYPE_RUNTIME ? "runtime policy"
                                                                          : "other";
  cJSON_AddNumberToObject(o, "policy_type", p->policy_type);
  cJSON_AddStringToObject(o, "policy_kind", type_name);
  cJSON_AddStringToObject(o, "name", p->name);
  cJSON_AddStringToObject(o, "short_name", p->short_name);
  cJSON_AddStringToObject(o, "type", p->type);
  // This is the mode the load pass settled on, while enforce below is the policy's own setting.
  // The two can differ: a profile with enforce 1 is shown as audit only when the directory has no
  // mode record. Any value other than enforce reads as audit only.
  cJSON_AddStringToObject(o, "mode", p->mode == QELLIB_MODE_ENFORCE ? "enforce" : "audit only");
  cJSON_AddNumberToObject(o, "enabled", p->enabled);
  cJSON_AddNumberToObject(o, "enforce", p->enforce);
  add_text(o, "allow_users", p->allow_users);
  cJSON_AddNumberToObject(o, "max_processes", p->max_processes);
  // The counters are printed as the policy stores them, zeros included, and are not computed from
  // the arrays printed here.
  cJSON* counts = cJSON_AddObjectToObject(o, "counts");
  cJSON_AddNumberToObject(counts, "rules", p->nrules);
  cJSON_AddNumberToObject(counts, "allow_executables", p->n_allow_executables);
  cJSON_AddNumberToObject(counts, "allow_root_executables", p->n_allow_root_executables);
  cJSON_AddNumberToObject(counts, "block_executables", p->n_block_executables);
  cJSON_AddNumberToObject(counts, "executable_digests", p->n_executable_digests);
  cJSON_AddNumberToObject(counts, "root_executable_digests", p->n_root_executable_digests);
  cJSON_AddNumberToObject(counts, "readonly_files", p->n_readonly_files);
  cJSON_AddNumberToObject(counts, "exceptional_readonly_files", p->n_exceptional_readonly_files);
  cJSON_AddNumberToObject(counts, "monitored_files", p->n_monitored_files);
  cJSON_AddNumberToObject(counts, "exceptional_monitored_files", p->n_exceptional_monitored_files);
  cJSON* rules = cJSON_AddArrayToObject(o, "rules");
  // If the count is set but the rule array is null, the loop is skipped: "rules" comes out empty
  // while the counter above still shows the number.
  for (uint32_t i = 0; i < p->nrules && p->rules != nullptr; ++i) {
    const qellib_rule& r = p->rules[i];
    cJSON* item = cJSON_CreateObject();
    char letter = qel::rule_class_letter(r.mode);
    // A class without a letter is given as 0, which would end the string at once and print an
    // empty class; the question mark keeps it visible.
    char cls[2] = {letter != 0 ? letter : '?', '\0'};
    char kind[2] = {r.kind, '\0'};
    cJSON_AddStringToObject(item, "class", cls);
    cJSON_AddStringToObject(item, "kind", kind);
    add_text(item, "path", r.path);
    add_text(item, "epath", r.epath);
    // Unlike path and epath, which print null when unset, the digest key is left out for a rule
    // without one.
    if (r.digest != nullptr) cJSON_AddStringToObject(item, "sha256", r.digest);
    cJSON_AddItemToArray(rules, item);
  }
  if (p->ncaps > 0) {
    cJSON* caps = cJSON_AddArrayToObject(o, "drop_capabilities");
    for (int32_t i = 0; i < p->ncaps; ++i) cJSON_AddItemToArray(caps, cJSON_CreateString(p->drop_capabilities[i]));
  }
  cJSON* sw = cJSON_AddObjectToObject(o, "switches");
  struct {
    const char* key;
    uint32_t value;
  } const switches[] = {
      {"exec_lockdown", p->exec_lockdown},
      {"separate_executables", p->separate_executables},
      {"block_root", p->block_root},
      {"audit_process_cmdline", p->audit_process_cmdline},
      {"audit_all_network", p->audit_all_network},
      {"audit_systemtime_change", p->audit_systemtime_change},
      {"audit_all_processes", p->audit_all_processes},
      {"qeltrace_enabled", p->qeltrace_enabled},
      {"block_outbound_connections", p->block_outbound_connections},
      {"block_inbound_connections", p->block_inbound_connections},
      {"check_black_ip", p->check_black_ip},
      {"check_black_dns", p->check_black_dns},
      {"check_crypto_mining", p->check_crypto_mining},
      {"check_port_scan", p->check_port_scan},
      {"monitored_files_type", p->monitored_files_type},
      {"block_reverse_shell", p->block_reverse_shell},
      {"block_fileless_exec", p->block_fileless_exec},
  };
  // Only switches that are set are listed, with their stored number rather than true, since a
  // field may hold more than 0 or 1. An empty object means that none of them is set.
  for (const auto& s : switches)
    if (s.value != 0) cJSON_AddNumberToObject(sw, s.key, s.value);
  add_list(o, "reverse_shell_proc_white_list", p->reverse_shell_proc_white_list);
  add_list(o, "reverse_shell_ip_white_list", p->reverse_shell_ip_white_list);
  add_list(o, "exec_lockdown_white_list", p->exec_lockdown_white_list);
  add_list(o, "monitored_files_users", p->monitored_files_users);
  add_list(o, "exceptional_monitored_files_users", p->exceptional_monitored_files_users);
  add_list(o, "monitored_files_processes", p->monitored_files_processes);
  add_list(o, "exceptional_monitored_files_processes", p->exceptional_monitored_files_processes);
  add_list(o, "block_files_users", p->block_files_users);
  add_list(o, "exceptional_block_files_users", p->exceptional_block_files_users);
  add_list(o, "block_files_processes", p->block_files_processes);
  add_list(o, "exceptional_block_files_processes", p->exceptional_block_files_processes);
  add_list(o, "readonly_files_users", p->readonly_files_users);
  add_list(o, "exceptional_readonly_files_users", p->exceptional_readonly_files_users);
  add_list(o, "readonly_files_processes", p->readonly_files_processes);
  add_list(o, "exceptional_readonly_files_processes", p->exceptional_readonly_files_processes);
  add_block_files(o, "block_files", p->block_files);
  add_block_files(o, "exceptional_block_files", p->exceptional_block_files);
  if (p->n_port_rules > 0) {
    cJSON* ports = cJSON_AddArrayToObject(o, "port_rules");
    for (uint32_t i = 0; i < p->n_port_rules; ++i) {
      const qellib_net_rule& r = p->port_rules[i];
      cJSON* item = cJSON_CreateObject();
      cJSON_AddNumberToObject(item, "from", r.port_from);
      cJSON_AddNumberToObject(item, "to", r.port_to);
      // The direction is stored as a character, so the comparison is with '0' and not with the
      // number 0. Any other character is printed as outbound.
      cJSON_AddStringToObject(item, "direction", r.direction == '0' ? "inbound" : "outbound");
      cJSON_AddItemToArray(ports, item);
    }
  }
  return o;
}

}  // namespace

int show_load(const std::string& dir) {
  struct stat dir_st;
  // Checked before the pass, so a mistyped path is reported as unreadable instead of looking like
  // a directory in which nothing was loaded.
  if (stat(dir.c_str(), &dir_st) != 0 || !S_ISDIR(dir_st.st_mode)) {
    fprintf(stderr, "qelpolicy: %s is not a directory\n", dir.c_str());
    return kExitUnreadable;
  }
  // The pass runs under the policy lock, after the container information
  // has been read, exactly as the library's own reload does.
  qellib_policy_lock();
  // A failure here does not stop the pass; it is only recorded and printed as
  // container_information_read.
  int info = qel::read_cont_info_file_at(dir.c_str());
  qel::load_policies_at(dir.c_str());
  qellib_policy_unlock();

  qel::PolicyState& st = qel::pstate();
  cJSON* out = cJSON_CreateObject();
  cJSON_AddStringToObject(out, "root", dir.c_str());
  cJSON_AddBoolToObject(out, "container_information_read", info == 0);
  // The returned text belongs to the caller and may be null, which add_text prints as JSON null
  // and free accepts.
  char* rt_names = qel::runtime_policy_names();
  add_text(out, "runtime_policy_names", rt_names);
  free(rt_names);
  // The longest text is 0x with 8 hexadecimal digits and the closing NUL, 11 bytes, so it fits.
  char flags[16];
  snprintf(flags, sizeof flags, "0x%x", st.controls_flag);
  cJSON_AddStringToObject(out, "controls_flag", flags);
  cJSON* names = cJSON_AddArrayToObject(out, "controls");
  // The whole mask has to match, so an entry with several bits would be named only when all of
  // them are set.
  for (const ControlName& c : kControls)
    if ((st.controls_flag & c.bit) == c.bit) cJSON_AddItemToArray(names, cJSON_CreateString(c.name));
  cJSON* area = cJSON_AddArrayToObject(out, "mode_area");
  for (uint8_t b : st.policy_mode) cJSON_AddItemToArray(area, cJSON_CreateNumber(b));
  cJSON_AddBoolToObject(out, "image_profile_loaded", st.image_profile != nullptr);
  cJSON* list = cJSON_AddArrayToObject(out, "policies");
  // Policies are listed in the order the library walks them, and each subtree passes to the list,
  // so deleting the root frees them all.
  qel::for_each_policy(st.policies, [list](qellib_policy* p) { cJSON_AddItemToArray(list, describe_policy(p)); });
  char* text = cJSON_Print(out);
  printf("%s\n", text);
  cJSON_free(text);
  cJSON_Delete(out);
  // Must come after the tree is complete, because describe_policy reads the policies through
  // pointers that this call ends.
  qel::release_policies();
  // What the pass did not load, and why: a directory that loads nothing, or
  // misses a policy it names, is a problem even though the pass completes.
  qeltools::LoadReport report = qeltools::check_runtime_dir(dir);
  // The summary and warnings go to standard error, which leaves only the JSON object on standard
  // output for a program to parse.
  fprintf(stderr, "qelpolicy: %s\n", report.summary.c_str());
  for (const std::string& w : report.warnings) fprintf(stderr, "qelpolicy: warning: %s\n", w.c_str());
  // One missing named policy fails the command even when others were loaded. Warnings alone do not
  // change the status.
  return report.policies == 0 || report.named_missing ? kExitProblems : kExitOk;
}

}  // namespace qelpolicy
