// Profiling records (what programs run, which endpoints and accounts a
// workload uses while the agent learns its behaviour) and the state report of
// a container's first process. Each is one line on the agent channel, sent
// under the general lock so that records and audit events never interleave.
#include <stdarg.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>

#include "audit/internal.h"
#include "core/internal.h"
#include "core/locks.h"
#include "core/native.h"
#include "qellib/context.h"
#include "qellib/userdb.h"

// Builds one-line JSON records and sends them to the agent. The text functions escape their string
// values and return a new buffer, or null on failure. The sending functions take the general lock,
// check that the record is wanted, build it and pass it to send_record, which sends and frees it.
// The exported functions at the end only fill in the default endpoint and, where needed, the
// process environment or pid.
extern char** environ;

namespace qel {
namespace {

// A record longer than this is dropped rather than cut: a cut record is
// neither valid JSON nor a whole line.
constexpr size_t kMaxRecord = 256u << 10;

// A JSON-escaped copy of a text for one record, freed at scope exit.
class Escaped {
 public:
  explicit Escaped(const char* text) : text_(json_escape_dup(text)) {}
  ~Escaped() { free(text_); }
  // A copy would share text_, and both destructors would free the same buffer.
  Escaped(const Escaped&) = delete;
  Escaped& operator=(const Escaped&) = delete;
  const char* get() const { return text_; }
  // To be checked before get() is used for a %s, since printf functions do not accept null there.
  bool ok() const { return text_ != nullptr; }

