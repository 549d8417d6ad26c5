// The lines the library sends to the agent, turned into what people and
// programs read: one JSON object per line with the message kind as a member
// (for jq), one readable line per event, and a summary of a run's events
// with repeats folded. The wire format itself is never changed.
#pragma once

#include <stdio.h>

#include <map>
#include <string>
#include <string_view>
#include <tuple>

namespace qeltools {

// The kind prefix of a line ("alert", "profile:rec") and its payload.
void split_kind(std::string_view line, std::string* kind, std::string* payload);

// One JSON object (no line feed): {"kind":KIND, members of the payload...}
// for a JSON object payload, else {"kind":KIND,"text":PAYLOAD}.
std::string event_json(std::string_view line);

// The received line a JSON line of event_json stands for ("alert:{...}"),
// or the text itself when it is not such a line.
std::string event_line_from_json(std::string_view json_line);

// "ALLOW", "DENY", "WARN" for a verdict number, else "?".
const char* verdict_word(int verdict);

// The finding of a reason and control pair in words.
std::string reason_words(int reason, int control);

// The action with the C library's variants folded ("open64 read" and
// "openat read" are "open read").
std::string plain_action(std::string_view action);

// One readable line for an audit event (no line feed): time, verdict,
// action, resource, process and pid, policy, reason. Lines that are not
// audit events are returned as received.
std::string event_pretty(std::string_view line);

// Counts of a run's audit events by verdict, action and resource.
class EventSummary {
 public:
  void add(std::string_view line);
  // "N events: ..." and one line per distinct event, each after `prefix`.
  void print(FILE* to, const char* prefix) const;
  size_t alerts() const { return alerts_; }

 private:
  size_t alerts_ = 0;
  size_t others_ = 0;
  std::map<std::string, size_t> by_verdict_;
  // (verdict, action, resource, policy and reason) -> count
  std::map<std::tuple<std::string, std::string, std::string, std::string>, size_t> folded_;
};

}  // namespace qeltools
