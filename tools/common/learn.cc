/*
 * Sets up a run that reports file use, and turns reported lines into a runtime policy.
 * write_learning_runtime fills the runtime directory before the run; learn_policy works on the
 * collected lines afterwards. It first sorts all paths into started, read and written, and only
 * then judges directories, because a write on the last line can still rule one out.
 * resolve_program finds the real path of a program given by name.
 */
#include "tools/common/learn.h"

#include <cjson/cJSON.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>

#include "tools/common/events.h"
#include "tools/common/mode_files.h"

namespace qeltools {
namespace {

// Serves as container id, profile id, policy name and file name. The rt_policies entry in
// cont.info and the file under rtpol agree because both are built from it.
constexpr char kLearnName[] = "qel-learn";

// Places whose content belongs to the moment, not to the workload: never
// proposed as read-only.
constexpr const char* kVolatile[] = {"/proc/", "/sys/", "/dev/", "/run/", "/tmp/", "/var/tmp/", "/.orvane/"};

// The directory must end in a slash: that is what keeps /data2/b from counting as below /data/. A
// directory counts as under itself.
bool under(const std::string& path, const std::string& dir_slash) {
  return path.compare(0, dir_slash.size(), dir_slash) == 0;
}

bool write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

std::string member_text(const cJSON* obj, const char* key) {
  const cJSON* v = cJSON_GetObjectItemCaseSensitive(obj, key);
  return cJSON_IsString(v) ? v->valuestring : "";
}

}  // namespace

std::string resolve_program(const std::string& name) {
  std::string candidate = name;
  if (name.find('/') == std::string::npos) {
    const char* env = getenv("PATH");
    std::string path = env != nullptr ? env : "/usr/local/bin:/usr/bin:/bin";
    candidate.clear();
    // The bound includes path.size() so that an empty last entry is tried too. For /bin: the
    // second round starts at 4+1=5, the length, and finds an empty entry, which stands for the
    // current directory.
    for (size_t start = 0; start <= path.size();) {
      size_t colon = path.find(':', start);
      std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
      std::string c = (dir.empty() ? "." : dir) + "/" + name;
      if (access(c.c_str(), X_OK) == 0) {
        candidate = c;
        break;
      }
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
    if (candidate.empty()) return "";
  }
  char buf[PATH_MAX];
  // Links are followed, so the result names the file itself, not the link found in PATH.
  return realpath(candidate.c_str(), buf) != nullptr ? std::string(buf) : std::string();
}

bool write_learning_runtime(const std::string& runtime_dir, std::string* err) {
  // Results are not checked: the directories may already exist, and if one could not be made,
  // opening the file in it fails below. runtime_dir itself must exist, since mkdir makes one level
  // only.
  for (const char* sub : {"/cont", "/rtpol"}) mkdir((runtime_dir + sub).c_str(), 0755);
  const std::string info = std::string("contid=") + kLearnName + "\nprofileid=" + kLearnName +
                           "\nrt_policies='" + kLearnName + "'\n";
  const std::string policy = std::string("{\"name\": \"") + kLearnName +
                             "\", \"monitored_files\": [\"/\"], \"monitored_files_read\": true, "
                             "\"monitored_files_modify\": true, \"monitored_files_create\": true, "
                             "\"monitored_files_delete\": true, \"monitored_files_attributes\": true}\n";
  if (!write_text(runtime_dir + "/cont/cont.info", info) ||
      !write_text(runtime_dir + "/rtpol/" + kLearnName + ".json", policy)) {
    *err = "cannot write the learning policy into " + runtime_dir;
    return false;
  }
  if (!write_mode_files(runtime_dir, Mode::kAudit, false)) {
    *err = "cannot write the mode files into " + runtime_dir;
    return false;
  }
  return true;
}

LearnedPolicy learn_policy(const std::vector<std::string>& lines, const std::vector<std::string>& also_ran,
                           const std::string& name) {
  // Sets drop repeated paths and hand them out sorted, which the result promises and the tree
  // folding below relies on.
  std::set<std::string> exes(also_ran.begin(), also_ran.end());
  std::set<std::string> read, written;
  for (const std::string& raw : lines) {
    // Recorded JSON lines are turned back into the received form first, so one path through
    // split_kind serves both sources.
    std::string line = !raw.empty() && raw[0] == '{' ? event_line_from_json(raw) : raw;
    std::string kind, payload;
    split_kind(line, &kind, &payload);
    if (kind != "profile:rec" && kind != "alert") continue;
    cJSON* doc = cJSON_ParseWithLength(payload.data(), payload.size());
    if (!cJSON_IsObject(doc)) {
      cJSON_Delete(doc);
      continue;
    }
    std::string resource = member_text(doc, "resource");
    if (kind == "profile:rec") {
      // These records carry a bare path, with no prefix to cut. Other modes and names that are not
      // absolute are passed over.
      if (member_text(doc, "mode") == "x" && !resource.empty() && resource[0] == '/') exes.insert(resource);
    } else {
      std::string action = plain_action(member_text(doc, "action"));
      // Cuts the type prefix: file:/etc/hosts gives /etc/hosts. What remains must start with a
      // slash, so a resource that names no absolute path is dropped.
      size_t colon = resource.find(':');
      std::string path = colon == std::string::npos ? resource : resource.substr(colon + 1);
      if (!path.empty() && path[0] == '/') {
        if (action == "exec")
          exes.insert(path);
        else if (action == "open read")
          read.insert(path);
        else
          written.insert(path);  // writes, creation, removal, attribute changes
      }
    }
    cJSON_Delete(doc);
  }

  // A directory is a candidate when some file right in it was read and
  // nothing in it or below it changed.
  std::set<std::string> dirs;
  for (const std::string& p : read) {
    size_t slash = p.rfind('/');
    // A file right in the root, such as /etc read as a file, would make / itself the candidate, so
    // it proposes nothing.
    if (slash == 0 || slash == std::string::npos) continue;
    std::string dir = p.substr(0, slash + 1);
    bool skip = false;
    for (const char* v : kVolatile) skip = skip || under(dir, v);
    // A write at any depth counts: /srv/app/cache/x rules out /srv/app/. It does not rule out a
    // sibling such as /srv/app/lib/, which is judged by itself.
    for (const std::string& w : written) skip = skip || under(w, dir);
    if (!skip) dirs.insert(dir);
  }
  LearnedPolicy out;
  out.executables.assign(exes.begin(), exes.end());
  for (const std::string& d : dirs) {
    // One rule for a tree: a directory below a candidate is covered by it.
    bool covered = false;
    // The set is sorted and a prefix sorts before its extensions, so /usr/share/ is already kept
    // when /usr/share/zoneinfo/ is looked at. In another order, nested entries could slip through.
    for (const std::string& kept : out.readonly_dirs) covered = covered || under(d, kept);
    if (!covered) out.readonly_dirs.push_back(d);
  }

  cJSON* doc = cJSON_CreateObject();
  cJSON_AddStringToObject(doc, "name", name.c_str());
  cJSON* allow = cJSON_AddArrayToObject(doc, "allow_executables");
  for (const std::string& e : out.executables) cJSON_AddItemToArray(allow, cJSON_CreateString(e.c_str()));
  // The key is left out when there is nothing to propose, while allow_executables is written even
  // when empty.
  if (!out.readonly_dirs.empty()) {
    cJSON* ro = cJSON_AddArrayToObject(doc, "readonly_files");
    for (const std::string& d : out.readonly_dirs) cJSON_AddItemToArray(ro, cJSON_CreateString(d.c_str()));
  }
  char* text = cJSON_Print(doc);
  out.json = text != nullptr ? std::string(text) + "\n" : "";
  cJSON_free(text);
  cJSON_Delete(doc);
  return out;
}

}  // namespace qeltools