 private:
  char* text_;
};

// New text of a formatted record sized to fit, or null (no memory, or
// longer than kMaxRecord, logged).
__attribute__((format(printf, 1, 2))) char* format_record(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  // With a null buffer and size 0 nothing is written; the result is the length the text needs,
  // without its terminating zero.
  int n = vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  if (n < 0) return nullptr;
  // A text of exactly 262144 bytes still passes, and one of 262145 is dropped. Negative lengths
  // have already returned, so the cast cannot wrap.
  if (static_cast<size_t>(n) > kMaxRecord) {
    qellib_debug("error: profile record of %d bytes dropped", n);
    return nullptr;
  }
  char* out = static_cast<char*>(malloc(static_cast<size_t>(n) + 1));
  if (out == nullptr) return nullptr;
  // The measuring pass used up ap, so the arguments must be started again before they are
  // formatted for real.
  va_start(ap, fmt);
  vsnprintf(out, static_cast<size_t>(n) + 1, fmt, ap);
  va_end(ap);
  out[n] = '\0';
  return out;
}

// True while profiling is on; the caller holds the general lock.
bool profiling_on() {
  // Asks for more than qellib_is_profile, which ignores the container id: that one can answer 1
  // while nothing is sent.
  const char* id = qellib_get_profileid();
  return !qellib_is_fnwarden() && id != nullptr && id[0] != '\0' &&
         qellib_get_containerid() != nullptr;
}

// Logs (unless told not to) and sends a record, then frees it. The caller
// holds the general lock.
void send_record(const AgentEndpoint& ep, char* text, bool log) {
  // Builders return null on failure, so callers can pass their result straight in without a check.
  if (text == nullptr) return;
  // The record is an argument and not the format, because a path in it may contain percent signs.
  if (log) qellib_debug("%s", text);
  (void)agent_send_to(ep, text, strlen(text));
  free(text);
}

long now_seconds() { return static_cast<long>(time(nullptr)); }

}  // namespace

char* profile_rec_text(long time, const char* id, const char* container, const char* path,
                       const char* mode) {
  // The escaped copies live until the return, by which time format_record has written their text
  // into its own buffer.
  Escaped eid(id), econt(container), epath(path), emode(mode);
  if (!eid.ok() || !econt.ok() || !epath.ok() || !emode.ok()) return nullptr;
  // The agent line is pinned byte for byte by the ExactTexts test, down to the four blanks after
  // the time. The final line feed is the only raw one, since those inside values are escaped.
  return format_record(
      "profile:rec:{\"%s\":%ld,    \"%s\":\"%s\", \"%s\":\"%s\", \"%s\":\"%s\", \"%s\":\"%s\"}\n",
      "time", time, "id", eid.get(), "container", econt.get(), "resource", epath.get(), "mode",
      emode.get());
}

char* profile_net_text(long time, const char* id, const char* container, const char* address,
                       int port, int direction) {
  Escaped eid(id), econt(container), eaddr(address);
  if (!eid.ok() || !econt.ok() || !eaddr.ok()) return nullptr;
  return format_record(
      "profile:net:{\"%s\":%ld, \"%s\":\"%s\", \"%s\":\"%s\", \"%s\":\"%s\", \"%s\":%d, "
      "\"%s\":%d}\n",
      "time", time, "id", eid.get(), "container", econt.get(), "ip", eaddr.get(), "port", port,
      "type", direction);
}

// The entry goes out whole as "val": HOME=/root is not split into name and value.
char* profile_env_text(long time, const char* id, const char* container, const char* entry) {
  Escaped eid(id), econt(container), eentry(entry);
  if (!eid.ok() || !econt.ok() || !eentry.ok()) return nullptr;
  return format_record("profile:env:{\"%s\":%ld, \"%s\":\"%s\", \"%s\":\"%s\", \"%s\":\"%s\"}\n",
                       "time", time, "id", eid.get(), "container", econt.get(), "val",
                       eentry.get());
}

char* profile_acc_text(long time, const char* id, const char* container, uint32_t uid,
                       uint32_t euid, const char* user, const char* euser, long long gid) {
  // Mind the names: euser_name is the escaped real user, eeuser the escaped effective user.
  Escaped eid(id), econt(container), euser_name(user), eeuser(euser);
  if (!eid.ok() || !econt.ok() || !euser_name.ok() || !eeuser.ok()) return nullptr;
  // The ids print as unsigned, so 4294967294 does not turn into -2, while gid is signed and wide
  // enough for both -1 and large ids. The group name is sent empty in every record.
  return format_record(
      "profile:acc:{\"time\":%ld,\"id\":\"%s\",\"container\":\"%s\",\"uid\":%u,\"euid\":%u,"
      "\"user\":\"%s\",\"euser\":\"%s\",\"gid\":%lld,\"grp\":\"%s\"}\n",
      time, eid.get(), econt.get(), uid, euid, euser_name.get(), eeuser.get(), gid, "");
}

// Takes type before process, the reverse of profile_ports_to. Both are plain strings, so the
// compiler would not notice a swap.
char* profile_port_text(long time, const char* id, const char* container, const char* type,
                        const char* process, int port) {
  Escaped eid(id), econt(container), etype(type), eproc(process);
  if (!eid.ok() || !econt.ok() || !etype.ok() || !eproc.ok()) return nullptr;
  return format_record(
      "profile:port:{\"time\":%ld,\"id\":\"%s\",\"container\":\"%s\",\"type\":\"%s\","
      "\"proc\":\"%s\",\"port\":%d}\n",
      time, eid.get(), econt.get(), etype.get(), eproc.get(), port);
}

char* report_state_text(long seconds, long nanos, int state, const char* container) {
  Escaped econt(container);
  if (!econt.ok()) return nullptr;
  return format_record(
      "report:state:{\"time_seconds\":%ld,\"time_nanos\":%ld,\"state\":%d,\"container\":\"%s\"}\n",
      seconds, nanos, state, econt.get());
}

void profile_path_to(const AgentEndpoint& ep, const char* path, const char* mode) {
  ErrnoSaver keep;
  if (path == nullptr || mode == nullptr) return;
  // Held to the end of the function, so the ids that profiling_on found present are read again,
  // formatted and sent under the same lock.
  GeneralLockGuard lock;
  if (!profiling_on()) return;
  send_record(ep,
              profile_rec_text(now_seconds(), qellib_get_profileid(), qellib_get_containerid(),
                               path, mode),
              true);
}

void profile_network_to(const AgentEndpoint& ep, const char* address, int port, int direction) {
  ErrnoSaver keep;
  if (address == nullptr) return;
  GeneralLockGuard lock;
  if (!profiling_on()) return;
  send_record(ep,
              profile_net_text(now_seconds(), qellib_get_profileid(), qellib_get_containerid(),
                               address, port, direction),
              true);
}

void profile_env_to(const AgentEndpoint& ep, char** env) {
  ErrnoSaver keep;
  if (env == nullptr) return;
  GeneralLockGuard lock;
  if (!profiling_on()) return;
  // Read once, so that all entries of one environment carry the same time. The lock also spans the
  // whole loop, which keeps the batch together.
  long now = now_seconds();
  // Environment entries may hold secrets: they go to the agent only, never
  // to the diagnostic log.
  for (char** e = env; *e != nullptr; ++e)
    send_record(ep, profile_env_text(now, qellib_get_profileid(), qellib_get_containerid(), *e),
                false);
}

void profile_acc_to(const AgentEndpoint& ep) {
  ErrnoSaver keep;
  uid_t uid = real_uid();
  uid_t euid = effective_uid();
  const qellib_passwd* pw = qellib_findpwuid(uid);
  const qellib_passwd* epw = qellib_findpwuid(euid);
  // An id without an entry, or an entry without a name, gives an empty name and does not stop the
  // record.
  char* user = dup_text(pw != nullptr && pw->pw_name != nullptr ? pw->pw_name : "");
  char* euser = dup_text(epw != nullptr && epw->pw_name != nullptr ? epw->pw_name : "");
  // The group listed in the real user's entry, not the one the process runs with; -1 stands for no
  // entry.
  long long gid = pw != nullptr ? static_cast<long long>(pw->pw_gid) : -1;
  // A null here means that a copy failed, and no record is sent. The frees below run either way,
  // as free accepts null.
  if (user != nullptr && euser != nullptr) {
    GeneralLockGuard lock;
    if (profiling_on())
      send_record(ep,
                  profile_acc_text(now_seconds(), qellib_get_profileid(), qellib_get_containerid(),
                                   static_cast<uint32_t>(uid), static_cast<uint32_t>(euid), user,
                                   euser, gid),
                  true);
  }
  free(user);
  free(euser);
}

void profile_ports_to(const AgentEndpoint& ep, const char* process, const char* type, int port) {
  ErrnoSaver keep;
  if (process == nullptr || type == nullptr) return;
  GeneralLockGuard lock;
  if (!profiling_on()) return;
  send_record(ep,
              profile_port_text(now_seconds(), qellib_get_profileid(), qellib_get_containerid(),
                                type, process, port),
              true);
}

// Does not look at the profile id, so the state is reported with profiling off too. The pid is a
// parameter, which lets a test play the first process.
void report_state_to(const AgentEndpoint& ep, int state, long pid) {
  ErrnoSaver keep;
  if (qellib_is_boxwarden() || qellib_is_fnwarden() || pid != 1) return;
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  GeneralLockGuard lock;
  const char* container = qellib_get_containerid();
  if (container == nullptr) return;
  // The clock counts microseconds, so the nanoseconds are multiples of 1000: 5 microseconds are
  // sent as 5000.
  send_record(ep,
              report_state_text(static_cast<long>(tv.tv_sec), static_cast<long>(tv.tv_usec) * 1000,
                                state, container),
              true);
}

}  // namespace qel

using namespace qel;

extern "C" {

QEL_API int qellib_is_profile(void) {
  const char* id = qellib_get_profileid();
  return !qellib_is_fnwarden() && id != nullptr && id[0] != '\0' ? 1 : 0;
}

QEL_API void qellib_profile_path(const char* path, const char* mode) {
  profile_path_to(default_agent_endpoint(), path, mode);
}

QEL_API void qellib_profile_network(const char* address, int port, int direction) {
  profile_network_to(default_agent_endpoint(), address, port, direction);
}

QEL_API void qellib_profile_env(void) { profile_env_to(default_agent_endpoint(), environ); }

QEL_API void qellib_profile_acc(void) { profile_acc_to(default_agent_endpoint()); }

QEL_API void qellib_profile_ports(const char* process, const char* type, int port) {
  profile_ports_to(default_agent_endpoint(), process, type, port);
}

QEL_API void qellib_report_state(int state) {
  report_state_to(default_agent_endpoint(), state, static_cast<long>(current_pid()));
}

}  // extern "C"
