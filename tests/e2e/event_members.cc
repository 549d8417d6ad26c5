/*
 * Parses event lines as JSON and tests or reads their members. The queries share one parsing step
 * that gives null for a line that is not an event, which they turn into false or "<missing>". Each
 * query parses the line afresh and deletes the tree before returning.
 */
#include "e2e/event_members.h"

#include <cjson/cJSON.h>

namespace qeltest {
namespace {

// The JSON object of an event line, or null. Caller deletes.
cJSON* parse_event(const std::string& line) {
  size_t open = line.find('{');
  if (open == std::string::npos) return nullptr;
  // The prefix is a kind name and colons, nothing else.
  for (size_t i = 0; i < open; ++i) {
    char c = line[i];
    if (!(c == ':' || c == '_' || (c >= 'a' && c <= 'z'))) return nullptr;
  }
  std::string body = line.substr(open);
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
  const char* end = nullptr;
  cJSON* doc = cJSON_ParseWithLengthOpts(body.data(), body.size(), &end, false);
  if (doc == nullptr) return nullptr;
  // The parser may stop early, so `end` must reach the end of the body: {"a":1}x parses but is
  // refused here. Line ends were cut off above because they would count as leftovers too.
  if (!cJSON_IsObject(doc) || end != body.data() + body.size()) {
    cJSON_Delete(doc);
    return nullptr;
  }
  return doc;
}

bool object_has(const cJSON* doc, const Member& m) {
  const cJSON* v = cJSON_GetObjectItemCaseSensitive(doc, m.key.c_str());
  if (v == nullptr) return false;
  // Compared as doubles: 3 matches 3.0, but not the text "3".
  if (m.is_number) return cJSON_IsNumber(v) && v->valuedouble == static_cast<double>(m.number);
  if (!cJSON_IsString(v)) return false;
  std::string t = v->valuestring;
  return m.containing ? t.find(m.text) != std::string::npos : t == m.text;
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const Member& m) {
  // A containing member prints as "resource":"...blocked.txt...".
  os << '"' << m.key << "\":";
  if (m.is_number) return os << m.number;
  return os << (m.containing ? "\"...": "\"") << m.text << (m.containing ? "...\"" : "\"");
}

bool has_all(const std::string& line, const std::vector<Member>& members) {
  cJSON* doc = parse_event(line);
  if (doc == nullptr) return false;
  // With no members asked for, any line that parses as an event passes.
  bool all = true;
  for (const Member& m : members) all = all && object_has(doc, m);
  cJSON_Delete(doc);
  return all;
}

bool contains(const std::string& line, const Member& m) { return has_all(line, {m}); }

std::vector<std::string> lines_with(const std::vector<std::string>& lines, const std::vector<Member>& members) {
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (has_all(l, members)) out.push_back(l);
  return out;
}

bool has_number(const std::string& line, const std::string& key) {
  cJSON* doc = parse_event(line);
  bool ok = doc != nullptr && cJSON_IsNumber(cJSON_GetObjectItemCaseSensitive(doc, key.c_str()));
  // cJSON_Delete accepts null, so an unparsed line needs no separate exit.
  cJSON_Delete(doc);
  return ok;
}

std::string text_member(const std::string& line, const std::string& key) {
  cJSON* doc = parse_event(line);
  if (doc == nullptr) return "<missing>";
  const cJSON* v = cJSON_GetObjectItemCaseSensitive(doc, key.c_str());
  // Copied because valuestring is freed with doc.
  std::string out = cJSON_IsString(v) ? v->valuestring : "<missing>";
  cJSON_Delete(doc);
  return out;
}

}  // namespace qeltest
