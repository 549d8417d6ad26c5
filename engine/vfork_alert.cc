// Reporting from a child that shares its memory with the parent (vfork,
// posix_spawn): the alert is made from the same facts and field list as
// every other audit event (audit/event_fields.h), built on the stack and
// sent through the agent channel's allocation-free send (a serverless
// function's through its audit program); the diagnostic lines
// are written with system calls. Nothing is allocated and no memory of the
// process is changed.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>

#include "audit/internal.h"
#include "audit/stack_text.h"
#include "core/internal.h"
#include "engine/deps.h"
#include "engine/exec_internal.h"
#include "policy/model.h"
#include "qellib/digest.h"
#include "qellib/userdb.h"
#include "util/internal.h"

namespace qel {
namespace {

long raw_pid() { return syscall(SYS_getpid); }

// The digests of the file an alert names, as the event reports them: the
// SHA-256 text of a denied or warned regular file and, for drift, its MD5.
struct AlertDigests {
  char sha256[65];
  char md5[33];
  const char* sha256_text = nullptr;
  const char* md5_text = nullptr;
};

}  // namespace

bool stack_file_digests(const char* path, char* sha256_hex, char* md5_hex) {
  if (path == nullptr || (sha256_hex == nullptr && md5_hex == nullptr)) return false;
  // Non-blocking, as every digest read: a FIFO must not hold the child (and
  // with it the parent it shares memory with) in the open.
  int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd < 0) return false;
  struct stat st;
  bool ok = syscall(SYS_fstat, fd, &st) == 0 && S_ISREG(st.st_mode);
  qel_sha256_ctx sha;
  qel_md5_ctx md5;
  SHA256_init(&sha);
  qel_md5_init(&md5);
  uint8_t buf[4096];
  while (ok) {
    long n = syscall(SYS_read, fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    if (sha256_hex != nullptr) SHA256_update(&sha, buf, static_cast<size_t>(n));
    if (md5_hex != nullptr) qel_md5_update(&md5, buf, static_cast<size_t>(n));
  }
  syscall(SYS_close, fd);
  if (!ok) return false;
  if (sha256_hex != nullptr) {
    uint8_t hash[32];
    SHA256_final(&sha, hash);
    hex_lower(hash, sizeof hash, sha256_hex);
  }
  if (md5_hex != nullptr) {
    uint8_t hash[16];
    qel_md5_finish(&md5, hash);
    hex_lower(hash, sizeof hash, md5_hex);
  }
  return true;
}

void vfork_log(const char* a, const char* b, const char* c, const char* d) {
  if (g_ctx.debug_level <= 0) return;
  char line[1024];
  StackText t(line, sizeof line);
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  long day = static_cast<long>(ts.tv_sec % 86400);
  auto two = [&](long v) {
    if (v < 10) t.raw("0");
    t.number(v);
  };
  t.raw("*** ");
  two(day / 3600);
  t.raw(":");
  two(day / 60 % 60);
  t.raw(":");
  two(day % 60);
  t.raw(".");
  long ms = ts.tv_nsec / 1000000;
  if (ms < 100) t.raw("0");
  if (ms < 10) t.raw("0");
  t.number(ms);
  t.raw(" PID=");
  t.number(raw_pid());
  t.raw(" ");
  t.raw(a);
  t.raw(b);
  t.raw(c);
  t.raw(d);
  t.raw("\n");
  write_all(STDERR_FILENO, line, t.size());
}

namespace {

// Logs why a line of the vfork road was not sent; true when it was.
bool logged_result(AgentResult r) {
  switch (r) {
    case AgentResult::kOk: return true;
    case AgentResult::kTooLong: vfork_log("vfork alert too long, not sent"); return false;
    case AgentResult::kUntrusted:
      vfork_log("vfork alert: the socket is not served by the agent's user, not sent");
      return false;
    case AgentResult::kShortSend: vfork_log("vfork alert not delivered whole"); return false;
    default: vfork_log("vfork alert: agent not reachable"); return false;
  }
}

}  // namespace

bool vfork_send(const char* socket_path, uid_t trusted_uid, const char* line, size_t len) {
  AgentEndpoint ep = default_agent_endpoint();
  ep.path = socket_path;
  ep.trusted_uid = trusted_uid;
  return logged_result(agent_send_from_shared_child(ep, line, len));
}

void vfork_alert_to(const AgentEndpoint& ep, const qellib_policy* policy, const char* category,
                    const char* action, const char* resource, const char* process, char* const* argv,
                    int verdict, int reason, int control, const char* digest) {
  const Context& c = g_ctx;
  if (c.container_id == nullptr) return;
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  const uid_t uid = static_cast<uid_t>(syscall(SYS_getuid));
  // Read only: the user table is filled at start-up and never changed by a lookup.
  const qellib_passwd* pw = qellib_findpwuid(static_cast<uint32_t>(uid));

  AuditFacts f{};
  f.fnwarden = c.fnwarden != 0;
  f.time_ms = static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec / 1000000);
  f.category = category;
  f.action = action;
  f.resource = resource;
  f.process = process;
  // The command words when the policies ask for command lines, as the
  // full decision reports them.
  f.command_words = !c.fnwarden && audit_cmdline_on() ? argv : nullptr;
  f.verdict = verdict;
  f.reason = reason;
  f.control = control;
  for (int i = 0; i < kIdentityCount; ++i) f.identity[i] = identity_text(c, i);
  f.euser = pw != nullptr ? pw->pw_name : nullptr;
  f.euid = static_cast<uint32_t>(uid);
  f.pid = raw_pid();
  f.ppid = static_cast<long>(syscall(SYS_getppid));
  f.rule = audit_rule_name(policy != nullptr ? policy->name : nullptr);
  f.policy_type = policy != nullptr ? policy->type : "";

  // The digests every event of a refused or warned file carries.
  AlertDigests d;
  if (verdict != kVerdictAllow && !c.fnwarden && resource != nullptr) {
    const bool drift = control == QELLIB_CONTROL_DRIFT;
    if (digest == nullptr || drift) {
      if (stack_file_digests(resource, digest == nullptr ? d.sha256 : nullptr, drift ? d.md5 : nullptr)) {
        if (digest == nullptr) d.sha256_text = d.sha256;
        if (drift) d.md5_text = d.md5;
      }
    }
    f.digest = digest != nullptr ? digest : d.sha256_text;
    f.md5 = d.md5_text;
  }

  if (!f.fnwarden) {
    (void)logged_result(audit_event_in_shared_child(ep, f));
    return;
  }
  // A serverless function's events go to its audit program.
  char line[8192];
  if (build_shared_child_event(f, line, sizeof line) == 0) {
    (void)logged_result(AgentResult::kTooLong);
    return;
  }
  vfork_run_audit_program(c.fnwarden_dir, line);
}

void vfork_alert(const qellib_policy* policy, const char* category, const char* action,
                 const char* resource, const char* process, char* const* argv, int verdict, int reason,
                 int control, const char* digest) {
  vfork_alert_to(default_agent_endpoint(), policy, category, action, resource, process, argv, verdict,
                 reason, control, digest);
}

}  // namespace qel
