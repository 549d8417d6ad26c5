// validate-security-profile and validate-firewall: the embedded enforcer's
// two documents checked against what its readers take from them, each
// problem named by its JSON path (and a document that is not JSON by line
// and column). The readers are lenient and silent about most of this: keys
// match exactly, integer members read a text as 0, and lists past their
// room are cut.
#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <string.h>
#include <strings.h>

#include <set>
#include <string>

#include "policy/boxwarden.h"
#include "qellib/engine.h"
#include "tools/common/lint.h"
#include "tools/qelpolicy/commands.h"
#include "tools/qelpolicy/problems.h"

namespace qelpolicy {
namespace {

using qeltools::line_col;
using qeltools::member_path;

// Parses text; on failure records where it stopped, with what the library
// then makes of the file.
cJSON* parse(const std::string& text, const char* fallback, Problems* problems) {
  // Set by the parser to the place where it stopped, which is the only position available on
  // failure. It stays null if the parser sets nothing, and the report then falls back to offset 0.
  const char* end = nullptr;
  // Parsing by length needs no terminator on the buffer. The final 0 does not require the text to
  // end after the first JSON value. The caller owns the returned tree and must free it with
  // cJSON_Delete.
  cJSON* doc = cJSON_ParseWithLengthOpts(text.data(), text.size(), &end, 0);
  if (doc == nullptr) {
    size_t at = end != nullptr ? static_cast<size_t>(end - text.data()) : 0;
    problems->add("$", "not valid JSON (" + line_col(text, at) + "); " + fallback);
  }
  // Null here means that a problem has already been recorded, so callers skip their checks and
  // still finish with the problem status.
  return doc;
}

// Keys of one object checked against the known ones: matched exactly, an
// unknown key is named with the known key it differs from only in case.
void check_keys(const cJSON* obj, const std::string& at, const std::set<std::string>& known, Problems* problems) {
  // Holds just the known keys met so far. An unknown key that occurs twice is therefore reported
  // as unknown both times, not as repeated.
  std::set<std::string> seen;
  for (const cJSON* m = obj->child; m != nullptr; m = m->next) {
    // member_path builds a path from the root, such as "$.Enforce". Dropping its first character
    // leaves ".Enforce" to append to the object's own place, so inside "$[0]" the result is
    // "$[0].Enforce".
    std::string path = at + member_path(m->string).substr(1);
    if (known.count(m->string) == 0) {
      std::string hint;
      // The exact match has already failed, so a hit here differs from the known key in case
      // alone: "Enforce" yields the hint "enforce", while a misspelt key gets no hint.
      for (const std::string& k : known)
        if (strcasecmp(k.c_str(), m->string) == 0) hint = "; keys match exactly: did you mean \"" + k + "\"?";
      problems->add(path, "unknown key, not read" + hint);
    } else if (!seen.insert(m->string).second) {
      // Lookups by cJSON_GetObjectItemCaseSensitive return the first member with the key, so a
      // later one has no effect on the checks below either.
      problems->add(path, "repeated; only the first is read");
    }
  }
}

// An integer member as the readers take it: true 1, false 0, a number its
// integer part; anything else reads as 0.
void check_integer(const cJSON* v, const std::string& path, Problems* problems) {
  // A text gets its own message because "true" in quotes is the likely slip, and it reads as 0,
  // the opposite of what it says. JSON null, arrays and objects fall to the second message.
  if (cJSON_IsString(v))
    problems->add(path, std::string("the text \"") + v->valuestring + "\" reads as 0: give true, false or a number");
  else if (!cJSON_IsBool(v) && !cJSON_IsNumber(v))
    problems->add(path, "not a boolean or a number; reads as 0");
}

// room is the longest length kept, without the terminator, so callers pass the size of the array
// less one. strlen counts bytes, so a character outside ASCII uses up more than one.
void check_text(const cJSON* v, const std::string& path, size_t room, Problems* problems) {
  if (!cJSON_IsString(v))
    problems->add(path, "not a text; not read");
  else if (strlen(v->valuestring) > room)
    problems->add(path, "longer than " + std::to_string(room) + " characters; the rest is cut");
}

// Accepts both cases of the letters. The length is tested first, so a digest with anything after
// its 64 digits fails as well.
bool is_hex64(std::string_view d) {
  if (d.size() != 64) return false;
  for (char c : d)
    if (!isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// Problems come out in the order of these checks, not in the order of the document: keys first,
// then name, type, the integers, users, capabilities and the rule lists. The caller must pass an
// object, since check_keys walks its members by their keys.
void check_profile(const cJSON* obj, const std::string& at, Problems* problems) {
  // This set serves twice: it makes the keys known to check_keys and it drives the value checks
  // below. A new integer member added here gets both.
  static const std::set<std::string> kIntegers = {
      "enforce",        "disabled",     "audit_all",     "audit_all_processes",       "audit_cmdline",
      "audit_process_cmdline",          "audit_all_network",                          "separate_executables",
      "block_root",     "max_processes", "exec_lockdown", "block_inbound_connections", "block_outbound_connections"};
  // The order matters, because the room for rules is used up list by list in this order, wherever
  // the lists stand in the document.
  static const char* kRuleLists[] = {"readonly_files", "exceptional_readonly_files", "allow_executables",
                                     "allow_root_executables", "block_executables"};
  std::set<std::string> known = kIntegers;
  known.insert({"name", "type", "allow_users", "drop_capabilities"});
  for (const char* k : kRuleLists) known.insert(k);
  check_keys(obj, at, known, problems);
  auto path = [&](const char* key) { return at + "." + key; };

  const cJSON* name = cJSON_GetObjectItemCaseSensitive(obj, "name");
  if (name == nullptr)
    problems->add(path("name"), "missing; events name no rule");
  else
    check_text(name, path("name"), sizeof(qellib_policy::name) - 1, problems);
  // A missing type is no problem, unlike a missing name. 31 is the length kept.
  if (const cJSON* t = cJSON_GetObjectItemCaseSensitive(obj, "type")) check_text(t, path("type"), 31, problems);
  for (const std::string& k : kIntegers)
    if (const cJSON* v = cJSON_GetObjectItemCaseSensitive(obj, k.c_str())) check_integer(v, path(k.c_str()), problems);
  // Looks at numbers only: a text was reported by check_integer above, and true or false can only
  // give 1 or 0. An absent member is null, for which cJSON_IsNumber is false.
  if (const cJSON* e = cJSON_GetObjectItemCaseSensitive(obj, "enforce"); cJSON_IsNumber(e)) {
    // The range is tested on the value the enforcer's own conversion gives, not on the number as
    // written in the document.
    int n = qel::boxwarden_int_view(e);
    if (n != -1 && n != 0 && n != 1)
      problems->add(path("enforce"), "enforce " + std::to_string(n) + " is not -1, 0 or 1: the profile runs audit only");
  }

  if (const cJSON* u = cJSON_GetObjectItemCaseSensitive(obj, "allow_users")) {
    // An empty array has no child and is reported like a value of the wrong type.
    if (!cJSON_IsArray(u) || u->child == nullptr) {
      problems->add(path("allow_users"), "must be an array with at least one user id; not read");
    } else {
      // len is the room already taken and starts at 1. Each accepted id adds its length plus one,
      // so "0" and "1000" bring it to 1 + 2 + 5 = 8. i counts skipped members too, so the paths
      // match positions in the document.
      size_t len = 1, i = 0;
      for (const cJSON* m = u->child; m != nullptr; m = m->next, ++i) {
        std::string p = path("allow_users") + "[" + std::to_string(i) + "]";
        if (!cJSON_IsString(m) || m->valuestring[0] == '\0') {
          problems->add(p, "not a non-empty text; skipped");
          continue;
        }
        size_t n = strlen(m->valuestring);
        if (len + n + 1 > qel::kBoxwardenUsersText) {
          problems->add(p, "past the room of " + std::to_string(qel::kBoxwardenUsersText) +
                               " characters for all users; dropped");
          // len stays as it was, so a shorter id later in the array can still fit after a long one
          // was dropped.
          continue;
        }
        len += n + 1;
      }
    }
  }

  if (const cJSON* c = cJSON_GetObjectItemCaseSensitive(obj, "drop_capabilities")) {
    // An array is the natural guess for a list of names, so the message tells it apart from other
    // wrong types.
    if (!cJSON_IsString(c)) {
      problems->add(path("drop_capabilities"),
                    std::string(cJSON_IsArray(c) ? "an array" : "not a text") +
                        ": the reader takes one text of blank-separated names, and drops nothing");
    } else if (c->valuestring[0] == ' ') {
      problems->add(path("drop_capabilities"), "begins with a blank: the reader takes no names");
    } else {
      std::string text = c->valuestring;
      size_t count = 0;
      // Splits at single blanks. For "NET_RAW SYS_TIME" the first pass takes positions 0 to 7, the
      // second 8 to 16, and b = 17 then ends the loop. An empty text gives no pass and no problem.
      for (size_t b = 0; b < text.size();) {
        size_t e = text.find(' ', b);
        if (e == std::string::npos) e = text.size();
        // Two blanks in a row, or one at the end, give an empty piece, which is neither counted
        // nor looked up.
        if (e > b) {
          std::string cap = text.substr(b, e - b);
          // Counted before the lookup, so an unknown name uses up one of the places as well. A
          // name past the limit is reported for that alone.
          if (++count > qel::kBoxwardenCapabilities)
            problems->add(path("drop_capabilities"), "name " + std::to_string(count) + " (" + cap + ") is past the " +
                                                         std::to_string(qel::kBoxwardenCapabilities) +
                                                         " names kept; dropped");
          else if (qellib_cap_from_name(cap.c_str()) < 0)
            problems->add(path("drop_capabilities"),
                          "\"" + cap + "\" is not a capability name (upper case, without CAP_); nothing is dropped for it");
        }
        b = e + 1;
      }
    }
  }

  // One count for all the lists together, so it must not restart inside the loop. With 60 entries
  // in allow_executables and 41 in block_executables, the entry block_executables[40] is number
  // 101 and the first past a room of 100.
  uint32_t rules = 0;
  for (const char* key : kRuleLists) {
    const cJSON* list = cJSON_GetObjectItemCaseSensitive(obj, key);
    if (list == nullptr) continue;
    if (!cJSON_IsArray(list)) {
      problems->add(path(key), "must be an array of paths; not read");
      continue;
    }
    // exec only picks the wording of the digest message; digests decides whether a digest is
    // checked at all, which holds for the two allow lists.
    const bool exec = strstr(key, "executables") != nullptr;
    const bool digests = strcmp(key, "allow_executables") == 0 || strcmp(key, "allow_root_executables") == 0;
    int i = 0;
    for (const cJSON* m = list->child; m != nullptr; m = m->next, ++i) {
      std::string p = path(key) + "[" + std::to_string(i) + "]";
      // Counts before looking at the entry, because an entry that is not a text still takes a
      // place as an empty rule.
      if (++rules > qel::kBoxwardenRules) {
        problems->add(p, "past the " + std::to_string(qel::kBoxwardenRules) + " rules of all lists together; dropped");
        continue;
      }
      if (!cJSON_IsString(m) || m->valuestring[0] == '\0') {
        problems->add(p, "not a non-empty text; the rule stays empty");
        continue;
      }
      std::string_view text = m->valuestring;
      // In "/bin/ls@SHA256:abc" the marker is at 7 and is 8 characters long, so the digest starts
      // at 15 and is "abc", which is_hex64 rejects.
      size_t mark = text.find("@SHA256:");
      if (mark == std::string_view::npos) continue;
      if (!digests)
        problems->add(p, exec ? "a digest is checked only in allow lists; here it is cut off and ignored"
                              : "a digest means nothing for a file rule; it is cut off and ignored");
      else if (!is_hex64(text.substr(mark + 8)))
        problems->add(p, "digest after @SHA256: is not 64 hexadecimal digits");
      // Tested apart from the digest, so an entry that begins with the marker can be reported for
      // both.
      if (mark == 0) problems->add(p, "no path before the digest");
    }
  }
}

// "N" or "N-M" with ports from 0 to 65535 and N <= M.
bool port_range_ok(const std::string& s) {
  // Splits at the first dash. In "80-90-100" the second part is "90-100", which is not all digits,
  // so the text is refused; "-80" fails on its empty first part.
  size_t dash = s.find('-');
  auto num = [](const std::string& t, long* out) {
    // At most five digits keeps strtol far from overflow: the largest value is 99999, which the
    // limit below then refuses.
    if (t.empty() || t.size() > 5 || t.find_first_not_of("0123456789") != std::string::npos) return false;
    *out = strtol(t.c_str(), nullptr, 10);
    return *out <= 65535;
  };
  long a = 0, b = 0;
  if (dash == std::string::npos) return num(s, &a);
  return num(s.substr(0, dash), &a) && num(s.substr(dash + 1), &b) && a <= b;
}

// p is the full path of the rule, such as "$.outbound_networks[0]". inbound is needed for the
// resource check alone, since a name is accepted in an outbound rule.
void check_rule(const cJSON* r, const std::string& p, bool inbound, Problems* problems) {
  if (!cJSON_IsObject(r)) {
    problems->add(p, "not an object; the rule stays empty and matches nothing");
    return;
  }
  // The known keys end here for a rule; the checks below read allow, resource and port_range by
  // these exact spellings.
  check_keys(r, p, {"allow", "resource", "port_range", "resource_type"}, problems);
  const cJSON* allow = cJSON_GetObjectItemCaseSensitive(r, "allow");
  if (allow == nullptr)
    problems->add(p + ".allow", "missing: the rule denies");
  else
    check_integer(allow, p + ".allow", problems);
  const cJSON* res = cJSON_GetObjectItemCaseSensitive(r, "resource");
  if (res == nullptr || !cJSON_IsString(res) || res->valuestring[0] == '\0') {
    problems->add(p + ".resource", "missing or not a text: the rule matches nothing");
  } else {
    std::string text = res->valuestring;
    // Without a slash, substr with npos takes the whole text as the base, so one path serves both
    // a plain address and an address with a prefix.
    size_t slash = text.find('/');
    std::string base = text.substr(0, slash);
    struct in_addr a4;
    struct in6_addr a6;
    bool v4 = inet_pton(AF_INET, base.c_str(), &a4) == 1;
    // IPv6 is tried only when IPv4 fails, so at most one of the two is true; with neither, the
    // base is a name or a pattern such as "*.example.com".
    bool v6 = !v4 && inet_pton(AF_INET6, base.c_str(), &a6) == 1;
    if (slash != std::string::npos) {
      std::string mask = text.substr(slash + 1);
      bool digits = !mask.empty() && mask.find_first_not_of("0123456789") == std::string::npos;
      // -1 stands for anything that is not one to three digits, so it shares the range message: ""
      // and "x" give -1, "33" gives 33, and "8" passes.
      long n = digits && mask.size() < 4 ? strtol(mask.c_str(), nullptr, 10) : -1;
      if (!v4)
        problems->add(p + ".resource", "a prefix length applies to IPv4 addresses only; only the exact text matches");
      else if (n < 0 || n > 32)
        problems->add(p + ".resource", "prefix length \"" + mask + "\" is not 0 to 32; only the exact text matches");
      else if (n == 0)
        problems->add(p + ".resource", "prefix length 0 matches only the address itself (use 0.0.0.0 for any)");
    } else if (!v4 && !v6 && inbound) {
      // Reached only for a resource without a slash. The same text in an outbound rule gives no
      // problem.
      problems->add(p + ".resource", "not an address: inbound rules never match by name");
    }
  }
  // The member is optional, so a rule without it adds nothing.
  if (const cJSON* pr = cJSON_GetObjectItemCaseSensitive(r, "port_range")) {
    if (!cJSON_IsString(pr))
      problems->add(p + ".port_range", "not a text: give \"N\" or \"N-M\"; the rule matches any port");
    else if (!port_range_ok(pr->valuestring))
      problems->add(p + ".port_range", std::string("\"") + pr->valuestring +
                                           "\" is not a port or two ports joined by '-' (0 to 65535, low first)");
  }
}

void check_network_policy(const cJSON* obj, const std::string& at, Problems* problems) {
  // Must come before check_keys, which reads the children as members with keys.
  if (!cJSON_IsObject(obj)) {
    problems->add(at, "not an object; read as an empty network policy");
    return;
  }
  check_keys(obj, at, {"name", "type", "block_icmp_ping", "enforce", "inbound_networks", "outbound_networks"},
             problems);
  const cJSON* name = cJSON_GetObjectItemCaseSensitive(obj, "name");
  if (name == nullptr)
    problems->add(at + ".name", "missing; events name no rule");
  else
    check_text(name, at + ".name", sizeof(qellib_network_policy::name) - 1, problems);
  if (const cJSON* t = cJSON_GetObjectItemCaseSensitive(obj, "type")) check_text(t, at + ".type", 31, problems);
  for (const char* k : {"block_icmp_ping", "enforce"})
    if (const cJSON* v = cJSON_GetObjectItemCaseSensitive(obj, k)) check_integer(v, at + "." + k, problems);
  // One count for the inbound and outbound lists of this policy. It is local, so the next policy
  // in the document starts again at 0.
  int rules = 0;
  for (const char* key : {"inbound_networks", "outbound_networks"}) {
    const cJSON* list = cJSON_GetObjectItemCaseSensitive(obj, key);
    if (list == nullptr) continue;
    std::string p = at + "." + key;
    if (!cJSON_IsArray(list)) {
      problems->add(p, "must be an array of rules; not read");
      continue;
    }
    int i = 0;
    for (const cJSON* r = list->child; r != nullptr; r = r->next, ++i) {
      std::string rp = p + "[" + std::to_string(i) + "]";
      if (++rules > kNetworkPolicyRules) {
        problems->add(rp, "past the " + std::to_string(kNetworkPolicyRules) +
                              " rules of one network policy; dropped");
        continue;
      }
      // Of the two keys in this loop only "inbound_networks" begins with 'i'. Renaming or adding a
      // list key means looking at this test again.
      check_rule(r, rp, key[0] == 'i', problems);
    }
  }
}

// Takes the final status from the recorded problems alone, so a document that failed to parse ends
// like one with bad members.
int finish(const std::string& file, const Problems& problems) {
  if (problems.empty()) printf("%s: ok\n", file.c_str());
  problems.print(file);
  return problems.empty() ? kExitOk : kExitProblems;
}

}  // namespace

// An unreadable file returns its own status before anything is recorded, which keeps it apart from
// a file with problems.
int validate_security_profile(const std::string& file) {
  std::string text;
  if (!read_whole_file(file, &text)) return kExitUnreadable;
  Problems problems;
  cJSON* doc = parse(text, "the library loads an empty, disabled profile", &problems);
  if (doc != nullptr) {
    const cJSON* obj = doc;
    std::string at = "$";
    if (cJSON_IsArray(doc)) {
      // An empty array leaves obj null. cJSON_IsObject is false for null, so that case is reported
      // at "$[0]" below.
      obj = doc->child;
      at = "$[0]";
      if (obj != nullptr && obj->next != nullptr) problems.add("$[1]", "only the first member of the array is read");
    }
    if (!cJSON_IsObject(obj))
      problems.add(at, "a security profile must be an object (or an array whose first member is one)");
    else
      check_profile(obj, at, &problems);
    // obj points into this tree, so it may be freed only after the checks.
    cJSON_Delete(doc);
  }
  return finish(file, problems);
}

// Unlike the security profile, an array here is read in full, each member as one policy. An empty
// array runs no check and ends as ok.
int validate_firewall(const std::string& file) {
  std::string text;
  if (!read_whole_file(file, &text)) return kExitUnreadable;
  Problems problems;
  cJSON* doc = parse(text, "the library loads one empty network policy that judges nothing", &problems);
  if (doc != nullptr) {
    if (cJSON_IsArray(doc)) {
      int i = 0;
      for (const cJSON* m = doc->child; m != nullptr; m = m->next, ++i)
        check_network_policy(m, "$[" + std::to_string(i) + "]", &problems);
    } else {
      // A root that is not an array is taken as a single policy; if it is not an object either,
      // check_network_policy reports it at "$".
      check_network_policy(doc, "$", &problems);
    }
    cJSON_Delete(doc);
  }
  return finish(file, problems);
}

}  // namespace qelpolicy
