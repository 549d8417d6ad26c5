// The agent channel: one new UNIX stream connection per message, to a socket
// that must be served by the agent's user. Nothing here may hang, signal or
// slow down the host program: the socket is close-on-exec, every wait is
// bounded (the connect by the socket's send time-out, the rest by polls on
// the then non-blocking socket), and sends never raise SIGPIPE.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <time.h>

#include "audit/internal.h"
#include "core/internal.h"
#include "core/own_file.h"

namespace qel {
namespace {

// A connection may wait as long as an answer may: a burst of events from
// many processes fills the agent's queue, and each waits its turn there. An
// agent that keeps taking connections meanwhile is busy, not stuck: an
// event waits for it up to ten seconds.
constexpr AgentEndpoint kDefaultEndpoint = {kAgentSocketPath, kAgentUid, 1000, 500, 1000,
                                            kAgentAcceptCountPath, 10000};

long now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits until fd shows one of events or the deadline passes; retries on
// EINTR. Returns the revents, 0 on time-out, -1 on a poll error.
int wait_for(int fd, short events, long deadline) {
  for (;;) {
    long left = deadline - now_ms();
    if (left < 0) left = 0;
    struct pollfd p = {fd, events, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    if (r > 0) return p.revents;
    if (r == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

// How long a process leaves an agent alone after a connection to it timed
// out: a stuck agent then costs each later event one attempt that does not
// wait.
constexpr long kBackoffMs = 10000;

// The first wait for a full queue; the agent's count of taken connections is
// read after it, to tell later whether the agent is busy or stuck.
constexpr long kFirstWaitMs = 100;

// The first pause between connection attempts to a full listen queue, and
// the longest; each pause doubles the last.
constexpr long kFirstRetryMs = 1;
constexpr long kLongestRetryMs = 16;

// The endpoint this process backs off from (by its path) and until when,
// on the monotonic clock. One at a time: the workload has one agent.
struct Backoff {
  uint64_t path_hash;  // atomic
  long until_ms;       // atomic; 0 when not backing off
  uint64_t count;      // atomic; the agent's count of taken connections then
  bool counted;        // atomic; whether count was read
};
constinit Backoff g_backoff{};

uint64_t path_hash(const char* path) {
  uint64_t h = 1469598103934665603ULL;
  for (; *path != '\0'; ++path) h = (h ^ static_cast<unsigned char>(*path)) * 1099511628211ULL;
  return h;
}

bool backing_off(const AgentEndpoint& ep) {
  long until = __atomic_load_n(&g_backoff.until_ms, __ATOMIC_RELAXED);
  if (until == 0) return false;
  if (now_ms() >= until) {
    __atomic_store_n(&g_backoff.until_ms, 0, __ATOMIC_RELAXED);
    return false;
  }
  return __atomic_load_n(&g_backoff.path_hash, __ATOMIC_RELAXED) == path_hash(ep.path);
}

void start_backoff(const AgentEndpoint& ep, bool counted, uint64_t count) {
  __atomic_store_n(&g_backoff.count, count, __ATOMIC_RELAXED);
  __atomic_store_n(&g_backoff.counted, counted, __ATOMIC_RELAXED);
  __atomic_store_n(&g_backoff.path_hash, path_hash(ep.path), __ATOMIC_RELAXED);
  __atomic_store_n(&g_backoff.until_ms, now_ms() + kBackoffMs, __ATOMIC_RELAXED);
}

void end_backoff() { __atomic_store_n(&g_backoff.until_ms, 0, __ATOMIC_RELAXED); }

// Reads the agent's count of taken connections into *count. False when the
// endpoint names no count, or the file is missing, not a regular file of the
// trusted user, or short: then nothing tells a busy agent from a stuck one.
bool read_accept_count(const AgentEndpoint& ep, uint64_t* count) {
  if (ep.accept_count_path == nullptr) return false;
  struct stat st;
  UniqueFd fd(open_own_file(ep.accept_count_path, OwnLink::kRefuse, &st));
  if (!fd.valid() || st.st_uid != ep.trusted_uid || st.st_size < static_cast<off_t>(sizeof *count))
    return false;
  uint64_t v;
  if (syscall(SYS_pread64, fd.get(), &v, sizeof v, 0) != static_cast<long>(sizeof v)) return false;
  *count = v;
  return true;
}

// What a wait for the agent's queue saw of the agent's count.
struct QueueWait {
  bool counted = false;
  uint64_t count = 0;
};

void pause_ms(long ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Makes fd non-blocking; false with errno. By system call: fcntl is one of
// the library's own interposers.
bool set_nonblocking(int fd) {
  long flags = syscall(SYS_fcntl, fd, F_GETFL);
  return flags >= 0 && syscall(SYS_fcntl, fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// One connection attempt of fd to addr that does not wait, leaving fd
// non-blocking. 0, or -1 with errno (EAGAIN when the queue is full).
int connect_at_once(int fd, const struct sockaddr_un& addr) {
  if (!set_nonblocking(fd)) return -1;
  for (;;) {
    if (qellib_internal_connect(fd, reinterpret_cast<const struct sockaddr*>(&addr), sizeof addr) == 0)
      return 0;
    if (errno != EINTR) return -1;
  }
}

// Connects fd (a blocking socket) to addr within the endpoint's connection
// time limit, and makes it non-blocking. A full listen queue is waited out
// in the kernel, which wakes the caller when the agent takes a connection
// (the socket's send time-out bounds that wait); an EAGAIN all the same is
// tried again after short pauses. With `busy_ok`, a limit that passes while
// the agent's count of taken connections moved starts another one, up to
// the endpoint's busy_agent_wait_ms in all: the agent is up, serving the
// processes ahead. *w gets the last count read. 0, or -1 with errno
// (ETIMEDOUT when the wait ended).
int connect_within(const AgentEndpoint& ep, int fd, const struct sockaddr_un& addr, bool busy_ok,
                   QueueWait* w) {
  long start = now_ms();
  long deadline = start + ep.connect_timeout_ms;
  long last = busy_ok && ep.busy_agent_wait_ms > ep.connect_timeout_ms ? start + ep.busy_agent_wait_ms
                                                                        : deadline;
  long pause = kFirstRetryMs;
  bool looked = false;
  for (;;) {
    long now = now_ms();
    long left = deadline - now;
    if (left <= 0) {
      uint64_t count;
      if (now < last && w->counted && read_accept_count(ep, &count) && count != w->count) {
        w->count = count;
        deadline = now + ep.connect_timeout_ms < last ? now + ep.connect_timeout_ms : last;
        continue;
      }
      errno = ETIMEDOUT;
      return -1;
    }
    long wait = !looked && busy_ok && left > kFirstWaitMs ? kFirstWaitMs : left;
    struct timeval tv = {wait / 1000, static_cast<suseconds_t>((wait % 1000) * 1000)};
    if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return -1;
    int rc = qellib_internal_connect(fd, reinterpret_cast<const struct sockaddr*>(&addr), sizeof addr);
    if (rc == 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EINPROGRESS) return -1;
    if (!looked && busy_ok) {
      // The queue is full: from here on, the agent's count tells whether it
      // takes anything.
      looked = true;
      w->counted = read_accept_count(ep, &w->count);
      continue;
    }
    // The wait may have ended only at the limit (the loop's head decides
    // then); otherwise a short pause before the next try.
    left = deadline - now_ms();
    if (left <= 0) continue;
    pause_ms(pause < left ? pause : left);
    if (pause < kLongestRetryMs) pause *= 2;
  }
  return set_nonblocking(fd) ? 0 : -1;
}

// A connected, trusted socket to the endpoint in fd, or the failure (logged).
// `busy_ok`: a one-way message, which waits for a busy agent (see
// connect_within). While the process backs off from a stuck agent, one
// attempt that does not wait is made: the message is dropped when the queue
// is still full and the agent took nothing since, and goes through when it
// has room or the agent moved again (which ends the back-off).
AgentResult open_connection(const AgentEndpoint& ep, UniqueFd& fd, bool busy_ok) {
  bool quick = backing_off(ep);
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (!copy_bounded(addr.sun_path, sizeof addr.sun_path, ep.path)) {
    qellib_debug("error: agent socket path '%s' is too long", ep.path);
    return AgentResult::kNoSocket;
  }
  fd.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    qellib_debug("error: failed to create agent socket : %s", error_text(errno));
    return AgentResult::kNoSocket;
  }
  QueueWait w;
  int rc = -1;
  if (quick) {
    rc = connect_at_once(fd.get(), addr);
    if (rc == 0) {
      end_backoff();
    } else if (errno == EAGAIN) {
      uint64_t count;
      if (!__atomic_load_n(&g_backoff.counted, __ATOMIC_RELAXED) || !read_accept_count(ep, &count) ||
          count == __atomic_load_n(&g_backoff.count, __ATOMIC_RELAXED))
        return AgentResult::kBackingOff;
      end_backoff();
      // A fresh socket: the one that failed is non-blocking now.
      fd.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (!fd.valid()) return AgentResult::kNoSocket;
      rc = connect_within(ep, fd.get(), addr, busy_ok, &w);
    }
  } else {
    rc = connect_within(ep, fd.get(), addr, busy_ok, &w);
  }
  if (rc != 0) {
    // An agent that is up but takes nothing in time is left alone for a
    // while; one that is not there at all fails at once anyway.
    if (errno == ETIMEDOUT) start_backoff(ep, w.counted, w.count);
    qellib_debug("error: failed to connect to '%s' : %s\n", ep.path, error_text(errno));
    return AgentResult::kConnectFailed;
  }
  struct ucred cred;
  socklen_t len = sizeof cred;
  if (getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
    qellib_debug("error: cannot identify the agent on '%s' : %s", ep.path, error_text(errno));
    return AgentResult::kUntrusted;
  }
  if (cred.uid != ep.trusted_uid) {
    qellib_debug("error: '%s' is served by uid %u (pid %d), not by the agent's uid %u: not used",
                 ep.path, static_cast<unsigned>(cred.uid), static_cast<int>(cred.pid),
                 static_cast<unsigned>(ep.trusted_uid));
    return AgentResult::kUntrusted;
  }
  return AgentResult::kOk;
}

// Sends all of msg before the endpoint's send deadline.
AgentResult send_all(const AgentEndpoint& ep, int fd, const char* msg, size_t len) {
  long deadline = now_ms() + ep.send_timeout_ms;
  size_t sent = 0;
  while (sent < len) {
    ssize_t n = send(fd, msg + sent, len - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      int ev = wait_for(fd, POLLOUT, deadline);
      if (ev > 0) continue;  // writable, or an error the next send reports
      break;
    }
    if (n < 0) {
      qellib_debug("error: failed send : %s", error_text(errno));
      return AgentResult::kSendFailed;
    }
    break;
  }
  if (sent < len) {
    qellib_debug("error: failed send %ld bytes from %ld\n", static_cast<long>(sent),
                 static_cast<long>(len));
    return AgentResult::kShortSend;
  }
  return AgentResult::kOk;
}

}  // namespace

const char* error_text(int err) {
  const char* t = strerrordesc_np(err);
  return t != nullptr ? t : "Unknown error";
}

const AgentEndpoint& default_agent_endpoint() { return kDefaultEndpoint; }

AgentResult agent_send_to(const AgentEndpoint& ep, const char* msg, size_t len) {
  ErrnoSaver keep;
  if (msg == nullptr) return AgentResult::kSendFailed;
  UniqueFd fd;
  AgentResult r = open_connection(ep, fd, true);
  if (r != AgentResult::kOk) return r;
  return send_all(ep, fd.get(), msg, len);
}

AgentResult agent_send_from_shared_child(const AgentEndpoint& ep, const char* line, size_t len) {
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  size_t n = strnlen(ep.path, sizeof addr.sun_path);
  if (n >= sizeof addr.sun_path) return AgentResult::kNoSocket;
  memcpy(addr.sun_path, ep.path, n);
  // Non-blocking: an agent that does not accept or read never holds the child up.
  int fd = static_cast<int>(syscall(SYS_socket, AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd < 0) return AgentResult::kNoSocket;
  AgentResult r = AgentResult::kConnectFailed;
  if (syscall(SYS_connect, fd, &addr, sizeof addr) == 0) {
    // Only the agent's user may hear it, as on every other road; and a
    // listener that went away must not raise SIGPIPE in the child.
    struct ucred cred;
    socklen_t cred_len = sizeof cred;
    if (syscall(SYS_getsockopt, fd, SOL_SOCKET, SO_PEERCRED, &cred, &cred_len) != 0 ||
        cred_len != sizeof cred || cred.uid != ep.trusted_uid) {
      r = AgentResult::kUntrusted;
    } else {
      ssize_t w = static_cast<ssize_t>(
          syscall(SYS_sendto, fd, line, len, MSG_NOSIGNAL | MSG_DONTWAIT, nullptr, 0));
      r = w == static_cast<ssize_t>(len) ? AgentResult::kOk : AgentResult::kShortSend;
    }
  }
  syscall(SYS_close, fd);
  return r;
}

AgentResult agent_request_to(const AgentEndpoint& ep, const char* req, size_t len, char* answer,
                             int32_t* answer_len) {
  ErrnoSaver keep;
  if (answer_len == nullptr) return AgentResult::kNoAnswer;
  int32_t cap = *answer_len;
  *answer_len = 0;
  if (req == nullptr || answer == nullptr || cap <= 0) return AgentResult::kNoAnswer;
  answer[0] = '\0';
  UniqueFd fd;
  AgentResult r = open_connection(ep, fd, false);
  if (r != AgentResult::kOk) return r;
  r = send_all(ep, fd.get(), req, len);
  if (r != AgentResult::kOk) return r;

  // The answer is read until the agent closes, a line feed ends it, the
  // buffer is full or the deadline passes: a stream may deliver it in more
  // than one piece.
  long deadline = now_ms() + ep.answer_timeout_ms;
  size_t got = 0;
  while (got < static_cast<size_t>(cap)) {
    int ev = wait_for(fd.get(), POLLIN, deadline);
    if (ev < 0) break;
    if (ev == 0) {
      if (got == 0) {
        qellib_debug("timeout waiting for response from '%s'\n", ep.path);
        return AgentResult::kTimeout;
      }
      break;
    }
    ssize_t n = recv(fd.get(), answer + got, static_cast<size_t>(cap) - got, MSG_DONTWAIT);
    if (n > 0) {
      got += static_cast<size_t>(n);
      if (answer[got - 1] == '\n') break;
      continue;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    break;  // end of stream, or a receive error: what came so far counts
  }
  answer[got] = '\0';
  if (got == 0) return AgentResult::kNoAnswer;
  *answer_len = static_cast<int32_t>(got);
  return AgentResult::kOk;
}

}  // namespace qel

using namespace qel;

extern "C" {

QEL_API void qellib_agent_send(const char* message, size_t length) {
  (void)agent_send_to(default_agent_endpoint(), message, length);
}

QEL_API int qellib_agent_request(const char* request, int32_t request_length, char* answer,
                                 int32_t* answer_length) {
  if (request_length < 0) {
    if (answer_length != nullptr) *answer_length = 0;
    return 1;
  }
  AgentResult r = agent_request_to(default_agent_endpoint(), request,
                                   static_cast<size_t>(request_length), answer, answer_length);
  return r == AgentResult::kOk ? 0 : 1;
}

}  // extern "C"
