// validate-continfo: a container information file checked line by line. The
// library's parser (context/) reports values, not positions, so the lines
// are walked here by the same rules: a key counts at the start of a line and
// only on its first line, an empty value counts as absent, a trailing '\r'
// is dropped. What the library reads is then taken from its own parser and
// compared, so that the two cannot drift apart unnoticed.
#include <string.h>
#include <sys/stat.h>

#include <map>
#include <string>

#include "context/internal.h"
#include "tools/common/load_report.h"
#include "tools/qelpolicy/commands.h"
#include "tools/qelpolicy/problems.h"

namespace qel {
// From policy/ (declared in policy/internal.h).
bool runtime_policy_name_ok(std::string_view name);
bool runtime_policy_name_in(std::string_view item, std::string_view* name);
}  // namespace qel

namespace qelpolicy {

namespace {

bool all_digits(std::string_view v) {
  if (v.empty()) return false;
  for (char c : v)
    if (c < '0' || c > '9') return false;
  return true;
}

// The names of an rt_policies value: each wrapped in single quotes, items
// separated by commas.
void check_policy_names(std::string_view value, const std::string& where, Problems* problems) {
  size_t start = 0;
  int item = 0;
  while (start <= value.size()) {
    size_t comma = value.find(',', start);
    std::string_view piece = value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    ++item;
    // The same rule as the library's, so what is reported is what it loads.
    std::string_view name;
    if (!qel::runtime_policy_name_in(piece, &name)) {
      problems->add(where, "rt_policies item " + std::to_string(item) + " has no name in single quotes; skipped");
    } else {
      if (!qel::runtime_policy_name_ok(name))
        problems->add(where, "rt_policies item " + std::to_string(item) + " names '" + std::string(name) +
                                 "', which cannot name a policy file; skipped");
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
}

void check_value(int key, std::string_view value, const std::string& where, Problems* problems) {
  switch (key) {
    case qel::kCiContUid:
    case qel::kCiAgentPidNs:
      if (!all_digits(value)) problems->add(where, std::string(qel::cont_info_key_name(key)) + " must be a decimal number");
      break;
    case qel::kCiContCreateTime: {
      size_t dot = value.find('.');
      std::string_view sec = value.substr(0, dot);
      std::string_view frac = dot == std::string_view::npos ? std::string_view("0") : value.substr(dot + 1);
      if (!all_digits(sec) || !all_digits(frac))
        problems->add(where, "cont_create_time must be decimal seconds with an optional '.' and fraction");
      break;
    }
    case qel::kCiRtPolicies:
      check_policy_names(value, where, problems);
      break;
    default:
      break;
  }
}

// The rtpol/ folder of the runtime directory a cont/cont.info file lies in,
// or an empty text when the file is elsewhere.
std::string rtpol_dir_of(const std::string& file) {
  std::string dir = file.substr(0, file.find_last_of('/') == std::string::npos ? 0 : file.find_last_of('/'));
  if (dir.empty()) dir = ".";
  size_t slash = dir.find_last_of('/');
  std::string last = slash == std::string::npos ? dir : dir.substr(slash + 1);
  if (last != "cont") return "";
  std::string root = slash == std::string::npos ? "." : dir.substr(0, slash);
  return (root.empty() ? "" : root) + "/rtpol";
}

}  // namespace

int validate_continfo(const std::string& file) {
  std::string text;
  if (!read_whole_file(file, &text)) return kExitUnreadable;
  Problems problems;
  std::map<std::string, size_t> first_line;
  std::string_view rest = text;
  size_t line_no = 0;
  while (!rest.empty()) {
    ++line_no;
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    std::string where = "line " + std::to_string(line_no);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      problems.add(where, "no '=' on the line; ignored");
      continue;
    }
    std::string key(line.substr(0, eq));
    std::string_view value = line.substr(eq + 1);
    int k = -1;
    for (int i = 0; i < qel::kCiKeyCount && !key.empty(); ++i)
      if (key == qel::cont_info_key_name(i)) k = i;
    if (k < 0) {
      problems.add(where, "unknown key '" + key + "'; ignored");
      continue;
    }
    auto seen = first_line.find(key);
    if (seen != first_line.end()) {
      problems.add(where, "key '" + key + "' already given on line " + std::to_string(seen->second) +
                              "; only the first line counts");
      continue;
    }
    first_line[key] = line_no;
    if (value.empty()) {
      problems.add(where, "empty value for '" + key + "' counts as absent");
      continue;
    }
    if (value.find('\0') != std::string_view::npos) {
      problems.add(where, "value of '" + key + "' holds a NUL byte and counts as absent");
      continue;
    }
    check_value(k, value, where, &problems);
  }

  // Cross-check with the library's parser: every key this walk accepted must
  // be what the library reads.
  qel::ContInfoValues v;
  qel::parse_cont_info(text, &v);
  for (int i = 0; i < qel::kCiKeyCount; ++i) {
    auto it = first_line.find(qel::cont_info_key_name(i));
    bool here = it != first_line.end();
    if (v.present[i] && !here)
      problems.add("file", std::string("the library reads '") + qel::cont_info_key_name(i) +
                               "', which this check did not find");
  }
  // Nothing named, nothing loaded; and beside its runtime directory's
  // rtpol/ folder, every named policy must be there.
  if (!v.present[qel::kCiRtPolicies]) {
    problems.add("file", "no rt_policies line: no runtime policy is loaded");
  } else {
    std::string rtpol = rtpol_dir_of(file);
    std::vector<std::string> names =
        qeltools::runtime_policy_names(std::string(v.value[qel::kCiRtPolicies]));
    if (names.empty()) problems.add("line " + std::to_string(first_line["rt_policies"]), "rt_policies names no policy");
    for (const std::string& name : names) {
      struct stat st;
      if (!rtpol.empty() && stat((rtpol + "/" + name + ".json").c_str(), &st) != 0)
        problems.add("line " + std::to_string(first_line["rt_policies"]),
                     "policy '" + name + "' does not exist: " + rtpol + "/" + name + ".json");
    }
  }
  if (problems.empty()) printf("%s: ok: %zu keys\n", file.c_str(), first_line.size());
  problems.print(file);
  return problems.empty() ? kExitOk : kExitProblems;
}

}  // namespace qelpolicy
