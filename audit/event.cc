// Audit events: one JSON object per finding, built from the caller's
// arguments, the workload identity and the active-policy context, and sent
// as one "alert:" line to the agent (or handed to the audit program in
// serverless-function mode).
#include <sys/stat.h>
#include <sys/syscall.h>

#include <cjson/cJSON.h>

#include "audit/event_fields.h"
#include "audit/internal.h"
#include "core/internal.h"
#include "core/locks.h"
#include "core/native.h"
#include "policy/model.h"
#include "qellib/context.h"
#include "qellib/digest.h"
#include "qellib/policy.h"
#include "qellib/userdb.h"

namespace qel {
namespace {

const char* or_empty(const char* t) { return t != nullptr ? t : ""; }

// Adds a text member; ill-formed UTF-8 is repaired first so that the printed
// object is valid JSON. False when memory ran out.
bool add_text(cJSON* obj, const char* key, const char* text) {
  std::string_view t(or_empty(text));
  if (utf8_valid(t)) return cJSON_AddStringToObject(obj, key, t.data()) != nullptr;
  char* fixed = utf8_sanitize_dup(t);
  if (fixed == nullptr) return false;
  bool ok = cJSON_AddStringToObject(obj, key, fixed) != nullptr;
  free(fixed);
  return ok;
}

bool add_number(cJSON* obj, const char* key, double v) {
  return cJSON_AddNumberToObject(obj, key, v) != nullptr;
}

// The cJSON sink of the event walk.
struct JsonSink {
  cJSON* obj;
  bool text(const char* key, const char* t) { return add_text(obj, key, t); }
  bool number(const char* key, long long v) { return add_number(obj, key, static_cast<double>(v)); }
  bool words(const char* key, char* const* w) {
    size_t n = 1;
    for (size_t i = 0; w[i] != nullptr; ++i) n += strlen(w[i]) + 1;
    char* joined = static_cast<char*>(malloc(n));
    if (joined == nullptr) return false;
    size_t len = 0;
    for (size_t i = 0; w[i] != nullptr; ++i) {
      if (i > 0) joined[len++] = ' ';
      size_t k = strlen(w[i]);
      memcpy(joined + len, w[i], k);
      len += k;
    }
    joined[len] = '\0';
    shorten_command(joined);
    bool ok = add_text(obj, key, joined);
    free(joined);
    return ok;
  }
};

// Appends src to out (size bytes, terminated) at *len, cutting what does not fit.
void append_cut(char* out, size_t size, size_t* len, const char* src) {
  for (; src != nullptr && *src != '\0' && *len + 1 < size; ++src) out[(*len)++] = *src;
  out[*len] = '\0';
}

// Delivers a built message: the audit program in serverless-function mode,
// else the agent (without the terminator). The caller holds the general lock.
void deliver(const AgentEndpoint& ep, bool fnwarden, const char* message) {
  qellib_debug("%s", message);
  if (fnwarden) {
    (void)run_audit_program(qellib_get_fnwarden_dirpath(), message);
    return;
  }
  (void)agent_send_to(ep, message, strlen(message));
}

}  // namespace

const char* audit_rule_name(const char* name) {
  if (name == nullptr || strcmp(name, "__none__") == 0) return "";
  const char* shadow = strstr(name, "_shadow_");
  if (shadow != nullptr) return shadow + strlen("_shadow_");
  return name;
}

void shorten_command(char* command) {
  if (command == nullptr || strlen(command) <= kCommandLimit) return;
  memcpy(command + kCommandCut, "...", 4);
}

void prepare_event_texts(const AuditFacts& f, EventTexts* t) {
  size_t len = 0;
  t->resource[0] = '\0';
  append_cut(t->resource, sizeof t->resource, &len, f.category);
  append_cut(t->resource, sizeof t->resource, &len, ":");
  append_cut(t->resource, sizeof t->resource, &len, f.resource);
  len = 0;
  t->action[0] = '\0';
  append_cut(t->action, sizeof t->action, &len, f.action);
  if (f.reason == QELLIB_REASON_FILE_MONITORED && f.control == QELLIB_CONTROL_MONITORED_FILES &&
      strstr(t->action, "open write") != nullptr) {
    len = 0;
    append_cut(t->action, sizeof t->action, &len, "modify");
  }
  t->euid[write_decimal(t->euid, f.euid)] = '\0';
}

char* build_audit_message(const AuditFacts& f) {
  cJSON* obj = cJSON_CreateObject();
  if (obj == nullptr) {
    qellib_debug("error: failed to create an audit object");
    return nullptr;
  }
  JsonSink sink{obj};
  if (!walk_event(f, sink)) {
    qellib_debug("error: failed to fill an audit object");
    cJSON_Delete(obj);
    return nullptr;
  }
  char* printed = cJSON_PrintUnformatted(obj);
  cJSON_Delete(obj);
  if (printed == nullptr) {
    qellib_debug("error: failed to print an audit object");
    return nullptr;
  }
  size_t size = strlen(printed) + 8;
  char* msg = static_cast<char*>(malloc(size));
  if (msg == nullptr) {
    qellib_debug("error: failed to allocated buffer for an audit");
    cJSON_free(printed);
    return nullptr;
  }
  snprintf(msg, size, f.fnwarden ? "%s\n" : "alert:%s\n", printed);
  msg[size - 1] = '\0';
  cJSON_free(printed);
  return msg;
}

void audit_event_to(const AgentEndpoint& ep, const char* category, const char* action,
                    const char* resource, char** digest_slot, const char* process, char* command,
                    int verdict, int reason, int control) {
  ErrnoSaver keep;
  if (qellib_get_containerid() == nullptr) return;
  bool fnwarden = qellib_is_fnwarden() != 0;
  shorten_command(command);

  // Digests are read before the lock is taken: hashing a large file must not
  // hold up the other threads' events.
  char* md5 = nullptr;
  if (verdict != kVerdictAllow && !fnwarden) {
    qellib_debug("calculating binary digest for audit msg\n");
    bool regular = is_regular_file(resource);
    bool proclimit = action != nullptr && strcmp(action, "proclimit") == 0;
    if (!proclimit && digest_slot != nullptr && *digest_slot == nullptr && regular)
      *digest_slot = qellib_file_sha256(resource);
    if (control == QELLIB_CONTROL_DRIFT && regular) md5 = qellib_file_md5(resource);
  }
  uid_t uid = real_uid();
  qellib_passwd* pw = qellib_findpwuid(uid);

  {
    // The identity texts are replaced under this lock; they are read under it too.
    GeneralLockGuard lock;
    const char* container_id = qellib_get_containerid();
    if (container_id == nullptr) {
      free(md5);
      return;
    }
    qellib_policy* active = qellib_get_act_policy();
    const char* name = qellib_get_act_policy_name();
    const char* type = qellib_get_act_policy_type();
    if (name == nullptr && active != nullptr) name = active->name;
    if (type == nullptr && active != nullptr) type = active->type;

    AuditFacts f{};
    f.fnwarden = fnwarden;
    f.time_ms = qellib_timems();
    f.category = category;
    f.action = action;
    f.resource = resource;
    f.process = process;
    f.command = command;
    f.verdict = verdict;
    f.reason = reason;
    f.control = control;
    for (int i = 0; i < kIdentityCount; ++i) f.identity[i] = identity_text(g_ctx, i);
    f.identity[kIdContId] = container_id;
    f.euser = pw != nullptr ? pw->pw_name : nullptr;
    f.euid = static_cast<uint32_t>(uid);
    f.pid = static_cast<long>(syscall(SYS_getpid));
    f.ppid = static_cast<long>(syscall(SYS_getppid));
    f.rule = audit_rule_name(name);
    f.policy_type = type;
    if (!fnwarden) {
      f.package = qellib_get_act_package_name();
      f.digest = digest_slot != nullptr ? *digest_slot : nullptr;
      f.md5 = md5;
    }
    char* message = build_audit_message(f);
    free(md5);
    if (message == nullptr) return;
    // The event names the policy that decided it; the next one must not.
    set_active_policy(nullptr);
    qellib_set_act_package_name(nullptr);
    deliver(ep, fnwarden, message);
    free(message);
  }
}

}  // namespace qel

using namespace qel;

extern "C" {

QEL_API void qellib_audit(const char* category, const char* action, const char* resource,
                          char** digest_slot, const char* process, char* command, int verdict,
                          int reason, int control) {
  audit_event_to(default_agent_endpoint(), category, action, resource, digest_slot, process,
                 command, verdict, reason, control);
}

}  // extern "C"
