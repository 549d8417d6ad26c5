// The agent channel: one new UNIX stream connection per message, to a socket
// that must be served by the agent's user. Nothing here may hang, signal or
// slow down the host program: the socket is non-blocking and close-on-exec,
// every wait is a bounded poll, and sends never raise SIGPIPE.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>

#include "audit/internal.h"
#include "core/internal.h"

namespace qel {
namespace {

constexpr AgentEndpoint kDefaultEndpoint = {kAgentSocketPath, kAgentUid, 200, 500, 1000};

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

// A connected, trusted socket to the endpoint in fd, or the failure (logged).
AgentResult open_connection(const AgentEndpoint& ep, UniqueFd& fd) {
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (!copy_bounded(addr.sun_path, sizeof addr.sun_path, ep.path)) {
    qellib_debug("error: agent socket path '%s' is too long", ep.path);
    return AgentResult::kNoSocket;
  }
  fd.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) {
    qellib_debug("error: failed to create agent socket : %s", error_text(errno));
    return AgentResult::kNoSocket;
  }
  int rc = qellib_internal_connect(fd.get(), reinterpret_cast<const struct sockaddr*>(&addr),
                                   sizeof addr);
  if (rc != 0 && (errno == EINPROGRESS || errno == EINTR)) {
    // Still being set up: wait a little, then ask how it ended.
    int ev = wait_for(fd.get(), POLLOUT, now_ms() + ep.connect_timeout_ms);
    int err = ETIMEDOUT;
    if (ev > 0) {
      socklen_t len = sizeof err;
      if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    } else if (ev < 0) {
      err = errno;
    }
    rc = err == 0 ? 0 : -1;
    errno = err;
  }
  if (rc != 0) {
    // A full queue (EAGAIN) is not waited for: the event is lost rather than
    // the host program held up by a busy agent.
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
  AgentResult r = open_connection(ep, fd);
  if (r != AgentResult::kOk) return r;
  return send_all(ep, fd.get(), msg, len);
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
  AgentResult r = open_connection(ep, fd);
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
