// Reporting from a child that shares its memory with the parent (vfork,
// posix_spawn): the alert line and the diagnostic lines are built on the
// stack and written with system calls; nothing is allocated and no memory of
// the process is changed.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <time.h>

#include "audit/internal.h"
#include "core/internal.h"
#include "engine/deps.h"
#include "engine/exec_internal.h"
#include "policy/model.h"

namespace qel {
namespace {

// A bounded text builder over a caller's buffer; cut texts end the line.
class StackText {
 public:
  StackText(char* buf, size_t size) : buf_(buf), size_(size) {}

  void raw(const char* s) {
    for (; s != nullptr && *s != '\0'; ++s) put(*s);
  }
  void number(long long v) {
    char digits[kDecimalDigits];
    unsigned long long u = v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
    size_t n = write_decimal(digits, u);
    if (v < 0) put('-');
    for (size_t i = 0; i < n; ++i) put(digits[i]);
  }
  // A JSON string value, quoted and escaped as on every other road
  // (ill-formed UTF-8 becomes U+FFFD); null is the empty text.
  void json(const char* s) {
    put('"');
    escaped(s);
    put('"');
  }
  // The words as one JSON string, joined by spaces; null is the empty text.
  void json_words(char* const* words) {
    put('"');
    for (size_t i = 0; words != nullptr && words[i] != nullptr; ++i) {
      if (i > 0) put(' ');
      escaped(words[i]);
    }
    put('"');
  }
  void key(const char* k, bool first = false) {
    if (!first) put(',');
    json(k);
    put(':');
  }
  void words_field(const char* k, char* const* words) {
    key(k);
    json_words(words);
  }
  void text_field(const char* k, const char* v) {
    key(k);
    json(v);
  }
  void number_field(const char* k, long long v) {
    key(k);
    number(v);
  }
  bool ok() const { return !cut_; }
  size_t size() const { return len_; }

