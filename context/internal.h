// Workload context internals shared with the tests: the container
// information parser, the cgroup line reader, and the file readers that
// take the runtime directory as a parameter.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string_view>

#include "core/context.h"
#include "core/runtime_dir.h"

namespace qel {

// Part of a view from pos, at most n bytes, clamped to the view.
// std::string_view::substr would throw (and bring the C++ runtime's
// exception machinery into the library) for a position past the end.
inline std::string_view view_sub(std::string_view v, size_t pos, size_t n = std::string_view::npos) {
  if (pos > v.size()) pos = v.size();
  size_t rest = v.size() - pos;
  return std::string_view(v.data() + pos, n < rest ? n : rest);
}

// Keys of the container information file: one per identity field (the
// fields no line fills have an empty key text, which no line matches), then
// the runtime policy names.
enum ContInfoKey : int {
#define QEL_CONT_INFO_KEY(member, Key, ...) kCi##Key = kId##Key,
  QEL_IDENTITY_FIELDS(QEL_CONT_INFO_KEY)
#undef QEL_CONT_INFO_KEY
  kCiRtPolicies = kIdentityCount,
  kCiKeyCount
};

// Key text of a key ("pod_dameonset" is spelled so in the file format).
const char* cont_info_key_name(int key);

// The values found in a container information text; an empty view means
// absent. Views borrow the parsed text.
struct ContInfoValues {
  std::string_view value[kCiKeyCount];
  bool present[kCiKeyCount];
};

// Parses "key=value" lines. A key counts only at the start of a line and is
// taken from its first line; the last line counts without a newline; a
// trailing '\r' is dropped; an empty value, or a value holding a NUL byte,
// counts as absent. Pure: no I/O, no globals.
void parse_cont_info(std::string_view text, ContInfoValues* out);

// Reads root/cont/cont.info into a new zero-terminated buffer (caller frees);
// 0 success, 1 failure.
int read_cont_info_file_data_at(const char* root, char** data, size_t* length);

// Reads the container information under root into the context; 0 when read.
int read_cont_info_file_at(const char* root);

// The runtime policy names (the rt_policies value) the last read found:
// new text, caller frees; null when none was found or memory ran out.
char* runtime_policy_names();

// Frees what the container information reader keeps besides the context's
// identity texts (shutdown).
void release_cont_info();

// Container id of one /proc/self/cgroup line (newline included or not);
// false when the line names none. The id is written to out (size bytes).
[[nodiscard]] bool container_id_from_cgroup_line(std::string_view line, char* out, size_t size);

// Boxwarden container id file under root.
void save_container_id_at(const char* root, int pid);

// The namespace number of a /proc/self/ns/pid link text ("pid:[N]"), empty
// when the text has no bracketed piece.
std::string_view pid_ns_number(std::string_view link);

// Same-namespace decision of the scheduler text of process 1; 0 same, 1 not.
int same_ns_from_sched_text(std::string_view text, bool boxwarden);

}  // namespace qel
