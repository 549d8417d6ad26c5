// Audit and reporting internals shared with the neighbours and the tests: the
// agent endpoint, the channel operations that take it as a parameter, the
// event builder, the audit program runner and the record formatters. The
// library itself always uses the endpoint of default_agent_endpoint().
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <string_view>

#include "audit/event_fields.h"
#include "core/runtime_dir.h"
#include "qellib/audit.h"

// User id that must serve the agent socket; a build setting (CMake cache
// variable QEL_AGENT_UID), never something the workload can change.
#ifndef QEL_AGENT_UID
#define QEL_AGENT_UID 0
#endif

namespace qel {

inline constexpr uid_t kAgentUid = static_cast<uid_t>(QEL_AGENT_UID);

// Where messages go and how long each step may take.
struct AgentEndpoint {
  const char* path;        // UNIX socket path
  uid_t trusted_uid;       // the listener must run as this user
  int connect_timeout_ms;  // for the listener to take the connection (a full
                           // queue is tried again until then)
  int send_timeout_ms;     // for the whole message to be taken
  int answer_timeout_ms;   // for the first byte of an answer
  // The agent's count of connections it has taken (a regular file of the
  // trusted user holding a 64-bit number), or null when it keeps none. While
  // the count moves, a one-way message keeps waiting for a full queue, for
  // at most busy_agent_wait_ms in all: the agent is up and busy, and its
  // events are not to be lost.
  const char* accept_count_path;
  int busy_agent_wait_ms;
};

// The agent of the workload: kAgentSocketPath served by kAgentUid.
const AgentEndpoint& default_agent_endpoint();

enum class AgentResult {
  kOk,
  kNoSocket,       // socket creation failed, or the path does not fit
  kConnectFailed,  // no socket file, nobody listening, queue full until the time-out
  kBackingOff,     // the agent took nothing for a whole time-out lately, and its queue is still full
  kUntrusted,      // the listener runs as another user: nothing was sent
  kSendFailed,     // the peer went away or the send failed
  kShortSend,      // only part of the message was taken in time
  kTimeout,        // no answer in time
  kNoAnswer,       // the agent closed without answering, or receive failed
  kTooLong,        // not sent: the message did not fit the sender's buffer
};

// One message over a new connection; logs every failure.
[[nodiscard]] AgentResult agent_send_to(const AgentEndpoint& ep, const char* msg, size_t len);

// One line over a new non-blocking connection from a child that shares its
// parent's memory (vfork): system calls only, nothing allocated, logged or
// written to memory, no SIGPIPE, no wait. kNoSocket, kConnectFailed,
// kUntrusted (nothing sent), kShortSend or kOk.
[[nodiscard]] AgentResult agent_send_from_shared_child(const AgentEndpoint& ep, const char* line,
                                                       size_t len);

// One request and its answer over a new connection. answer holds
// *answer_len + 1 bytes; *answer_len becomes the answer's length (0 when
// none) and the answer is terminated. kOk when at least one byte came.
[[nodiscard]] AgentResult agent_request_to(const AgentEndpoint& ep, const char* req, size_t len,
                                           char* answer, int32_t* answer_len);

// ---- text helpers ----

// Description of an errno value (constant text, never null).
const char* error_text(int err);

// True when text is well-formed UTF-8.
bool utf8_valid(std::string_view text);

// New copy of text with every ill-formed UTF-8 sequence replaced by U+FFFD
// (caller frees), or null on allocation failure.
char* utf8_sanitize_dup(std::string_view text);

// Writes text as the inside of a JSON string (quotes, backslashes and control
// characters escaped, ill-formed UTF-8 replaced by U+FFFD) into out; returns
// the length written, or -1 when it did not fit in size - 1 bytes (out is
// then an empty text).
long json_escape_into(char* out, size_t size, std::string_view text);

// New JSON-escaped copy of a text (null counts as empty); caller frees.
char* json_escape_dup(const char* text);

// ---- audit events ----

// The framed message of an event ("alert:{...}\n", or "{...}\n" in
// serverless-function mode): new text, caller frees; null when the object
// could not be built or printed (logged).
char* build_audit_message(const AuditFacts& facts);

// Rule name reported for a policy name: empty for null or "__none__", the
// text after the first "_shadow_" when there is one, else the name. Borrowed
// from name (or a literal).
const char* audit_rule_name(const char* name);

// Shortens a command of more than 2048 characters in place to its first
// 2043 characters followed by "...".
void shorten_command(char* command);

// The event of facts built into out (size bytes) as one framed line, as
// build_audit_message frames it, without allocating; its length, or 0 when
// it did not fit.
size_t build_shared_child_event(const AuditFacts& facts, char* out, size_t size);

// Builds and delivers the event of facts from a child that shares its
// parent's memory: nothing allocated, no memory of the process changed. The
// delivery's result, or kTooLong when the event did not fit.
AgentResult audit_event_in_shared_child(const AgentEndpoint& ep, const AuditFacts& facts);

// qellib_audit with the agent endpoint as a parameter.
void audit_event_to(const AgentEndpoint& ep, const char* category, const char* action,
                    const char* resource, char** digest_slot, const char* process, char* command,
                    int verdict, int reason, int control);

// qellib_audit_proc_limit with the agent endpoint as a parameter.
void audit_proc_limit_to(const AgentEndpoint& ep, const char* process, int verdict);

// Runs the audit program dir/audit with message as its one argument and waits
// for it. 0 when it ran and was waited for, -errno otherwise (logged).
int run_audit_program(const char* dir, const char* message);

// ---- profiling and state reports ----

// Record texts (new, caller frees; null on allocation failure or when a
// record would be unreasonably long). Texts are JSON-escaped here.
char* profile_rec_text(long time, const char* id, const char* container, const char* path,
                       const char* mode);
char* profile_net_text(long time, const char* id, const char* container, const char* address,
                       int port, int direction);
char* profile_env_text(long time, const char* id, const char* container, const char* entry);
char* profile_acc_text(long time, const char* id, const char* container, uint32_t uid,
                       uint32_t euid, const char* user, const char* euser, long long gid);
char* profile_port_text(long time, const char* id, const char* container, const char* type,
                        const char* process, int port);
char* report_state_text(long seconds, long nanos, int state, const char* container);

// The exported record operations with the agent endpoint as a parameter.
void profile_path_to(const AgentEndpoint& ep, const char* path, const char* mode);
void profile_network_to(const AgentEndpoint& ep, const char* address, int port, int direction);
void profile_env_to(const AgentEndpoint& ep, char** env);
void profile_acc_to(const AgentEndpoint& ep);
void profile_ports_to(const AgentEndpoint& ep, const char* process, const char* type, int port);
void report_state_to(const AgentEndpoint& ep, int state, long pid);

}  // namespace qel
