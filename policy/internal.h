// What the policy loaders share with each other and with their tests. Every
// loader that touches files takes the runtime directory as `root`; the
// library itself always passes kRuntimeRoot.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string_view>

#include "context/internal.h"
#include "core/context.h"
#include "policy/model.h"
#include "policy/state.h"
#include "qellib/policy.h"

struct cJSON;

namespace qel {

// Largest policy or information file the loaders accept.
inline constexpr size_t kMaxPolicyFileSize = 64u << 20;

// ---- load pass (policy/load.cc) ----
int load_policies_at(const char* root);
// `absent`, when given, holds kImageProfiles flags from the pass's own
// record of the files: a file it found missing is not looked for again (one
// created since is a change the next reload test sees).
inline constexpr int kImageProfiles = 3;
int read_acl_policy_at(const char* root, int policy_type, const bool* absent = nullptr);
int read_acl_policy_mode_at(const char* root, uint8_t* area);
int boxwarden_read_acl_policy_mode_at(const char* root, char* byte);
// Applies the enforce rule to a policy whose mode file does not force audit
// only; `message` is the loader's wrong-value text with one %d.
void apply_enforce_rule(qellib_policy* policy, const char* message);
// Frees every record of the policy list and the network policy list, after
// clearing every reference into them (image profile, active-policy context).
void release_policies();
// Everything the policy state owns, at shutdown: the records, the function
// policy and the runtime policy names.
void release_policy_state();

// ---- serverless function policy (policy/function_policy.cc) ----
// apply_on values of a function policy's tripwire.
inline constexpr uint32_t QELLIB_TRIPWIRE_ENV = 1;
inline constexpr uint32_t QELLIB_TRIPWIRE_FILE = 2;
// Reads dir/policy.json as the function policy; 0 when the file was read and
// parsed, 1 otherwise.
int read_function_policy_at(const char* dir);
// Reads dir/policy.json as the function's runtime policy; same results.
int read_function_runtime_policy_at(const char* dir, const char* root);
// Plants the tripwire of fp (null: nothing): the underscored environment
// variables and the credentials file; 0, or 1 when the file was not written.
int plant_tripwire(const qellib_function_policy* fp);

// ---- policy files (policy/load.cc) ----
// Reads the policy file at path whole and unchanged (see core/own_file.h)
// and hands its text to parse, which returns true when it took the text. A
// text that does not parse is read again while the file changed a moment ago
// (a writer may be rewriting it in place); a file that exists but cannot be
// read whole or does not parse gives way to its last version that parsed,
// with a diagnostic. Returns 0 when parse took a text, 1 otherwise (a
// missing file included).
int load_policy_parsed(const char* path, bool (*parse)(const char* data, size_t size, void* ctx), void* ctx);

// ---- last good versions (policy/last_good.cc) ----
// Remembers data as the last version of `key` that parsed.
void last_good_keep(const char* key, const char* data, size_t size);
// The same for a text the caller hands over (malloc'd, a zero byte at
// data[size]): kept without a copy, or freed when it cannot be kept.
void last_good_take(const char* key, char* data, size_t size);
// A new copy of the last version of `key` that parsed; false when none.
bool last_good_copy(const char* key, char** data, size_t* size);
bool last_good_has(const char* key);
void last_good_release();

// ---- reload test (policy/reload.cc) ----
// The test at time `now` (seconds) and coarse-clock reading `tick` (see
// coarse_tick); 1 when a pass is due. In boxwarden mode, outside test mode,
// a call with the tick of the last marker check answers 0 without looking;
// tick 0 means no reading, and always looks.
int policies_reload_needed_at(const char* root, int64_t now, int64_t tick);
// The coarse monotonic clock in nanoseconds: the same value for every call
// within one clock tick (a few milliseconds); never 0, or 0 when the clock
// cannot be read.
int64_t coarse_tick();
// Remembers the current state of the watched files, so that the next test
// compares against what this pass reads, and copies it to taken
// (kWatchedFiles entries); false, with taken untouched, when a path does
// not fit.
bool record_watched_files(const char* root, FileSignature* taken);
// The inputs of a load pass, for the test that lets an exec skip the pass:
// pass_inputs_begin (at the start of a pass, policy lock held) forgets the
// last pass's inputs and notes the container-mode files every pass reads,
// with the states in taken when given (so they are not stat'ed twice);
// pass_input_note adds one more file the pass reads (its state is taken
// before the read, so a change during the read is seen).
void pass_inputs_begin(const char* root, const FileSignature* taken);
void pass_input_note(const char* path);
// True when a new pass would read exactly what the last one read: container
// mode, the container information present, and every noted file as it was
// then and not changed within the file system's time resolution of that
// moment. Policy lock held; allocates nothing.
bool pass_inputs_unchanged();
// True when the last pass's inputs were too recent to prove anything and
// are old enough now: a pass then would let later execs skip theirs.
bool pass_inputs_retake_due();
void pass_inputs_release();

// ---- runtime policies (policy/runtime_policy.cc) ----
int load_runtime_policies_at(const char* root);
int load_runtime_policy_at(const cJSON* document, const char* root);

// A port number or range of a port-rule text; false (logged by the caller)
// when the text is not one decimal port or two joined by '-', a port lies
// outside 1..65535, or the range is reversed.
[[nodiscard]] bool parse_port_range(std::string_view text, uint16_t* from, uint16_t* to);

// True when a runtime policy name may name a file in the policy directory:
// non-empty, no '/', not "." or "..".
[[nodiscard]] bool runtime_policy_name_ok(std::string_view name);

// The name one rt_policies item carries: the text from its first single
// quote to its last; false when it has no such pair.
[[nodiscard]] bool runtime_policy_name_in(std::string_view item, std::string_view* name);

// qellib_add_path_to_block_file_control with the hash table's record taken
// from room (may be null) while it has space.
struct HashRoom;
int add_path_to_control(const char* file, qellib_block_file* entry, qellib_block_file_control* control,
                        HashRoom* room);

// Removes and frees every entry and table of a block-file control, and the
// control. With keep the control's block goes to the spare store instead.
void free_block_file_control(qellib_block_file_control* control, bool keep);
// qellib_clean_policy and qellib_free_policy; with keep the rule array, the
// rule-text block and the block-file blocks go to the spare store for the
// next pass instead of being freed (only for records nothing else can reach).
int clean_policy(qellib_policy* policy, bool keep);
// A block-file hash table of size buckets (HASH_hash, HASH_equals) whose
// bucket array may come from the spare store; HASH_term releases it.
// A zeroed policy record for a load pass (caller frees, or hands it back
// through free_policy), or null.
qellib_policy* new_policy_record();

HASH_table* hash_init_spare(uint32_t size);
void free_policy(qellib_policy* policy, bool keep);
// Frees one entry of control and its texts, less what lies in the control's block.
void release_block_file(const qellib_block_file_control* control, qellib_block_file* entry);

}  // namespace qel
