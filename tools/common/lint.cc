/*
 * Finds rules in a runtime policy that have no effect or a narrower one than they seem to.
 * lint_policy walks the members of the document, looks each key up, and sends the strings of path
 * lists to lint_exec_path or lint_file_path by the kind of the key. These add findings to one
 * shared list, in document order. The checks look at the real file system, so the same policy can
 * give other findings on another machine.
 */
#include "tools/common/lint.h"

#include <cjson/cJSON.h>
#include <elf.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

#include "core/identity.h"
#include "tools/common/policy_keys.h"

namespace qeltools {
namespace {

// The cast matters: tolower is undefined for negative values, which a plain char can hold for
// bytes above 127.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

bool has_wildcard(std::string_view s) { return s.find_first_of("*?") != std::string_view::npos; }

// The part after the last slash, or all of p when it has none. The view points into the caller's
// text, which must outlive it.
std::string_view tail(std::string_view p) {
  size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

std::string resolve(const std::string& path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) != nullptr ? std::string(buf) : std::string();
}

bool is_directory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The path part of a list member: the text before a digest or package mark.
std::string path_of(std::string_view text, KeyKind kind) {
  // /bin/ls@SHA256:... is cut to /bin/ls, while an @ without that mark stays part of the name. In
  // a block list the first @ ends the path. Text that starts with the mark leaves an empty path,
  // which the checks skip.
  if (kind == KeyKind::kExecPaths) {
    size_t mark = text.find("@SHA256:");
    if (mark != std::string_view::npos) text = text.substr(0, mark);
  } else if (kind == KeyKind::kBlockFiles) {
    size_t at = text.find('@');
    if (at != std::string_view::npos) text = text.substr(0, at);
  }
  return std::string(text);
}

void lint_exec_path(const std::string& key, const std::string& path, const std::string& at,
                    std::vector<Finding>* out) {
  if (path.empty() || has_wildcard(path)) return;
  if (path[0] != '/') {
    // A bare name such as nc is a valid rule and passes in silence; bin/nc has a slash but no
    // leading one, so it is reported with /bin/nc as the cure.
    if (path.find('/') != std::string::npos)
      out->push_back({at, "'" + path + "' is a relative path and never matches a program; write /" +
                              path + " (a bare name such as 'nc' matches the program by name)"});
    return;
  }
  std::string real = resolve(path);
  // A program that is not on this machine cannot be judged further, and its absence is no finding.
  if (real.empty()) return;
  // The key must arrive in lower case, as lint_policy passes it; any other spelling of
  // block_executables would be taken for an allow list.
  bool allow = key != "block_executables";
  if (qel::is_multicall_path(real.c_str())) {
    // Equal last parts mean that the rule names the binary itself. If /bin/sh leads to
    // /bin/busybox, sh differs from busybox, so the rule names an applet. Blocking the binary
    // itself gives no finding.
    bool binary = tail(path) == tail(real);
    if (binary && allow) {
      out->push_back({at, "'" + path + "' is a multicall binary: this allows it only when it is called by that "
                              "name; its applets (sh, ls, ...) are judged by the names they are run by and "
                              "need rules of their own"});
    } else if (!binary) {
      std::string name(tail(path));
      out->push_back({at, "'" + path + "' is a link to the multicall binary " + real + ": the rule names the "
                              "applet '" + name + "' as called by this path only" +
                              (allow ? "; add the bare name '" + name + "' for calls through PATH"
                                     : "; to block the binary under every name write " + real)});
    }
    return;
  }
  // Reached only for programs that are not multicall, so a static multicall binary gets just the
  // finding above. The resolved path is tested, but the message shows the path as written.
  if (is_static_executable(real))
    out->push_back({at, "'" + path + "' is statically linked: the library is not loaded into it, so only its "
                            "start is judged; nothing it does itself (files, connections, programs it starts) is "
                            "seen"});
}

void lint_file_path(KeyKind kind, const std::string& path, const std::string& at,
                    std::vector<Finding>* out) {
  if (path.empty()) return;
  if (path[0] != '/') {
    if (path[0] == '*' || path[0] == '?') return;  // a pattern over whole paths
    out->push_back({at, "'" + path + "' is a relative path and never matches: the library compares absolute "
                            "paths; write /" + path});
    return;
  }
  // A pattern or a trailing slash already covers more than one name, so only a plain path is
  // looked up. This also lets / through.
  if (has_wildcard(path) || path.back() == '/') return;
  if (is_directory(path)) {
    std::string cover = kind == KeyKind::kBlockFiles ? path + "/*" : path + "/";
    out->push_back({at, "'" + path + "' is a directory: this rule covers the name itself only; use " + cover +
                            " to cover the directory and everything under it"});
  }
}

}  // namespace

std::string member_path(const std::string& key) {
  // An empty key is not plain and comes out as $[""].
  bool plain = !key.empty();
  for (char c : key)
    if (!(isalnum(static_cast<unsigned char>(c)) || c == '_')) plain = false;
  if (plain) return "$." + key;
  // Printing through cJSON gives the quotes and escapes, so a key that holds a quote or a line
  // feed still makes one readable path.
  cJSON* s = cJSON_CreateString(key.c_str());
  char* quoted = cJSON_PrintUnformatted(s);
  std::string out = std::string("$[") + (quoted != nullptr ? quoted : "\"?\"") + "]";
  cJSON_free(quoted);
  cJSON_Delete(s);
  return out;
}

std::string line_col(const std::string& text, size_t at) {
  size_t line = 1, col = 1;
  for (size_t i = 0; i < at && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      col = 1;
    } else {
      ++col;
    }
  }
  return "line " + std::to_string(line) + " column " + std::to_string(col);
}

