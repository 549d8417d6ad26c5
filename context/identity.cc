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

#define QEL_IDENTITY_GETTER(member, Key, key, getter, ...) \
  QEL_API const char* getter(void) { return g_ctx.member; }
QEL_IDENTITY_FIELDS(QEL_IDENTITY_GETTER)
#undef QEL_IDENTITY_GETTER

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
