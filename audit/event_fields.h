// The audit event's fields: what each form of the event carries, in order,
// and the one walk over that list that both builders use. The cJSON builder
// (audit/event.cc) and the allocation-free builder for children that share
// their parent's memory (audit/shared_event.cc) differ only in their sink.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/context.h"

namespace qel {

// A command longer than kCommandLimit characters is reported as its first
// kCommandCut characters followed by "...".
inline constexpr size_t kCommandLimit = 2048;
inline constexpr size_t kCommandCut = 2043;

// Everything one event is built from. Null texts are written as empty texts.
struct AuditFacts {
  bool fnwarden;
  uint64_t time_ms;
  const char* category;
  const char* action;
  const char* resource;
  const char* process;
  const char* command;      // the command text, or null
  char* const* command_words;  // or the command as words joined by spaces (when command is null)
  int verdict;
  int reason;
  int control;
  const char* identity[kIdentityCount];  // workload identity texts, by IdentityField
  const char* euser;        // user-database name of the real user id
  uint32_t euid;            // the real user id
  long pid;
  long ppid;
  const char* rule;         // after the rule-name filter
  const char* policy_type;
  const char* package;
  const char* digest;
  const char* md5;
};

// What a field's value is.
enum class EventValue : uint8_t {
  kTimestampMs,
  kTimeSec,
  kResource,
  kEuser,
  kUserAsEuser,  // the workload user's name under the key "euser" (serverless form)
  kEuid,
  kProcess,
  kCommand,
  kPid,
  kPpid,
  kAction,
  kAlertType,
  kAuditType,
  kReason,
  kRule,
  kPolicyType,
  kAllow,
  kControl,
  kPackage,
  kDigest,
  kMd5,
  kIdentity,  // every identity field whose event place is `place`, in table order
};

// How a field is written: always (null as the empty text), only when known
// (non-null and non-empty), or as a number.
enum class EventPresence : uint8_t { kAlways, kKnown, kNumber };

struct EventField {
  const char* key;  // null for kIdentity entries: the identity table names them
  EventValue value;
  EventPresence presence;
  IdentityEvent place;  // kIdentity entries only
};

// The container form ("alert:" lines to the agent).
inline constexpr EventField kContainerEventFields[] = {
    {"timestamp", EventValue::kTimestampMs, EventPresence::kNumber, kEvNone},
    {"time", EventValue::kTimeSec, EventPresence::kNumber, kEvNone},
    {nullptr, EventValue::kIdentity, EventPresence::kAlways, kEvHead},
    {"resource", EventValue::kResource, EventPresence::kAlways, kEvNone},
    {nullptr, EventValue::kIdentity, EventPresence::kAlways, kEvUser},
    {"euser", EventValue::kEuser, EventPresence::kAlways, kEvNone},
    {"euid", EventValue::kEuid, EventPresence::kAlways, kEvNone},
    {"process", EventValue::kProcess, EventPresence::kAlways, kEvNone},
    {"command", EventValue::kCommand, EventPresence::kAlways, kEvNone},
    {"pid", EventValue::kPid, EventPresence::kNumber, kEvNone},
    {"ppid", EventValue::kPpid, EventPresence::kNumber, kEvNone},
    {"action", EventValue::kAction, EventPresence::kAlways, kEvNone},
    {"type", EventValue::kAlertType, EventPresence::kAlways, kEvNone},
    {"reason", EventValue::kReason, EventPresence::kNumber, kEvNone},
    {"rule", EventValue::kRule, EventPresence::kAlways, kEvNone},
    {"policytype", EventValue::kPolicyType, EventPresence::kAlways, kEvNone},
    {"allow", EventValue::kAllow, EventPresence::kNumber, kEvNone},
    {"control", EventValue::kControl, EventPresence::kNumber, kEvNone},
    {nullptr, EventValue::kIdentity, EventPresence::kKnown, kEvWorkload},
    {"resource_package", EventValue::kPackage, EventPresence::kKnown, kEvNone},
    {nullptr, EventValue::kIdentity, EventPresence::kKnown, kEvAddress},
    {"resource_digest", EventValue::kDigest, EventPresence::kKnown, kEvNone},
    {"resource_md5", EventValue::kMd5, EventPresence::kKnown, kEvNone},
};

// The serverless-function form (handed to the audit program).
inline constexpr EventField kFunctionEventFields[] = {
    {"timestamp", EventValue::kTimestampMs, EventPresence::kNumber, kEvNone},
    {"time", EventValue::kTimeSec, EventPresence::kNumber, kEvNone},
    {"resource", EventValue::kResource, EventPresence::kAlways, kEvNone},
    {"euser", EventValue::kUserAsEuser, EventPresence::kAlways, kEvNone},
    {"euid", EventValue::kEuid, EventPresence::kAlways, kEvNone},
    {"process", EventValue::kProcess, EventPresence::kAlways, kEvNone},
    {"command", EventValue::kCommand, EventPresence::kAlways, kEvNone},
    {"pid", EventValue::kPid, EventPresence::kNumber, kEvNone},
    {"ppid", EventValue::kPpid, EventPresence::kNumber, kEvNone},
    {"action", EventValue::kAction, EventPresence::kAlways, kEvNone},
    {"type", EventValue::kAuditType, EventPresence::kAlways, kEvNone},
    {"reason", EventValue::kReason, EventPresence::kNumber, kEvNone},
    {"rule", EventValue::kRule, EventPresence::kAlways, kEvNone},
    {"policytype", EventValue::kPolicyType, EventPresence::kAlways, kEvNone},
    {nullptr, EventValue::kIdentity, EventPresence::kAlways, kEvFunction},
    {"allow", EventValue::kAllow, EventPresence::kNumber, kEvNone},
    {"control", EventValue::kControl, EventPresence::kNumber, kEvNone},
};

// The texts both forms make from the facts: "category:resource" (cut at
// 1023 bytes), the action (the container form cuts it at 63 bytes and
// reports monitored-file writes as modifications) and the user id.
struct EventTexts {
  char resource[1024];
  char action[64];
  char euid[24];
};

// Fills t from f for the form f.fnwarden names; allocates nothing and calls
// nothing that is not async-signal-safe.
void prepare_event_texts(const AuditFacts& f, EventTexts* t);

// The text of a text field (may be null), or for numbers *number.
inline const char* event_text(const AuditFacts& f, const EventTexts& t, EventValue v,
                              long long* number) {
  switch (v) {
    case EventValue::kTimestampMs: *number = static_cast<long long>(f.time_ms); return nullptr;
    case EventValue::kTimeSec: *number = static_cast<long long>(f.time_ms / 1000); return nullptr;
    case EventValue::kPid: *number = f.pid; return nullptr;
    case EventValue::kPpid: *number = f.ppid; return nullptr;
    case EventValue::kReason: *number = f.reason; return nullptr;
    case EventValue::kAllow: *number = f.verdict; return nullptr;
    case EventValue::kControl: *number = f.control; return nullptr;
    case EventValue::kResource: return t.resource;
    case EventValue::kEuser: return f.euser;
    case EventValue::kUserAsEuser: return f.identity[kIdContUser];
    case EventValue::kEuid: return t.euid;
    case EventValue::kProcess: return f.process;
    case EventValue::kCommand: return f.command;
    case EventValue::kAction: return f.fnwarden ? f.action : t.action;
    case EventValue::kAlertType: return "alert";
    case EventValue::kAuditType: return "audit";
    case EventValue::kRule: return f.rule;
    case EventValue::kPolicyType: return f.policy_type;
    case EventValue::kPackage: return f.package;
    case EventValue::kDigest: return f.digest;
    case EventValue::kMd5: return f.md5;
    case EventValue::kIdentity: return nullptr;
  }
  return nullptr;
}

// Walks the fields of the facts' form and hands each member that is written
// to the sink: sink.text(key, text) (text never null), sink.words(key, words)
// for a command given as words (the sink joins them with spaces and cuts
// the result as a command text is cut), and sink.number(key, value). False as soon
// as the sink fails.
template <typename Sink>
bool walk_event(const AuditFacts& f, Sink& sink) {
  EventTexts texts;
  prepare_event_texts(f, &texts);
  const EventField* begin = f.fnwarden ? kFunctionEventFields : kContainerEventFields;
  const EventField* end = f.fnwarden ? kFunctionEventFields + sizeof kFunctionEventFields / sizeof *begin
                                     : kContainerEventFields + sizeof kContainerEventFields / sizeof *begin;
  for (const EventField* it = begin; it != end; ++it) {
    const EventField& e = *it;
    if (e.value == EventValue::kIdentity) {
      for (int i = 0; i < kIdentityCount; ++i) {
        if (kIdentityFields[i].event_place != e.place) continue;
        const char* t = f.identity[i];
        if (e.presence == EventPresence::kKnown && (t == nullptr || t[0] == '\0')) continue;
        if (!sink.text(kIdentityFields[i].event_key, t != nullptr ? t : "")) return false;
      }
      continue;
    }
    long long number = 0;
    const char* t = event_text(f, texts, e.value, &number);
    if (e.presence == EventPresence::kNumber) {
      if (!sink.number(e.key, number)) return false;
      continue;
    }
    if (e.value == EventValue::kCommand && t == nullptr && f.command_words != nullptr) {
      if (!sink.words(e.key, f.command_words)) return false;
      continue;
    }
    if (e.presence == EventPresence::kKnown && (t == nullptr || t[0] == '\0')) continue;
    if (!sink.text(e.key, t != nullptr ? t : "")) return false;
  }
  return true;
}

}  // namespace qel
