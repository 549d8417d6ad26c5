// The tracer handshake: before this process executes a statically linked
// program (which cannot load the library), it tells the agent's tracer and
// waits, at most a bounded time, for the answer that it may go on.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>

#include "core/internal.h"
#include "core/runtime_dir.h"
#include "core/locks.h"
#include "engine/plugins.h"
#include "policy/model.h"
#include "qellib/core.h"
#include "qellib/policy.h"
#include "qellib/systrace.h"
#include "systrace/internal.h"

namespace qel::trace {
namespace {

constexpr char kStarted[] = "v0:started";
constexpr char kGo[] = "v0:go";
constexpr int kTimeoutMs = 3000;

int64_t now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

// The exchange on a connected socket: "v0:started" out, then messages in
// until one begins with "v0:go". 0, or -1 at the end of the stream, on an
// error, or when timeout_ms passed in all.
int tracer_exchange(int fd, int timeout_ms) {
  if (send(fd, kStarted, sizeof kStarted - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof kStarted - 1))
    return -1;
  const int64_t deadline = now_ms() + timeout_ms;
  // Start of the current message, kept until it can be told from "v0:go".
  char head[sizeof kGo - 1];
  size_t have = 0;
  for (;;) {
    int64_t left = deadline - now_ms();
    if (left <= 0) return -1;
    struct pollfd p = {fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return -1;
    char buf[1024];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return -1;
    size_t take = static_cast<size_t>(n) < sizeof head - have ? static_cast<size_t>(n) : sizeof head - have;
    memcpy(head + have, buf, take);
    have += take;
    if (memcmp(head, kGo, have) != 0) {
      have = 0;  // another kind of message: ignored, the wait goes on
      continue;
    }
    if (have == sizeof head) return 0;
  }
}

}  // namespace qel::trace

namespace qel {

// The trace agent's plug-in points of the exec decision (engine/plugins.h).

int trace_enabled() {
  PolicyLockUnlessHeld lock;
  const qellib_policy* p = qellib_get_image_profile();
  return p != nullptr ? static_cast<int>(p->qeltrace_enabled) : 0;
}

// 0 when path is no static program, 1 when the tracer said go, -errno when
// it could not be reached, -ETIMEDOUT when it did not say go. Allocates and
// logs nothing: it also runs in children that share their parent's memory.
int trace_exec_prepare(const char* path) {
  ErrnoSaver keep;
  if (trace::static_executable(path) != 1) return 0;
  // Close-on-exec, and closed on every return: the program that runs next
  // never holds the connection.
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return -errno;
  struct timeval tv = {trace::kTimeoutMs / 1000, 0};
  setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  static_assert(sizeof kTracerSocketPath <= sizeof addr.sun_path, "tracer socket path too long");
  memcpy(addr.sun_path, kTracerSocketPath, sizeof kTracerSocketPath);
  if (qellib_internal_connect(fd.get(), reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0)
    return errno != 0 ? -errno : -ECONNREFUSED;
  return trace::tracer_exchange(fd.get(), trace::kTimeoutMs) == 0 ? 1 : -ETIMEDOUT;
}

}  // namespace qel

using namespace qel;

extern "C" {

QEL_API int qellib_check_qeltrace_enabled(void) { return trace_enabled(); }

}  // extern "C"
