/*
 * Matches the destinations named in a request against the agent's pattern lists. The lists are
 * filled while options are parsed; restricted_answer then parses each payload, looks up three
 * string members and returns the outcome as one JSON line. No state is kept between calls.
 */
#include "tools/qelagent/restricted.h"

#include <fnmatch.h>

#include <cjson/cJSON.h>

#include <fstream>

namespace qelagent {
namespace {

// '*' also crosses dots: "*.Example.org" takes "a.b.example.org" but not "example.org". A missing
// or empty value matches nothing, not even "*".
bool listed(const std::vector<std::string>& list, const char* value) {
  if (value == nullptr || *value == '\0') return false;
  for (const std::string& e : list)
    if (fnmatch(e.c_str(), value, FNM_CASEFOLD) == 0) return true;
  return false;
}

// The returned text belongs to doc and must be used before cJSON_Delete.
const char* text_member(const cJSON* doc, const char* key) {
  const cJSON* v = cJSON_GetObjectItemCaseSensitive(doc, key);
  return cJSON_IsString(v) ? v->valuestring : nullptr;
}

}  // namespace

bool read_restricted_file(const std::string& path, std::vector<std::string>* out, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    *error = "cannot read " + path;
    return false;
  }
  for (std::string line; std::getline(in, line);) {
    size_t b = line.find_first_not_of(" \t\r");
    if (b == std::string::npos || line[b] == '#') continue;
    size_t e = line.find_last_not_of(" \t\r");
    // For "  10.0.0.* \r", b is 2 and e is 9, which keeps the eight characters "10.0.0.*".
    out->push_back(line.substr(b, e - b + 1));
  }
  return true;
}

std::optional<std::string> restricted_answer(const RestrictedLists& lists, std::string_view payload) {
  cJSON* doc = cJSON_ParseWithLength(payload.data(), payload.size());
  // A failed parse gives null, which fails this test too; cJSON_Delete accepts null.
  if (!cJSON_IsObject(doc)) {
    cJSON_Delete(doc);
    return std::nullopt;
  }
  // A name asked about for one list is not matched against the other.
  int ip = listed(lists.destinations, text_member(doc, "restricted_ip")) ? 1 : 0;
  int dns = listed(lists.destinations, text_member(doc, "restricted_dns")) ? 1 : 0;
  int crypto = listed(lists.crypto, text_member(doc, "crypto_dns")) ? 1 : 0;
  cJSON_Delete(doc);
  return "{\"restricted_ip_match\":" + std::to_string(ip) + ",\"restricted_dns_match\":" +
         std::to_string(dns) + ",\"crypto_dns_match\":" + std::to_string(crypto) + "}\n";
}

}  // namespace qelagent
