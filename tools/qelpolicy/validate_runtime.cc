// validate-runtime: a runtime policy checked member by member against what
// the library's loader reads, each problem named by its JSON path. The
// loader itself is lenient and reports no positions, so the checks are made
// here on the parsed document; port texts go through the loader's own parser.
#include <cjson/cJSON.h>
#include <strings.h>

#include <map>
#include <set>
#include <string>

#include "policy/internal.h"
#include "tools/common/lint.h"
#include "tools/common/policy_keys.h"
#include "tools/qelpolicy/commands.h"
#include "tools/qelpolicy/problems.h"

namespace qelpolicy {

namespace {

using Kind = qeltools::KeyKind;
using qeltools::line_col;
using qeltools::member_path;

// The cast to unsigned char is needed because tolower is undefined for negative values, which a
// plain char can hold for bytes outside ASCII.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

// What the loader makes of a switch member: 1, 0, or -1 when it leaves the field alone.
int switch_value(const cJSON* v) {
  // Only the exact text "true" gives 1; "True" and "yes" give 0, as any other text does. Numbers,
  // null, arrays, objects and an absent member give -1.
  if (cJSON_IsBool(v)) return cJSON_IsTrue(v) ? 1 : 0;
  if (cJSON_IsString(v)) return strcmp(v->valuestring, "true") == 0 ? 1 : 0;
  return -1;
}

// The length is tested before the digits, so an empty or cut digest fails without reading a
// character. Upper and lower case both pass.
bool is_hex64(std::string_view d) {
  if (d.size() != 64) return false;
  for (char c : d)
    if (!isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// Walks the members once and adds problems in document order. It borrows both the document and the
// problem list, so both must outlive it.
class Checker {
 public:
  Checker(const cJSON* doc, Problems* problems) : doc_(doc), problems_(problems) {}

  void run() {
    if (!cJSON_IsObject(doc_)) {
      problems_->add("$", "a runtime policy must be a JSON object");
      return;
    }
    // The loader takes the first member whose key matches without regard to case.
    std::map<std::string, std::string> first;  // lower-case key -> path of the first member
    // A repeated key is reported and left before its value is checked, since that value has no
    // effect. "Name" after "name" counts as a repeat.
    for (const cJSON* m = doc_->child; m != nullptr; m = m->next) {
      std::string path = member_path(m->string);
      std::string key = lower(m->string);
      auto it = first.find(key);
      if (it != first.end()) {
        problems_->add(path, "repeats " + it->second + " (keys match without regard to case); only the first is read");
        continue;
      }
      // Recorded before the lookup, so repeats of unknown keys are noticed too.
      first[key] = path;
      // Unknown keys are among the lint findings, with a likely meant key.
      const qeltools::PolicyKey* known = qeltools::find_policy_key(key);
      if (known == nullptr) continue;
      // Some members count only when another one is on. The finding is added beside the checks of
      // the value itself, which still run.
      if (known->needs != nullptr && !needed_on(known->needs, known->kind))
        problems_->add(path, std::string("ignored unless ") + known->needs +
                                 (known->kind == Kind::kTrueOnly ? " has members" : " is true"));
      if (known->boxwarden) boxwarden_only_.push_back(path);
      check(m, path, known->kind, key);
    }
    // The map holds lower-case keys, so "NAME" satisfies this. A name that is present but empty is
    // reported by check instead.
    if (first.count("name") == 0) problems_->add("$.name", "missing; the library rejects the document");
  }

  // Paths of the members only the embedded enforcer reads (not a problem by
  // themselves; the caller may mention them).
  const std::vector<std::string>& boxwarden_only() const { return boxwarden_only_; }

 private:
  // The kind of the dependent member decides what "on" means: for kTrueOnly the needed member must
  // be an array with at least one entry, for other kinds a switch that reads as 1.
  bool needed_on(const char* key, Kind kind) const {
    // cJSON_GetObjectItem ignores case and returns the first match, the same member that run
    // treats as the one that counts.
    const cJSON* v = cJSON_GetObjectItem(doc_, key);
    if (kind == Kind::kTrueOnly) return cJSON_IsArray(v) && v->child != nullptr;
    return switch_value(v) == 1;
  }

  // A kind added to the enum needs a case here, since there is no default and its members would
  // pass without a check.
  void check(const cJSON* v, const std::string& path, Kind kind, const std::string& key) {
    switch (kind) {
      case Kind::kName:
        // The order protects strlen below: only a value known to be a text gets there.
        if (!cJSON_IsString(v) || v->valuestring[0] == '\0')
          problems_->add(path, "must be a non-empty text; the library rejects the document");
        else if (strlen(v->valuestring) > 511)
          problems_->add(path, "longer than 511 characters; the library keeps the first 511");
        break;
      case Kind::kText:
        if (!cJSON_IsString(v))
          problems_->add(path, "not a text; the library uses \"runtime.policy\"");
        else if (strlen(v->valuestring) > 31)
          problems_->add(path, "longer than 31 characters; the library keeps the first 31");
        break;
      case Kind::kSwitch:
        // "true" and "false" as texts pass without a problem. "TRUE" is reported, because it would
        // read as false.
        if (cJSON_IsString(v) && strcmp(v->valuestring, "true") != 0 && strcmp(v->valuestring, "false") != 0)
          problems_->add(path, std::string("the text \"") + v->valuestring +
                                   "\" reads as false (only the text true is true)");
        else if (!cJSON_IsBool(v) && !cJSON_IsString(v))
          problems_->add(path, "not a boolean or a text; the library ignores it");
        break;
      // Stricter than kSwitch: the text "true" is reported here, while JSON false passes.
      case Kind::kTrueOnly:
        if (!cJSON_IsBool(v))
          problems_->add(path, "only the JSON value true counts here");
        break;
      case Kind::kCount:
        // The message shows valueint as the parser left it, which is 0 for a text and 1 for true.
        if (!cJSON_IsNumber(v))
          problems_->add(path, "not a number; the library reads it as " + std::to_string(v->valueint));
        else if (v->valuedouble < 0 || v->valuedouble != static_cast<double>(static_cast<int64_t>(v->valuedouble)) ||
                 v->valuedouble > 2147483647.0)
          problems_->add(path, "must be a whole number from 0 to 2147483647");
        break;
      case Kind::kStrings:
      case Kind::kPaths:
      case Kind::kExecPaths:
      case Kind::kPorts:
      case Kind::kBlockFiles:
        list(v, path, kind, key);
        break;
    }
  }

  // Shared by all the list kinds; only the check of a single entry differs, so kind is passed
  // through from check.
  void list(const cJSON* v, const std::string& path, Kind kind, const std::string& key) {
    if (!cJSON_IsArray(v)) {
      problems_->add(path, "must be an array; the library ignores it");
      return;
    }
    int i = 0;
    for (const cJSON* m = v->child; m != nullptr; m = m->next, ++i) {
      std::string at = path + "[" + std::to_string(i) + "]";
      // Also guards the code below: valuestring exists only for texts, and front() needs at least
      // one character.
      if (!cJSON_IsString(m) || m->valuestring[0] == '\0') {
        problems_->add(at, "not a non-empty text; skipped");
        continue;
      }
      std::string_view text = m->valuestring;
      size_t mark = text.find("@SHA256:");
      switch (kind) {
        case Kind::kExecPaths:
          // The marker has 8 characters, so the digest is everything after mark + 8. A path
          // without a marker is fine.
          if (mark != std::string_view::npos && !is_hex64(text.substr(mark + 8)))
            problems_->add(at, "digest after @SHA256: is not 64 hexadecimal digits");
          if (mark == 0) problems_->add(at, "no path before the digest");
          break;
        // The same marker that starts a digest in an executable list is ordinary text here, so its
        // mere presence is reported, whatever follows it.
        case Kind::kPaths:
          if (mark != std::string_view::npos)
            problems_->add(at, "a digest is read only in executable lists; here it stays part of the path");
          break;
        case Kind::kPorts: {
          uint16_t from = 0, to = 0;
          // Only the verdict matters; the two parsed ports are not used. Calling the loader's
          // parser keeps this check in step with what the loader accepts.
          if (!qel::parse_port_range(text, &from, &to))
            problems_->add(at, "not a port (1-65535) or a range of two ports joined by '-'");
          break;
        }
        case Kind::kBlockFiles:
          // The text is a file, '@' and a package name, so a leading '@' means that the file is
          // empty.
          if (text.front() == '@') problems_->add(at, "no file before the package name");
          break;
        default:
          break;
      }
      (void)key;
    }
  }

  const cJSON* doc_;
  Problems* problems_;
  // Kept as path texts in document order, so they hold no pointers into the document.
  std::vector<std::string> boxwarden_only_;
};

}  // namespace

// Returns kExitUnreadable when the file cannot be read, otherwise 0 without problems and 1 with at
// least one, a document that does not parse included.
int validate_runtime(const std::string& file) {
  std::string text;
  if (!read_whole_file(file, &text)) return kExitUnreadable;
  Problems problems;
  const char* end = nullptr;
  cJSON* doc = cJSON_ParseWithLengthOpts(text.data(), text.size(), &end, 0);
  if (doc == nullptr) {
    size_t at = end != nullptr ? static_cast<size_t>(end - text.data()) : 0;
    problems.add("$", "not valid JSON (" + line_col(text, at) + "); the library skips the file");
  } else {
    Checker c(doc, &problems);
    c.run();
    // Lint findings join the same list after the checker's own, so either source makes the file
    // fail. This is also where unknown keys, passed over by the checker, are reported.
    for (const qeltools::Finding& f : qeltools::lint_policy(doc)) problems.add(f.where, f.what);
    // Must follow both sources, or the file could be called ok too early. The notes on members for
    // the embedded enforcer appear only for a file without problems and leave the status at 0.
    if (problems.empty()) {
      printf("%s: ok\n", file.c_str());
      for (const std::string& p : c.boxwarden_only())
        printf("%s: %s: read only by the embedded enforcer\n", file.c_str(), p.c_str());
    }
    // The checker and the lint both read this tree, so it is freed after them.
    cJSON_Delete(doc);
  }
  problems.print(file);
  return problems.empty() ? 0 : 1;
}

}  // namespace qelpolicy
