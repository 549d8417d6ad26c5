// Audit events: one JSON object per finding, built from the caller's
// arguments, the workload identity and the active-policy context, and sent
// as one "alert:" line to the agent (or handed to the audit program in
// serverless-function mode).
#include <sys/stat.h>
#include <sys/syscall.h>

#include <cjson/cJSON.h>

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

constexpr size_t kResourceBuf = 1024;  // "category:resource", at most 1023 characters
constexpr size_t kActionBuf = 64;
constexpr size_t kCommandLimit = 2048;
constexpr size_t kCommandCut = 2043;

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

// Adds a text member only when the text is known (non-null, non-empty).
bool add_known(cJSON* obj, const char* key, const char* text) {
  if (text == nullptr || text[0] == '\0') return true;
  return add_text(obj, key, text);
}

bool add_number(cJSON* obj, const char* key, double v) {
  return cJSON_AddNumberToObject(obj, key, v) != nullptr;
}

bool fill_container_event(cJSON* o, const AuditFacts& f, const char* resource) {
  // The action field of this form is 64 bytes wide; monitored-file writes are
  // reported as modifications.
  char action[kActionBuf];
  snprintf(action, sizeof action, "%s", or_empty(f.action));
  if (f.reason == QELLIB_REASON_FILE_MONITORED && f.control == QELLIB_CONTROL_MONITORED_FILES &&
      strstr(action, "open write") != nullptr)
    snprintf(action, sizeof action, "%s", "modify");
  char euid[16];
  snprintf(euid, sizeof euid, "%u", f.euid);
  bool ok = add_number(o, "timestamp", static_cast<double>(f.time_ms)) &&
            add_number(o, "time", static_cast<double>(f.time_ms / 1000)) &&
            add_text(o, "container", f.container) && add_text(o, "containerid", f.container_id) &&
            add_text(o, "image", f.image) && add_text(o, "imageid", f.image_id) &&
            add_text(o, "resource", resource) && add_text(o, "user", f.user) &&
            add_text(o, "uid", f.uid) && add_text(o, "euser", f.euser) &&
            add_text(o, "euid", euid) && add_text(o, "process", f.process) &&
            add_text(o, "command", f.command) && add_number(o, "pid", static_cast<double>(f.pid)) &&
            add_number(o, "ppid", static_cast<double>(f.ppid)) && add_text(o, "action", action) &&
            add_text(o, "type", "alert") && add_number(o, "reason", f.reason) &&
            add_text(o, "rule", f.rule) && add_text(o, "policytype", f.policy_type) &&
            add_number(o, "allow", f.verdict) && add_number(o, "control", f.control);
  ok = ok && add_known(o, "podname", f.pod_name) && add_known(o, "podnamespace", f.pod_namespace) &&
       add_known(o, "poddeployment", f.pod_deployment) && add_known(o, "podtype", f.pod_type) &&
       add_known(o, "poddaemonset", f.pod_daemonset) && add_known(o, "podjob", f.pod_job) &&
       add_known(o, "cfspace", f.cf_space) && add_known(o, "cfappname", f.cf_app_name) &&
       add_known(o, "cfappguid", f.cf_app_guid) && add_known(o, "cforg", f.cf_org) &&
       add_known(o, "resource_package", f.package) &&
       add_known(o, "container_ip", f.container_ip) &&
       add_known(o, "resource_digest", f.digest) && add_known(o, "resource_md5", f.md5);
  return ok;
}

bool fill_function_event(cJSON* o, const AuditFacts& f, const char* resource) {
  char euid[16];
  snprintf(euid, sizeof euid, "%u", f.euid);
  return add_number(o, "timestamp", static_cast<double>(f.time_ms)) &&
         add_number(o, "time", static_cast<double>(f.time_ms / 1000)) &&
         add_text(o, "resource", resource) && add_text(o, "euser", f.user) &&
         add_text(o, "euid", euid) && add_text(o, "process", f.process) &&
         add_text(o, "command", f.command) && add_number(o, "pid", static_cast<double>(f.pid)) &&
         add_number(o, "ppid", static_cast<double>(f.ppid)) && add_text(o, "action", f.action) &&
         add_text(o, "type", "audit") && add_number(o, "reason", f.reason) &&
         add_text(o, "rule", f.rule) && add_text(o, "policytype", f.policy_type) &&
         add_text(o, "location", f.region) && add_text(o, "function", f.function) &&
         add_number(o, "allow", f.verdict) && add_number(o, "control", f.control);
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

char* build_audit_message(const AuditFacts& f) {
  char resource[kResourceBuf];
  snprintf(resource, sizeof resource, "%s:%s", or_empty(f.category), or_empty(f.resource));
  cJSON* obj = cJSON_CreateObject();
  if (obj == nullptr) {
    qellib_debug("error: failed to create an audit object");
    return nullptr;
  }
  bool ok = f.fnwarden ? fill_function_event(obj, f, resource)
                       : fill_container_event(obj, f, resource);
  if (!ok) {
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
    f.container = qellib_get_container();
    f.container_id = container_id;
    f.image = qellib_get_imagename();
    f.image_id = qellib_get_imageid();
    f.user = qellib_get_username();
    f.uid = qellib_get_userid();
    f.euser = pw != nullptr ? pw->pw_name : nullptr;
    f.euid = static_cast<uint32_t>(uid);
    f.pid = static_cast<long>(syscall(SYS_getpid));
    f.ppid = static_cast<long>(syscall(SYS_getppid));
    f.rule = audit_rule_name(name);
    f.policy_type = type;
    if (!fnwarden) {
      f.pod_name = qellib_get_podname();
      f.pod_namespace = qellib_get_podns();
      f.pod_deployment = qellib_get_poddeployment();
      f.pod_type = qellib_get_podtype();
      f.pod_daemonset = qellib_get_poddaemonset();
      f.pod_job = qellib_get_podjob();
      f.cf_space = qellib_get_cfspace();
      f.cf_app_name = qellib_get_cfappname();
      f.cf_app_guid = qellib_get_cfappguid();
      f.cf_org = qellib_get_cforg();
      f.package = qellib_get_act_package_name();
      f.container_ip = qellib_get_container_ip();
      f.digest = digest_slot != nullptr ? *digest_slot : nullptr;
      f.md5 = md5;
    } else {
      f.region = qellib_get_aws_region();
      f.function = qellib_get_aws_lambda_name();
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
