// Workload identity getters, the serverless function facts, container-level
// encryption, and the parts of the container creation time.
#include "core/env_access.h"
#include "context/internal.h"
#include "core/internal.h"
#include "core/locks.h"
#include "qellib/context.h"

namespace qel {
namespace {

// Decimal value of at most `limit` leading digits of text, saturated at
// LLONG_MAX (nineteen digits can exceed it).
long long leading_decimal(std::string_view text, size_t limit) {
  long long v = 0;
  for (size_t i = 0; i < text.size() && i < limit; ++i) {
    char c = text[i];
    if (c < '0' || c > '9') break;
    int d = c - '0';
    if (v > (LLONG_MAX - d) / 10) return LLONG_MAX;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace
}  // namespace qel

using namespace qel;

extern "C" {

QEL_API const char* qellib_get_auditid(void) { return g_ctx.audit_id; }
QEL_API const char* qellib_get_containerid(void) { return g_ctx.container_id; }
QEL_API const char* qellib_get_container(void) { return g_ctx.container_name; }
QEL_API const char* qellib_get_username(void) { return g_ctx.user_name; }
QEL_API const char* qellib_get_userid(void) { return g_ctx.user_id; }
QEL_API const char* qellib_get_imagename(void) { return g_ctx.image_name; }
QEL_API const char* qellib_get_profileid(void) { return g_ctx.profile_id; }
QEL_API const char* qellib_get_podname(void) { return g_ctx.pod_name; }
QEL_API const char* qellib_get_podns(void) { return g_ctx.pod_namespace; }
QEL_API const char* qellib_get_poddeployment(void) { return g_ctx.pod_deployment; }
QEL_API const char* qellib_get_podtype(void) { return g_ctx.pod_type; }
QEL_API const char* qellib_get_agentpid_ns(void) { return g_ctx.agent_pid_ns; }
QEL_API const char* qellib_get_cont_createtime(void) { return g_ctx.cont_create_time; }
QEL_API const char* qellib_get_target_mounts(void) { return g_ctx.target_mounts; }
QEL_API const char* qellib_get_container_engine(void) { return g_ctx.container_engine; }
QEL_API const char* qellib_get_cfappname(void) { return g_ctx.cf_app_name; }
QEL_API const char* qellib_get_cfappguid(void) { return g_ctx.cf_app_guid; }
QEL_API const char* qellib_get_cfspace(void) { return g_ctx.cf_space; }
QEL_API const char* qellib_get_cforg(void) { return g_ctx.cf_organization; }
QEL_API const char* qellib_get_poddaemonset(void) { return g_ctx.pod_daemonset; }
QEL_API const char* qellib_get_podjob(void) { return g_ctx.pod_job; }
QEL_API const char* qellib_get_imageid(void) { return g_ctx.image_id; }
QEL_API const char* qellib_get_container_ip(void) { return g_ctx.container_ip; }
QEL_API const char* qellib_get_aws_region(void) { return g_ctx.aws_region; }
QEL_API const char* qellib_get_aws_lambda_name(void) { return g_ctx.aws_lambda_function; }

QEL_API int qellib_read_fnwarden_env(void) {
  if (!g_ctx.fnwarden) return 0;
  const char* region = env_value("AWS_REGION");
  const char* name = env_value("AWS_LAMBDA_FUNCTION_NAME");
  GeneralLockGuard lock;
  if (region != nullptr) set_text(g_ctx.aws_region, region);
  if (name != nullptr) set_text(g_ctx.aws_lambda_function, name);
  return 0;
}

QEL_API void qellib_set_contencrypt(const char* text) { set_text(g_ctx.cont_level_encrypt, text); }

QEL_API int qellib_is_cont_level_enc(void) {
  const char* t = g_ctx.cont_level_encrypt;
  return t != nullptr && t[0] != '\0' ? 1 : 0;
}

QEL_API long long qellib_get_cont_createtime_sec(void) {
  const char* t = g_ctx.cont_create_time;
  if (t == nullptr) return 0;
  std::string_view text(t);
  return leading_decimal(view_sub(text, 0, text.find('.')), 19);
}

QEL_API long long qellib_get_cont_createtime_usec(void) {
  const char* t = g_ctx.cont_create_time;
  if (t == nullptr) return 0;
  std::string_view text(t);
  size_t dot = text.find('.');
  if (dot == std::string_view::npos) return 0;
  return leading_decimal(view_sub(text, dot + 1), 6);
}

}  // extern "C"
