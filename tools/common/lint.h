// Rules of a runtime policy that cannot do what they say: relative paths,
// a directory named without its trailing '/', a multicall binary named in
// one form only, a statically linked program in an exec list, unknown keys.
// Each finding says what to write instead.
#pragma once

#include <string>
#include <vector>

struct cJSON;

namespace qeltools {

struct Finding {
  std::string where;  // JSON path of the member: "$.readonly_files[0]"
  std::string what;   // the fault and its fix
};

// The findings for one parsed runtime policy document; paths are looked up
// on this machine's file system (where the workload runs).
std::vector<Finding> lint_policy(const cJSON* doc);

// JSON path of an object member ($.key, or $["odd key"]).
std::string member_path(const std::string& key);

// "line L column C" (both from 1) of a byte offset in text, for messages
// about where a document stops being valid JSON.
std::string line_col(const std::string& text, size_t at);

// True when the ELF file at path (after links) has no program interpreter:
// a statically linked program, which no preloaded library enters.
bool is_static_executable(const std::string& path);

}  // namespace qeltools