bool is_static_executable(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; such a file is then
  // turned away by the S_ISREG test.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  bool result = false;
  struct stat st;
  Elf64_Ehdr eh;
  // The order counts: eh is read only from a regular file and its fields are used only after a
  // full read. The loop below steps by sizeof(Elf64_Phdr), so e_phentsize must equal it, and the
  // limit of 255 headers bounds the reads.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && pread(fd, &eh, sizeof eh, 0) == sizeof eh &&
      memcmp(eh.e_ident, ELFMAG, SELFMAG) == 0 && eh.e_ident[EI_CLASS] == ELFCLASS64 &&
      (eh.e_type == ET_EXEC || eh.e_type == ET_DYN) && eh.e_phentsize == sizeof(Elf64_Phdr) &&
      eh.e_phnum > 0 && eh.e_phnum < 256) {
    bool interp = false, read_all = true;
    for (int i = 0; i < eh.e_phnum && read_all; ++i) {
      Elf64_Phdr ph;
      off_t off = static_cast<off_t>(eh.e_phoff + static_cast<uint64_t>(i) * sizeof ph);
      // A short read ends the loop and makes the result false: a header that was not seen might
      // have been the interpreter.
      read_all = pread(fd, &ph, sizeof ph, off) == sizeof ph;
      if (read_all && ph.p_type == PT_INTERP) interp = true;
    }
    // No interpreter: nothing loads a preloaded library into it (a
    // static-pie program is ET_DYN without interpreter too).
    result = read_all && !interp && (st.st_mode & 0111) != 0;
  }
  close(fd);
  return result;
}

std::vector<Finding> lint_policy(const cJSON* doc) {
  std::vector<Finding> out;
  if (!cJSON_IsObject(doc)) return out;
  for (const cJSON* m = doc->child; m != nullptr; m = m->next) {
    // The lookup uses the lower-case form, while findings show the key as the document spells it.
    std::string key = lower(m->string);
    std::string at = member_path(m->string);
    const PolicyKey* k = find_policy_key(key);
    if (k == nullptr) {
      std::string near = nearest_policy_key(key);
      out.push_back({at, "unknown key '" + std::string(m->string) + "'; the library ignores it" +
                             (near.empty() ? std::string() : " (did you mean '" + near + "'?)")});
      continue;
    }
    bool exec = k->kind == KeyKind::kExecPaths;
    bool file = k->kind == KeyKind::kPaths || k->kind == KeyKind::kBlockFiles;
    // Only path lists have members to check; a known key of another kind, or a list key whose
    // value is not an array, is passed over.
    if ((!exec && !file) || !cJSON_IsArray(m)) continue;
    int i = 0;
    // The index advances on skipped members too, so the [2] in a finding is the place in the
    // document and not a count of checked strings.
    for (const cJSON* e = m->child; e != nullptr; e = e->next, ++i) {
      if (!cJSON_IsString(e) || e->valuestring[0] == '\0') continue;
      std::string item = at + "[" + std::to_string(i) + "]";
      std::string path = path_of(e->valuestring, k->kind);
      if (exec)
        lint_exec_path(key, path, item, &out);
      else
        lint_file_path(k->kind, path, item, &out);
    }
  }
  return out;
}

}  // namespace qeltools
