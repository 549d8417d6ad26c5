// What the agent does with one received line: record it, show it, and
// optionally answer it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/qelagent/restricted.h"

namespace qelagent {

struct HandlerConfig {
  int log_fd = -1;       // event log (opened O_APPEND), -1 for none
  bool pretty = false;   // pretty-print each line to standard output
  int json_fd = -1;      // one JSON object per line (the kind as a member), -1 for none
  // Lines that begin with .first are answered with .second; so is a message
  // without line feed that is exactly .first.
  std::vector<std::pair<std::string, std::string>> answers;
  // With answer_restricted, "restricted_network:" lines that no answer above
  // takes are answered from these lists; without, they get no answer.
  RestrictedLists restricted;
  bool answer_restricted = false;
};

// Starts writing the recorded lines from a thread of their own, in the
// order they were recorded (until then each is written at once);
// output_stop writes what is still queued and ends that thread.
void output_start();
void output_stop();

// Returns whether some JSON event line could not be written (already said on
// standard error).
bool json_output_failed();

// Records one line (without its line feed) and returns the reply to write back
// on the same connection, or nullopt when the line expects none.
std::optional<std::string> handle_line(const HandlerConfig& cfg, std::string_view line);

// Records one line as received (log, events, pretty output) without
// looking for an answer. Safe from any thread.
void record_line(const HandlerConfig& cfg, std::string_view line);

// Answers a message that came without line feed (the peer waits for the
// answer without closing) when it is exactly one of the answer prefixes; it is
// then recorded like a line. Returns nullopt to wait for more.
std::optional<std::string> handle_unterminated(const HandlerConfig& cfg, std::string_view text);

// Returns the text shown for one line with --pretty: one readable line for an
// audit event; for other messages the kind prefix on its own line followed by
// indented JSON when the rest is a JSON document, else the line as received.
// Always ends with a line feed.
std::string pretty_text(std::string_view line);

}  // namespace qelagent
