// Exported policy operations: control flags, the active-policy context,
// clearing and freeing records, the load pass and its loaders, the reload
// test, file reading and the diagnostic dump. The records themselves are
// defined in policy/model.h.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "qellib/cache.h"
#include "qellib/export.h"

struct cJSON;
struct qellib_policy;
struct qellib_rule;
struct qellib_net_rule;
struct qellib_block_file;
struct qellib_block_file_control;
struct qellib_network_policy;
struct qellib_function_policy;
struct qellib_network_policy_list;

QEL_EXTERN_C_BEGIN

// Bits of the control-flag word: which checks some enabled policy asks for.
enum {
  CTL_ALLOW_EXEC = 0x1,
  CTL_BLOCK_EXEC = 0x2,
  CTL_AUDIT_ALL_PROCESSES = 0x4,
  CTL_READONLY_FILES = 0x10,
  CTL_BLOCK_FILES = 0x20,
  CTL_MONITORED_FILES = 0x40,
  CTL_ALLOW_USERS = 0x100,
  CTL_EXEC_LOCKDOWN = 0x200,
  CTL_MAX_PROCESSES = 0x400,
  CTL_NETWORK_INBOUND = 0x800,
  CTL_NETWORK_OUTBOUND = 0x1000,
  CTL_CHECK_BLACK_IP = 0x2000,
  CTL_AUDIT_ALL_NETWORK = 0x4000,
  CTL_CHECK_PORT_SCAN = 0x8000,
  CTL_BLOCK_PORTS = 0x10000,
  CTL_BLOCK_CONNECTIONS = 0x20000,
  CTL_CHECK_BLACK_DNS = 0x40000,
  CTL_CHECK_CRYPTO_MINING = 0x80000,
  CTL_AUDIT_SYSTEMTIME_CHANGE = 0x100000,
  CTL_BLOCK_REVERSE_SHELL = 0x200000,
  CTL_BLOCK_FILELESS_EXEC = 0x400000,
};

// Verdicts of every check.
enum {
  QELLIB_VERDICT_ALLOW = 1,
  QELLIB_VERDICT_DENY = 2,
  QELLIB_VERDICT_WARN = 3,
};

// Copied into the type and audit bytes of every boxwarden rule; both 1 at load.
QEL_API extern unsigned char qellib_preload_type;
QEL_API extern unsigned char qellib_preload_audit;

// ---- model ----
QEL_API int qellib_clean_policy(struct qellib_policy* policy);
QEL_API void qellib_free_policy(struct qellib_policy* policy);
QEL_API void qellib_block_file_free(struct qellib_block_file* entry);
QEL_API int qellib_clean_network_policy(struct qellib_network_policy* policy);
QEL_API void qellib_free_network_policy(struct qellib_network_policy* policy);
QEL_API void qellib_clean_function_policy(struct qellib_function_policy* policy);
QEL_API int qellib_policies_number(void);
QEL_API void qellib_set_controls_flag_according_to_policies(void);
// True (1) when every bit of mask is set in the control-flag word.
QEL_API int qellib_is_control_flag_enabled(uint32_t mask);
QEL_API uint32_t qellib_get_controls_flag(void);
// Borrowed: the loaded image profile (or boxwarden security profile), or null.
QEL_API struct qellib_policy* qellib_get_image_profile(void);
// Borrowed: the function policy (fnwarden), or null.
QEL_API struct qellib_function_policy* qellib_get_function_policy(void);
// Verdict of several policies combined: deny wins, then warning, then allow.
QEL_API int qellib_combine_verdicts(int a, int b);

// ---- active-policy context (references, not owners) ----
QEL_API void qellib_set_act_policy(struct qellib_policy* policy);
QEL_API void qellib_set_act_policy_name(const char* name);
QEL_API void qellib_set_act_policy_type(const char* type);
QEL_API void qellib_set_act_package_name(const char* name);
QEL_API struct qellib_policy* qellib_get_act_policy(void);
QEL_API const char* qellib_get_act_policy_name(void);
QEL_API const char* qellib_get_act_policy_type(void);
QEL_API const char* qellib_get_act_package_name(void);

