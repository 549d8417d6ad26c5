/*
 * Turns the lines the library sends into JSON objects, readable text and a per-run summary.
 * split_kind cuts a received line into kind and payload; event_json and event_line_from_json
 * convert in the two directions, while event_pretty and EventSummary::add both start from
 * alert_object and share the same wording helpers. Each public function deletes the cJSON trees it
 * parsed or built before it returns. EventSummary alone holds state: add gathers counts line by
 * line, and print reads them without changing them.
 */
#include "tools/common/events.h"

#include <cjson/cJSON.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <vector>

#include "qellib/audit.h"
#include "qellib/policy.h"

namespace qeltools {
namespace {

// One row of the wording table. A reason alone does not pick the words, since one reason can cover
// several controls: QELLIB_REASON_USER is a refused user with one control and a refused root with
// another.
struct Code {
  int reason;
  int control;  // -1: any
  const char* words;
};

// The findings the library reports, by reason and control code.
constexpr Code kCodes[] = {
    {QELLIB_REASON_EXEC_NOT_ALLOWED, QELLIB_CONTROL_ALLOW_EXEC_SEPARATE, "program not in the allow list (separate root list)"},
    {QELLIB_REASON_EXEC_NOT_ALLOWED, QELLIB_CONTROL_ALLOW_EXEC, "program not in the allow list"},
    {QELLIB_REASON_EXEC_NOT_ALLOWED, QELLIB_CONTROL_BLOCK_EXEC, "program in the block list"},
    {QELLIB_REASON_DRIFT, QELLIB_CONTROL_DRIFT, "program added after the container started (drift)"},
    {QELLIB_REASON_FILELESS_EXEC, QELLIB_CONTROL_FILELESS_EXEC, "program runs from memory"},
    {QELLIB_REASON_REVERSE_SHELL, QELLIB_CONTROL_REVERSE_SHELL, "reverse shell: a shell on a network socket"},
    {QELLIB_REASON_BLOCKED_FILE, QELLIB_CONTROL_BLOCK_FILES, "blocked file"},
    {QELLIB_REASON_BLOCKED_FILE, QELLIB_CONTROL_BLOCK_FILES_PACKAGE, "blocked file of a package"},
    {QELLIB_REASON_BLOCKED_FILE, QELLIB_CONTROL_READONLY_FILES, "write to a read-only file"},
    {QELLIB_REASON_FILE_MONITORED, QELLIB_CONTROL_MONITORED_FILES, "monitored file used"},
    {QELLIB_REASON_EXEC_NOT_ALLOWED, QELLIB_CONTROL_TRIPWIRE, "tripwire file touched"},
    {QELLIB_REASON_USER, QELLIB_CONTROL_ALLOW_USERS, "user not allowed"},
    {QELLIB_REASON_USER, QELLIB_CONTROL_BLOCK_ROOT, "running as root not allowed"},
    {QELLIB_REASON_EXEC_NOT_ALLOWED, QELLIB_CONTROL_PROCESS_LIMIT, "too many processes"},
    {QELLIB_REASON_PROCESS_STARTED, QELLIB_CONTROL_AUDIT_ALL_PROCESSES, "program started (audit)"},
    {QELLIB_REASON_CONNECTION_MADE, QELLIB_CONTROL_AUDIT_ALL_NETWORK, "connection made (audit)"},
    {QELLIB_REASON_BLOCKED_PORT, QELLIB_CONTROL_BLOCK_PORTS_OUT, "outgoing connection to a blocked port"},
    {QELLIB_REASON_BLOCKED_PORT, QELLIB_CONTROL_BLOCK_PORTS_IN, "incoming connection on a blocked port"},
    {QELLIB_REASON_NETWORK_BLOCKED, QELLIB_CONTROL_BLOCK_NETWORK_OUT, "outgoing network blocked"},
    {QELLIB_REASON_NETWORK_BLOCKED, QELLIB_CONTROL_BLOCK_NETWORK_IN, "incoming network blocked"},
    {QELLIB_REASON_NETWORK_BLOCKED, QELLIB_CONTROL_FIREWALL_OUT, "firewall rule, outgoing"},
    {QELLIB_REASON_NETWORK_BLOCKED, QELLIB_CONTROL_FIREWALL_IN, "firewall rule, incoming"},
    {QELLIB_REASON_BLOCKED_PORT, QELLIB_CONTROL_RESTRICTED_DESTINATION, "restricted destination"},
    {QELLIB_REASON_CRYPTO_MINING, QELLIB_CONTROL_CRYPTO_MINING, "crypto-mining destination"},
    {QELLIB_REASON_CLOCK_SET, QELLIB_CONTROL_SYSTEM_TIME, "system time changed"},
    {QELLIB_REASON_CAPABILITY_DROPPED, QELLIB_CONTROL_DROP_CAPABILITY, "capabilities dropped"},
};

// The payload parsed as one whole JSON document (trailing blanks allowed),
// or null (caller deletes).
cJSON* parse_whole(std::string_view text) {
  const char* end = nullptr;
  // The parser stops after the first complete value and reports that place in end, so anything
  // behind the value has to be looked for here. The length is passed because a string_view need
  // not end in a NUL.
  cJSON* doc = cJSON_ParseWithLengthOpts(text.data(), text.size(), &end, 0);
  if (doc == nullptr) return nullptr;
  const char* stop = text.data() + text.size();
  // A NUL byte counts as a trailing blank too. For {} and a line feed, end reaches stop and the
  // document is kept; for {}x it halts at the x and the tree is deleted.
  while (end != nullptr && end < stop && (*end == ' ' || *end == '\t' || *end == '\r' || *end == '\n' || *end == '\0'))
    ++end;
  if (end != stop) {
    cJSON_Delete(doc);
    return nullptr;
  }
  return doc;
}

// Numbers come back as whole decimal text, so a pid sent as 42 or as "42" reads the same. A
// missing member or one of another type gives an empty string, which callers test for.
std::string text_of(const cJSON* obj, const char* key) {
  const cJSON* v = cJSON_GetObjectItemCaseSensitive(obj, key);
  if (cJSON_IsString(v)) return v->valuestring;
  if (cJSON_IsNumber(v)) return std::to_string(static_cast<long long>(v->valuedouble));
  return "";
}

// Only a JSON number counts: a number sent as a string gives the fallback, just as a missing
// member does.
int number_of(const cJSON* obj, const char* key, int fallback) {
  const cJSON* v = cJSON_GetObjectItemCaseSensitive(obj, key);
  return cJSON_IsNumber(v) ? v->valueint : fallback;
}

// The parsed payload of an alert line, or null (caller deletes).
cJSON* alert_object(std::string_view line) {
  std::string kind, payload;
  split_kind(line, &kind, &payload);
  if (kind != "alert") return nullptr;
  cJSON* doc = parse_whole(payload);
  // A payload such as [1] parses but has no named members, so it is refused like one that is not
  // JSON. Callers can look up members without checking the type again.
  if (doc != nullptr && !cJSON_IsObject(doc)) {
    cJSON_Delete(doc);
    return nullptr;
  }
  return doc;
}

// The tree stays with the caller. Only the printed text is freed here, after it was copied, and a
// failed print gives {} so that the result is still a JSON object.
std::string print_compact(cJSON* doc) {
  char* text = cJSON_PrintUnformatted(doc);
  std::string out = text != nullptr ? text : "{}";
  cJSON_free(text);
  return out;
}

}  // namespace

void split_kind(std::string_view line, std::string* kind, std::string* payload) {
  // The kind is the run of words and colons before the payload; a JSON
  // payload starts right after the last colon of the prefix.
  size_t start = line.find_first_of("{[");
  size_t end = std::string_view::npos;
  // In profile:rec:{...} the first brace is at 12 and a colon at 11, so the kind is profile:rec. A
  // brace that does not follow a colon belongs to plain text and decides nothing.
  if (start != std::string_view::npos && start > 0 && line[start - 1] == ':') end = start - 1;
  if (end == std::string_view::npos) end = line.find(':');
  if (end == std::string_view::npos) {
    kind->clear();
    payload->assign(line);
    return;
  }
  // A prefix with any other character is no kind, and the whole line becomes the payload. This is
  // what catches a bare JSON line: in {"a":1} the first colon is at 4, but the brace at 0 fails
  // the test.
  for (size_t i = 0; i < end; ++i) {
    char c = line[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
              c == '-' || c == ':';
    if (!ok) {
      kind->clear();
      payload->assign(line);
      return;
    }
  }
  kind->assign(line.substr(0, end));
  payload->assign(line.substr(end + 1));
}

std::string event_json(std::string_view line) {
  std::string kind, payload;
  split_kind(line, &kind, &payload);
  cJSON* out = cJSON_CreateObject();
  cJSON_AddStringToObject(out, "kind", kind.c_str());
  cJSON* doc = parse_whole(payload);
  // This is false for a null doc as well, so a payload that is not JSON, an array and a bare
  // number all end up as text, exactly as received.
  if (cJSON_IsObject(doc)) {
    // Members as received, in their order, after the kind.
    while (doc->child != nullptr) {
      // Detaching makes the next member doc->child, which is what ends the loop. Until it is added
      // to out, m belongs to neither tree.
      cJSON* m = cJSON_DetachItemViaPointer(doc, doc->child);
      // A member of the payload named kind keeps its value under another name.
      if (strcmp(m->string, "kind") == 0) {
        cJSON_AddItemToObject(out, "payload_kind", m);
        continue;
      }
      cJSON_AddItemToObject(out, m->string, m);
    }
  } else {
    cJSON_AddStringToObject(out, "text", payload.c_str());
  }
  cJSON_Delete(doc);
  std::string text = print_compact(out);
  cJSON_Delete(out);
  return text;
}

std::string event_line_from_json(std::string_view json_line) {
  cJSON* doc = parse_whole(json_line);
  if (!cJSON_IsObject(doc)) {
    cJSON_Delete(doc);
    return std::string(json_line);
  }
  // The kind has to leave the tree first: the test for a lone text member and the printing below
  // both expect only the payload's members.
  cJSON* kind = cJSON_DetachItemFromObjectCaseSensitive(doc, "kind");
  std::string k = cJSON_IsString(kind) ? kind->valuestring : "";
  cJSON_Delete(kind);
  std::string out;
  const cJSON* text = cJSON_GetObjectItemCaseSensitive(doc, "text");
  // Text is taken as a plain payload only when it is the sole member left.
  // {"kind":"a","text":"hi"} becomes a:hi, while one more member makes the rest print as JSON. The
  // copy into out must come before doc is deleted.
  if (cJSON_IsString(text) && doc->child == text && text->next == nullptr)
    out = text->valuestring;
  else
    out = print_compact(doc);
  cJSON_Delete(doc);
  return k.empty() ? out : k + ":" + out;
}

const char* verdict_word(int verdict) {
  switch (verdict) {
    case QELLIB_VERDICT_ALLOW:
      return "ALLOW";
    case QELLIB_VERDICT_DENY:
      return "DENY";
    case QELLIB_VERDICT_WARN:
      return "WARN";
    default:
      return "?";
  }
}

std::string reason_words(int reason, int control) {
  // Both numbers must match a row. A pair without one still gives a text holding both numbers, so
  // unlisted findings stay apart in the summary.
  for (const Code& c : kCodes)
    if (c.reason == reason && c.control == control) return c.words;
  return "reason " + std::to_string(reason) + ", control " + std::to_string(control);
}

std::string plain_action(std::string_view action) {
  std::string a(action);
  size_t blank = a.find(' ');
  std::string verb = a.substr(0, blank);
  std::string rest = blank == std::string::npos ? "" : a.substr(blank);
  // The suffix goes before the names are compared, so openat64 becomes openat and then open. The
  // size test keeps a verb that is just 64 from becoming empty.
  if (verb.size() > 2 && verb.compare(verb.size() - 2, 2, "64") == 0) verb.resize(verb.size() - 2);
  if (verb == "openat" || verb == "fopen" || verb == "__open" || verb == "__openat") verb = "open";
  return verb + rest;
}

std::string event_pretty(std::string_view line) {
  cJSON* e = alert_object(line);
  if (e == nullptr) return std::string(line);
  // Stays in place when the event has no numeric time or the conversion to local time fails, so
  // the columns after it do not shift.
  char when[16] = "--:--:--";
  const cJSON* t = cJSON_GetObjectItemCaseSensitive(e, "time");
  if (cJSON_IsNumber(t)) {
    time_t secs = static_cast<time_t>(t->valuedouble);
    struct tm tm;
    if (localtime_r(&secs, &tm) != nullptr) strftime(when, sizeof when, "%H:%M:%S", &tm);
  }
  std::string out = when;
  out += " ";
  std::string verdict = verdict_word(number_of(e, "allow", 0));
  // Pads the verdict to six columns: DENY gets two blanks, ALLOW one, ? five. The cap at 5 keeps
  // the unsigned subtraction from wrapping for a longer word.
  out += verdict + std::string(6 - std::min<size_t>(verdict.size(), 5), ' ');
  out += plain_action(text_of(e, "action")) + " " + text_of(e, "resource");
  std::string process = text_of(e, "process");
  out += "  by " + (process.empty() ? std::string("?") : process) + "[" + text_of(e, "pid") + "]";
  std::string rule = text_of(e, "rule");
  if (!rule.empty()) out += "  policy " + rule;
  out += ": " + reason_words(number_of(e, "reason", -1), number_of(e, "control", -1));
  cJSON_Delete(e);
  return out;
}

void EventSummary::add(std::string_view line) {
  cJSON* e = alert_object(line);
  // An alert whose payload is not a JSON object also lands here, counted with the lines of other
  // kinds.
  if (e == nullptr) {
    ++others_;
    return;
  }
  ++alerts_;
  std::string verdict = verdict_word(number_of(e, "allow", 0));
  ++by_verdict_[verdict];
  std::string why = text_of(e, "rule");
  why += (why.empty() ? "" : ": ") + reason_words(number_of(e, "reason", -1), number_of(e, "control", -1));
  // Time, process and pid are not in the key, so the same finding from many processes folds into
  // one row. With plain_action applied first, open64 read and openat read share a count.
  ++folded_[{verdict, plain_action(text_of(e, "action")), text_of(e, "resource"), why}];
  cJSON_Delete(e);
}

void EventSummary::print(FILE* to, const char* prefix) const {
  std::string head = std::to_string(alerts_) + (alerts_ == 1 ? " event" : " events");
  if (!by_verdict_.empty()) {
    head += " (";
    bool first = true;
    // These are the four words verdict_word can return, so the parts add up to alerts_. A head may
    // read: 3 events (2 DENY, 1 WARN), 1 other message.
    for (const char* v : {"DENY", "WARN", "ALLOW", "?"}) {
      auto it = by_verdict_.find(v);
      if (it == by_verdict_.end()) continue;
      head += (first ? "" : ", ") + std::to_string(it->second) + " " + v;
      first = false;
    }
    head += ")";
  }
  if (others_ != 0) head += ", " + std::to_string(others_) + " other message" + (others_ == 1 ? "" : "s");
  fprintf(to, "%s%s\n", prefix, head.c_str());
  // Denials first, then warnings, then the rest; most frequent first within.
  std::vector<std::pair<size_t, const decltype(folded_)::key_type*>> rows;
  // The rows point at the map's own keys instead of copying them, which holds as long as folded_
  // is not changed before the last row is printed.
  for (const auto& [k, n] : folded_) rows.push_back({n, &k});
  auto rank = [](const std::string& v) { return v == "DENY" ? 0 : v == "WARN" ? 1 : v == "ALLOW" ? 2 : 3; };
  // Rows equal in rank and count keep the map's key order because the sort is stable, so the same
  // events print the same way whatever order they came in.
  std::stable_sort(rows.begin(), rows.end(), [&](const auto& a, const auto& b) {
    int ra = rank(std::get<0>(*a.second)), rb = rank(std::get<0>(*b.second));
    return ra != rb ? ra < rb : a.first > b.first;
  });
  for (const auto& [n, k] : rows)
    fprintf(to, "%s  %4zux %-5s %s %s (%s)\n", prefix, n, std::get<0>(*k).c_str(), std::get<1>(*k).c_str(),
            std::get<2>(*k).c_str(), std::get<3>(*k).c_str());
}

}  // namespace qeltools
