// Exported audit and reporting API: audit events, the questions that decide
// whether allowed activity is reported, the agent channel, profiling records
// and state reports.
#pragma once

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>

#include "qellib/export.h"

QEL_EXTERN_C_BEGIN

// Reason and control codes of audit events: which kind of finding, and which
// security control produced it.
enum {
  QELLIB_REASON_NETWORK_BLOCKED = 10,
  QELLIB_REASON_BLOCKED_PORT = 11,  // also restricted destinations
  QELLIB_REASON_BLOCKED_FILE = 13,
  QELLIB_REASON_EXEC_NOT_ALLOWED = 14,  // also process limit and tripwire
  QELLIB_REASON_USER = 15,
  QELLIB_REASON_DRIFT = 16,
  QELLIB_REASON_PROCESS_STARTED = 58,
  QELLIB_REASON_CONNECTION_MADE = 59,
  QELLIB_REASON_FILE_MONITORED = 80,
  QELLIB_REASON_CLOCK_SET = 87,
  QELLIB_REASON_CAPABILITY_DROPPED = 98,
  QELLIB_REASON_REVERSE_SHELL = 104,
  QELLIB_REASON_CRYPTO_MINING = 105,
  QELLIB_REASON_FILELESS_EXEC = 106,
};

enum {
  QELLIB_CONTROL_RESTRICTED_DESTINATION = 2,
  QELLIB_CONTROL_PROCESS_LIMIT = 3,
  QELLIB_CONTROL_ALLOW_EXEC_SEPARATE = 8,
  QELLIB_CONTROL_ALLOW_EXEC = 9,
  QELLIB_CONTROL_BLOCK_EXEC = 10,
  QELLIB_CONTROL_DRIFT = 11,
  QELLIB_CONTROL_AUDIT_ALL_PROCESSES = 27,
  QELLIB_CONTROL_AUDIT_ALL_NETWORK = 28,
  QELLIB_CONTROL_BLOCK_FILES = 29,
  QELLIB_CONTROL_BLOCK_FILES_PACKAGE = 30,
  QELLIB_CONTROL_BLOCK_PORTS_IN = 32,
  QELLIB_CONTROL_BLOCK_PORTS_OUT = 33,
  QELLIB_CONTROL_READONLY_FILES = 34,
  QELLIB_CONTROL_MONITORED_FILES = 37,
  QELLIB_CONTROL_TRIPWIRE = 41,
  QELLIB_CONTROL_BLOCK_NETWORK_IN = 42,
  QELLIB_CONTROL_BLOCK_NETWORK_OUT = 43,
  QELLIB_CONTROL_ALLOW_USERS = 46,
  QELLIB_CONTROL_BLOCK_ROOT = 47,
  QELLIB_CONTROL_DROP_CAPABILITY = 52,
  QELLIB_CONTROL_FIREWALL_IN = 62,
  QELLIB_CONTROL_FIREWALL_OUT = 64,
  QELLIB_CONTROL_SYSTEM_TIME = 68,
  QELLIB_CONTROL_REVERSE_SHELL = 74,
  QELLIB_CONTROL_CRYPTO_MINING = 76,
  QELLIB_CONTROL_FILELESS_EXEC = 77,
};

// Directions of network profiling records.
enum {
  QELLIB_PROFILE_INCOMING = 1,
  QELLIB_PROFILE_OUTGOING = 2,
};

// States of the state report.
enum {
  QELLIB_STATE_STARTING = 0,
  QELLIB_STATE_STARTED = 1,
};

// ---- audit events ----

// qellib_audit() builds one audit event from the arguments, the workload
// identity and the active-policy context, and delivers it (agent channel, or
// the audit program in serverless-function mode). digest_slot, when given
// and empty, may receive a new SHA-256 text the caller frees; command may be
// shortened in place. A delivered event clears the active-policy context.
// Never fails towards the caller; errno is preserved.
QEL_API void qellib_audit(const char* category, const char* action, const char* resource,
                          char** digest_slot, const char* process, char* command, int verdict,
                          int reason, int control);
// 1 when events are to carry the command line, else 0.
QEL_API int qellib_audit_cmdline(void);
// 1 when every allowed connection is reported (the deciding policy becomes
// active), else 0.
QEL_API int qellib_audit_all_network(void);
// 1 when every allowed program start is reported (the deciding policy, if
// any, becomes active), else 0.
QEL_API int qellib_audit_all(void);
// 1 when name is the incident-forensics policy's name, else 0.
QEL_API int qellib_is_incident_forensics_policy(const char* name);
// 1 when the incident-forensics policy asks for every program start (it
// becomes active), else 0.
QEL_API int qellib_audit_incident_forensics(void);
// Process-limit event for the active policy's limit; nothing in
// serverless-function mode.
QEL_API void qellib_audit_proc_limit(const char* process, int verdict);
// Peer address of an IPv4 socket into addr: 0, or -1 (logged).
QEL_API int qellib_get_addr(int fd, struct sockaddr_in* addr);

// ---- agent channel ----

// qellib_agent_send() sends one message over a new connection to the agent
// and closes it; failures are logged and the message is lost. Callers hold
// the general lock so that messages are serialised. errno is preserved.
QEL_API void qellib_agent_send(const char* message, size_t length);
// qellib_agent_request() sends one request and waits (at most one second)
// for the answer. answer must hold *answer_length + 1 bytes; on return
// *answer_length is the answer's length (0 when none came) and the answer
// is terminated. 0 when an answer was received, 1 otherwise. errno is
// preserved.
QEL_API int qellib_agent_request(const char* request, int32_t request_length, char* answer,
                                 int32_t* answer_length);

// ---- profiling and state reports ----

// 1 when profiling records are sent (not serverless-function mode, and the
// workload has a profile id), else 0.
QEL_API int qellib_is_profile(void);
QEL_API void qellib_profile_path(const char* path, const char* mode);
QEL_API void qellib_profile_network(const char* address, int port, int direction);
QEL_API void qellib_profile_env(void);
QEL_API void qellib_profile_acc(void);
QEL_API void qellib_profile_ports(const char* process, const char* type, int port);
// State report of the container's first process (QELLIB_STATE_*).
QEL_API void qellib_report_state(int state);

QEL_EXTERN_C_END