// ---- load pass and reload ----
// One complete load pass; the caller holds the policy lock and has read the
// container information just before. Returns 0.
QEL_API int qellib_load_policies(void);
QEL_API int qellib_load_acl_policies(void);
QEL_API int qellib_load_acl_policy(int policy_type);
QEL_API int qellib_read_acl_policy(int policy_type);
// Reads the 8-byte container-mode mode record into area; 0 when all 8 bytes were read.
QEL_API int qellib_read_acl_policy_mode(uint8_t* area);
// Reads the boxwarden mode byte; 0 when one byte was read.
QEL_API int qellib_boxwarden_read_acl_policy_mode(char* byte);
QEL_API void qellib_set_network_policies_mode(char c);
QEL_API int qellib_extend_policy_rules(struct qellib_policy* policy);
// 1 when a load pass is due, else 0. Takes no lock.
QEL_API int qellib_policies_reload_needed(void);
// The reload an interposer runs before its checks: when the reload test says
// a pass is due, under the policy lock re-read the container information and
// run a load pass. Returns 1 when a pass ran (the caller then clears the path
// decision cache), else 0.
QEL_API int qellib_reload_policies_if_needed(void);
// Reads a whole file into a new zero-terminated buffer (caller frees); 0 success, 1 failure.
QEL_API int qellib_load_file(const char* path, char** data, size_t* size);
// Reads at most *size bytes of a file into buffer; *size = bytes read; 0 success, 1 failure.
QEL_API int qellib_read_policy_data(char* buffer, size_t* size, const char* path);

// ---- image profile ----
// Parses a whole image profile held in memory into a zero-filled record;
// 0 success, 1 failure. The caller keeps the data buffer.
QEL_API int qellib_parse_policy(const char* data, size_t size, struct qellib_policy* policy);

// ---- embedded enforcer: security profile and firewall ----
// Reads the security profile of type 1 (policy.json) or 3 (rtpolicy.json)
// whole and appends it to the policy list; 1 for another type or a file that
// cannot be read.
QEL_API int qellib_read_policy_for_box_warden(int policy_type);
// Reads the firewall file into the network policy list and sets their mode.
QEL_API int qellib_read_network_policy_for_box_warden(void);
// Fills a record from a security profile text of size bytes; 0 success, 1 failure.
QEL_API int qellib_parse_policy_box_warden(const char* text, size_t size, struct qellib_policy* policy);
// Appends one network policy per firewall element to list; 0, or 1 for no text.
QEL_API int qellib_parse_policy_network_list_box_warden(const char* text, size_t size,
                                                        struct qellib_network_policy_list* list);

// ---- runtime policies ----
QEL_API int qellib_load_runtime_policies(void);
// Splits the names text into a list of new name texts; 1 for a missing or
// empty text or a missing output, else 0.
QEL_API int qellib_get_runtime_policy_names(const char* text, LIST_node** names);
QEL_API int qellib_load_runtime_policy(const struct cJSON* document);
QEL_API int qellib_load_policy_string_list(const struct cJSON* document, const char* key,
                                           char*** array, int32_t* count);
// qellib_get_policy_monitor_type() returns the QELLIB_MONITOR_* bits of the
// monitored_files_read/_modify/_attributes/_create/_delete members that are
// true in document; 0 for a null document.
QEL_API uint32_t qellib_get_policy_monitor_type(const struct cJSON* document);
// Files an entry into a control (hash table for plain absolute paths, list
// otherwise); 0 when filed, 1 when refused (the entry stays the caller's).
QEL_API int qellib_add_path_to_block_file_control(const char* file, struct qellib_block_file* entry,
                                                  struct qellib_block_file_control* control);
// qellib_strlower() lowers the letters of text in place and returns text
// (null for null).
QEL_API char* qellib_strlower(char* text);

// ---- serverless function policy ----
// Reads the function directory's policy.json as the function policy; 0 when
// the file was read and parsed, 1 when not.
QEL_API int qellib_read_function_policy_for_fnwarden(void);
// Builds the function policy from a document; 0 success, 1 when the document
// is absent or a required key is missing.
QEL_API int qellib_load_function_policy_for_fnwarden(const struct cJSON* document);
// The fnwarden branch of the runtime policy loader; same results as the read above.
QEL_API int qellib_read_runtime_policy_for_fnwarden(void);
// Plants the function policy's tripwire (fnwarden mode; start-up's last step).
QEL_API void qellib_plant_tripwire(void);
// Creates (0700) or finds the tripwire directory and opens it without
// following a link; the descriptor (caller closes), or -1 when it cannot be
// made or is not this user's alone.
QEL_API int qellib_create_tripwire_dir(const char* dir);

// ---- dump ----
QEL_API void qellib_show_all_policies(void);
QEL_API void qellib_show_acl_policy(const struct qellib_policy* policy);
QEL_API void qellib_show_function_policy(const struct qellib_function_policy* policy);
QEL_API void qellib_show_network_policy(const struct qellib_network_policy* policy);
QEL_API void qellib_debug_json_policy(const struct cJSON* document);

QEL_EXTERN_C_END
