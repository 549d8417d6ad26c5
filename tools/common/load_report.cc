/*
 * Loads a runtime directory the way the library does, keeps a line of text for each policy that
 * came out, then goes through the same directory as plain files to explain what did not. The load
 * pass fills shared library state, so it runs under the library's lock, and what the report needs
 * from that state is copied before the policies are released. The second look uses those copies
 * and the files themselves: the container information, the policies it names, stray JSON files and
 * the mode record. Findings become warnings and do not stop the check.
 */
#include "tools/common/load_report.h"

#include <cjson/cJSON.h>
#include <dirent.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <sstream>

#include "policy/internal.h"
#include "qellib/core.h"
#include "tools/common/lint.h"

namespace qeltools {
namespace {

bool read_file(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  // An empty file still counts as read: inserting nothing sets the fail bit on s, while the result
  // below is taken from in.
  s << in.rdbuf();
  *out = s.str();
  return !in.bad();
}

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// The *.json files directly in dir.
std::vector<std::string> json_files(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  // A directory that is missing or cannot be opened gives an empty list, so the callers' loops
  // simply add no warning.
  if (d == nullptr) return out;
  for (dirent* e = readdir(d); e != nullptr; e = readdir(d)) {
    std::string n = e->d_name;
    // The name must be longer than the suffix: "a.json" (6) is taken, a bare ".json" (5) is not.
    // The size test also keeps the subtraction from wrapping on short names.
    if (n.size() > 5 && n.compare(n.size() - 5, 5, ".json") == 0) out.push_back(n);
  }
  closedir(d);
  return out;
}

std::string policy_line(const qellib_policy* p) {
  struct {
    uint32_t n;
    const char* what;
  } const counts[] = {
      {p->n_block_executables, "block_executables"},
      {p->n_allow_executables, "allow_executables"},
      {p->n_allow_root_executables, "allow_root_executables"},
      {p->block_files != nullptr ? p->block_files->count : 0, "block_files"},
      {p->n_readonly_files, "readonly_files"},
      {p->n_exceptional_readonly_files, "exceptional_readonly_files"},
      {p->n_monitored_files, "monitored_files"},
  };
  // Being disabled hides the mode: a disabled policy set to enforce is shown as "disabled".
  std::string out = std::string("'") + p->name + "' " +
                    (!p->enabled ? "disabled" : p->mode == QELLIB_MODE_ENFORCE ? "enforcing" : "audit only");
  std::string parts;
  for (const auto& c : counts)
    if (c.n != 0) parts += (parts.empty() ? "" : ", ") + std::to_string(c.n) + " " + c.what;
  struct {
    uint32_t on;
    const char* what;
  } const switches[] = {
      {p->exec_lockdown, "exec_lockdown"},     {p->block_root, "block_root"},
      {p->block_reverse_shell, "block_reverse_shell"}, {p->block_fileless_exec, "block_fileless_exec"},
      {p->max_processes, "max_processes"},     {p->audit_all_processes, "audit_all_processes"},
  };
  // These are shown by name alone, so a max_processes of 50 appears as "max_processes" without its
  // number.
  for (const auto& s : switches)
    if (s.on != 0) parts += (parts.empty() ? "" : ", ") + std::string(s.what);
  if (p->allow_users != nullptr) parts += (parts.empty() ? "" : ", ") + std::string("allow_users");
  return out + ": " + (parts.empty() ? "no rules" : parts);
}

}  // namespace

std::vector<std::string> runtime_policy_names(const std::string& value) {
  std::vector<std::string> out;
  size_t start = 0;
  // The bound is <= so that an empty last piece is still examined: for "a," the second round
  // starts at 2, the size, where substr is still valid. For "a,b" the pieces start at 0 and 2, and
  // the round that finds no comma ends the loop.
  while (start <= value.size()) {
    size_t comma = value.find(',', start);
    std::string_view piece = std::string_view(value).substr(
        start, comma == std::string::npos ? std::string::npos : comma - start);
    std::string_view name;
    if (qel::runtime_policy_name_in(piece, &name) && qel::runtime_policy_name_ok(name))
      out.emplace_back(name);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

LoadReport check_runtime_dir(const std::string& root) {
  LoadReport r;
  // The pass itself, exactly as the library runs it.
  qellib_policy_lock();
  int info = qel::read_cont_info_file_at(root.c_str());
  qel::load_policies_at(root.c_str());
  qellib_policy_unlock();
  qel::PolicyState& st = qel::pstate();
  std::vector<std::string> lines;
  // The policies are turned into strings here because release_policies() below ends their use; a
  // disabled policy is counted too.
  qel::for_each_policy(st.policies, [&](qellib_policy* p) {
    ++r.policies;
    lines.push_back(policy_line(p));
  });
  // Protection needs exactly 1, while any nonzero value switches enforcement on: a 2 counts as
  // enforcing but not as protected.
  bool runtime_protection = st.policy_mode[qel::kModeRuntimeProtection] == 1;
  bool enforcing_mode = st.policy_mode[qel::kModeEnforce] != 0;
  qel::release_policies();

  std::string info_path = root + "/cont/cont.info";
  if (info != 0)
    r.warnings.push_back("no container information cont/cont.info: no runtime policy is named");

  // Stays empty when there is no container information, so each JSON file in rtpol/ is then
  // reported as not named.
  std::set<std::string> named;
  std::string info_text;
  if (info == 0 && read_file(info_path, &info_text)) {
    qel::ContInfoValues v;
    qel::parse_cont_info(info_text, &v);
    std::string value = v.present[qel::kCiRtPolicies] ? std::string(v.value[qel::kCiRtPolicies]) : "";
    if (value.empty())
      r.warnings.push_back("cont/cont.info has no rt_policies line: no runtime policy is named");
    for (const std::string& name : runtime_policy_names(value)) {
      // Recorded before the file is checked, so a policy that is named but broken gets its own
      // warning and not a second one for being unnamed.
      named.insert(name + ".json");
      std::string rel = "rtpol/" + name + ".json";
      std::string file = root + "/" + rel;
      std::string text;
      if (!exists(file)) {
        r.named_missing = true;
        r.warnings.push_back("policy '" + name + "' named by rt_policies does not exist: " + rel);
        continue;
      }
      if (!read_file(file, &text)) {
        r.named_missing = true;
        r.warnings.push_back("policy '" + name + "' cannot be read: " + rel);
        continue;
      }
      const char* end = nullptr;
      // The last argument, 0, accepts text after the first JSON value. On failure, end is left at
      // the place of the error, which becomes the line and column in the warning.
      cJSON* doc = cJSON_ParseWithLengthOpts(text.data(), text.size(), &end, 0);
      if (doc == nullptr) {
        size_t at = end != nullptr ? static_cast<size_t>(end - text.data()) : 0;
        r.named_missing = true;
        r.warnings.push_back("policy '" + name + "' is not valid JSON (" + line_col(text, at) + "), not loaded: " + rel);
        continue;
      }
      const cJSON* n = cJSON_GetObjectItem(doc, "name");
      // There is no continue here: a document without a name is still linted, so its other
      // findings come out in the same run, and it reaches the cJSON_Delete() below.
      if (!cJSON_IsString(n) || n->valuestring[0] == '\0') {
        r.named_missing = true;
        r.warnings.push_back("policy '" + name + "' has no \"name\", not loaded: " + rel);
      }
      for (const Finding& f : lint_policy(doc))
        r.warnings.push_back(rel + ": " + f.where + ": " + f.what);
      cJSON_Delete(doc);
    }
  }
  // Policies the load pass never looks at.
  for (const std::string& f : json_files(root + "/rtpol"))
    if (named.count(f) == 0)
      r.warnings.push_back("rtpol/" + f + " is not named by rt_policies in cont/cont.info: not loaded");
  // The leading slash serves the path and dir + 1 drops it for the message: "/cont" gives
  // "cont/x.json", while "" gives just "x.json".
  for (const char* dir : {"", "/cont", "/policy"})
    for (const std::string& f : json_files(root + dir))
      r.warnings.push_back(std::string(dir[0] != '\0' ? dir + 1 : "") + (dir[0] != '\0' ? "/" : "") + f +
                           " is not where runtime policies are read: move it to rtpol/ and name it in rt_policies");

  std::string mode_path = root + "/mode/mode.dat";
  struct stat mst;
  // With no policy loaded, a missing mode file or an audit-only record goes unmentioned, but a
  // malformed mode file is still reported.
  if (stat(mode_path.c_str(), &mst) != 0) {
    if (r.policies > 0)
      r.warnings.push_back("no mode file mode/mode.dat: every policy runs audit only (qelpolicy mode DIR --enforce)");
  } else if (!S_ISREG(mst.st_mode) || mst.st_size != 8) {
    r.warnings.push_back("mode file mode/mode.dat is not 8 bytes: policies run audit only "
                         "(qelpolicy mode DIR --enforce writes it)");
  } else if (!enforcing_mode && r.policies > 0) {
    r.warnings.push_back("mode file mode/mode.dat says audit only: nothing is refused");
  }
  // Separate from the chain above, so a record with both switches off yields two warnings.
  if (r.policies > 0 && !runtime_protection)
    r.warnings.push_back("runtime protection is off in mode/mode.dat: nothing is judged");

  if (r.policies == 0) {
    r.summary = "no policy loaded";
    // Put at the front, because the warnings gathered so far mostly explain this one.
    r.warnings.insert(r.warnings.begin(), "no policy loaded: the command runs unprotected");
  } else {
    r.summary = std::to_string(r.policies) + (r.policies == 1 ? " policy " : " policies ");
    for (size_t i = 0; i < lines.size(); ++i) r.summary += (i == 0 ? "" : "; ") + lines[i];
  }
  return r;
}

}  // namespace qeltools