 private:
  void escaped(const char* s) {
    if (cut_ || s == nullptr) return;
    long n = json_escape_into(buf_ + len_, size_ - len_, s);
    if (n < 0) {
      buf_[len_] = '\0';
      cut_ = true;
      return;
    }
    len_ += static_cast<size_t>(n);
  }
  void put(char c) {
    if (len_ + 1 >= size_) {
      cut_ = true;
      return;
    }
    buf_[len_++] = c;
    buf_[len_] = '\0';
  }
  char* buf_;
  size_t size_;
  size_t len_ = 0;
  bool cut_ = false;
};

long raw_pid() { return syscall(SYS_getpid); }

}  // namespace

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

bool vfork_send(const char* socket_path, uid_t trusted_uid, const char* line, size_t len) {
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  size_t n = strnlen(socket_path, sizeof addr.sun_path);
  if (n >= sizeof addr.sun_path) return false;
  memcpy(addr.sun_path, socket_path, n);
  // Non-blocking: an agent that does not accept or read never holds the child up.
  int fd = static_cast<int>(syscall(SYS_socket, AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd < 0) return false;
  bool sent = false;
  if (syscall(SYS_connect, fd, &addr, sizeof addr) == 0) {
    // Only the agent's user may hear it, as on every other road; and a
    // listener that went away must not raise SIGPIPE in the child.
    struct ucred cred;
    socklen_t cred_len = sizeof cred;
    if (syscall(SYS_getsockopt, fd, SOL_SOCKET, SO_PEERCRED, &cred, &cred_len) != 0 ||
        cred_len != sizeof cred || cred.uid != trusted_uid) {
      vfork_log("vfork alert: the socket is not served by the agent's user, not sent");
    } else {
      ssize_t w = static_cast<ssize_t>(syscall(SYS_sendto, fd, line, len, MSG_NOSIGNAL | MSG_DONTWAIT, nullptr, 0));
      sent = w == static_cast<ssize_t>(len);
      if (!sent) vfork_log("vfork alert not delivered whole");
    }
  } else {
    vfork_log("vfork alert: agent not reachable");
  }
  syscall(SYS_close, fd);
  return sent;
}

namespace {

// The event of a serverless function, in the keys of every other road of
// that mode, handed to the function's audit program.
void vfork_function_event(const qellib_policy* policy, const char* action, const char* resource_text,
                          const char* euid_text, const char* process, int verdict, int reason, int control,
                          const struct timespec& ts) {
  const Context& c = g_ctx;
  char line[8192];
  StackText t(line, sizeof line);
  t.raw("{");
  t.key("timestamp", true);
  t.number(static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000);
  t.number_field("time", static_cast<long long>(ts.tv_sec));
  t.text_field("resource", resource_text);
  t.text_field("euser", c.user_name);
  t.text_field("euid", euid_text);
  t.text_field("process", process);
  t.text_field("command", "");
  t.number_field("pid", syscall(SYS_getpid));
  t.number_field("ppid", syscall(SYS_getppid));
  t.text_field("action", action);
  t.text_field("type", "audit");
  t.number_field("reason", reason);
  t.text_field("rule", audit_rule_name(policy != nullptr ? policy->name : nullptr));
  t.text_field("policytype", policy != nullptr ? policy->type : "");
  t.text_field("location", c.aws_region);
  t.text_field("function", c.aws_lambda_function);
  t.number_field("allow", verdict);
  t.number_field("control", control);
  t.raw("}\n");
  if (!t.ok()) {
    vfork_log("vfork alert too long, not sent");
    return;
  }
  vfork_run_audit_program(c.fnwarden_dir, line);
}

}  // namespace

void vfork_alert(const qellib_policy* policy, const char* category, const char* action,
                 const char* resource, const char* process, char* const* argv, int verdict, int reason,
                 int control) {
  const Context& c = g_ctx;
  if (c.container_id == nullptr) return;
  char line[8192];
  StackText t(line, sizeof line);
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  char resource_text[1024];
  StackText r(resource_text, sizeof resource_text);
  r.raw(category);
  r.raw(":");
  r.raw(resource);
  long long euid = static_cast<long long>(syscall(SYS_getuid));
  char euid_text[24];
  StackText e(euid_text, sizeof euid_text);
  e.number(euid);
  if (c.fnwarden) {
    vfork_function_event(policy, action, resource_text, euid_text, process, verdict, reason, control, ts);
    return;
  }

  t.raw("alert:{");
  t.key("timestamp", true);
  t.number(static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000);
  t.number_field("time", static_cast<long long>(ts.tv_sec));
  t.text_field("container", c.container_name);
  t.text_field("containerid", c.container_id);
  t.text_field("image", c.image_name);
  t.text_field("imageid", c.image_id);
  t.text_field("resource", resource_text);
  t.text_field("user", c.user_name);
  t.text_field("uid", c.user_id);
  t.text_field("euser", "");
  t.text_field("euid", euid_text);
  t.text_field("process", process);
  // The command words when the policies ask for command lines, as the
  // full decision reports them.
  t.words_field("command", audit_cmdline_on() ? argv : nullptr);
  t.number_field("pid", syscall(SYS_getpid));
  t.number_field("ppid", syscall(SYS_getppid));
  t.text_field("action", action);
  t.text_field("type", "alert");
  t.number_field("reason", reason);
  t.text_field("rule", audit_rule_name(policy != nullptr ? policy->name : nullptr));
  t.text_field("policytype", policy != nullptr ? policy->type : "");
  t.number_field("allow", verdict);
  t.number_field("control", control);
  const struct {
    const char* key;
    const char* value;
  } optional[] = {{"podname", c.pod_name},           {"podnamespace", c.pod_namespace},
                  {"poddeployment", c.pod_deployment}, {"podtype", c.pod_type},
                  {"poddaemonset", c.pod_daemonset},   {"podjob", c.pod_job},
                  {"cfspace", c.cf_space},             {"cfappname", c.cf_app_name},
                  {"cfappguid", c.cf_app_guid},        {"cforg", c.cf_organization},
                  {"container_ip", c.container_ip}};
  for (const auto& o : optional)
    if (o.value != nullptr) t.text_field(o.key, o.value);
  t.raw("}\n");
  if (!t.ok()) {
    vfork_log("vfork alert too long, not sent");
    return;
  }

  vfork_send(kAgentSocketPath, kAgentUid, line, t.size());
}

}  // namespace qel
