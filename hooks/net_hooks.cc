// Network and name-resolution interposers. Connections are judged only by
// the embedded enforcer and, for outgoing ones, in serverless-function
// mode; elsewhere every call passes straight through. The resolver hooks
// judge nothing: they remember which name an address came from, so that a
// later connection can be judged and reported by name.
#include <netdb.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

#include "core/native.h"
#include "core/reentry.h"
#include "engine/net_internal.h"
#include "hooks/change.h"
#include "hooks/hook.h"
#include "qellib/caches.h"

using namespace qel;

namespace {

bool judges_outgoing() { return g_ctx.boxwarden || g_ctx.fnwarden; }
bool judges_incoming() { return g_ctx.boxwarden && !g_ctx.fnwarden; }

// The verdict on an outgoing connection made by connect, or by a send that
// opens one (TCP fast open).
int outgoing_verdict(int fd, const struct sockaddr* addr, socklen_t len) {
  if (!may_judge() || !judges_outgoing() || !ip_family(addr, len)) return kVerdictAllow;
  JudgingScope judging;
  return decide_connect(fd, addr, len);
}

// A refused client: gone in both directions, then a pause before the next.
void drop_client(int fd) {
  auto shut = next_fn<int (*)(int, int)>(Next::shutdown);
  if (shut != nullptr) shut(fd, SHUT_RDWR);
  close_native(fd);
  struct timespec pause = {0, 50 * 1000 * 1000};
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

// accept and accept4: the caller only ever sees clients the checks allow.
template <typename Call>
int accept_common(int fd, struct sockaddr* addr, socklen_t* len, Call call) {
  int saved = errno;
  char local[kAddressText];
  uint32_t port = 0;
  // A listener that is not an IP socket (UNIX) is not judged.
  if (!may_judge() || !judges_incoming() || !listener_text(fd, local, sizeof local, &port)) {
    errno = saved;
    return call();
  }
  {
    JudgingScope judging;
    accept_prepare(local, port);
  }
  const socklen_t room = len != nullptr ? *len : 0;
  for (;;) {
    // Each try gets the caller's room again: a refused client's address
    // must not shrink what the next one may write.
    if (len != nullptr) *len = room;
    errno = saved;
    int client = call();
    if (client < 0) return client;
    int err = errno;
    int v;
    {
      JudgingScope judging;
      // The client's address as the kernel wrote it, when it fit the room.
      bool whole = addr != nullptr && len != nullptr && *len <= room;
      v = whole ? decide_accept(client, local, port, addr, *len) : decide_accept(client, local, port);
    }
    if (v != kVerdictDeny) {
      errno = err;
      return client;
    }
    qellib_debug("access is denied, closing socket");
    drop_client(client);
  }
}

}  // namespace

extern "C" {

// A bind to a UNIX path creates a file there, judged as such; an IP bind
// is only logged.
QEL_API int bind(int fd, const struct sockaddr* addr, socklen_t len) {
  int saved = errno;
  if (!g_ctx.fnwarden) QEL_HOOK_ENTER("bind");
  QEL_HOOK_NEXT(bind, -1);
  if (!allow_unix_bind(addr, len)) return -1;
  errno = saved;
  return next(fd, addr, len);
}

QEL_API int connect(int fd, const struct sockaddr* addr, socklen_t len) {
  int saved = errno;
  QEL_HOOK_ENTER("connect");
  QEL_HOOK_NEXT(connect, -1);
  if (outgoing_verdict(fd, addr, len) == kVerdictDeny) {
    errno = EACCES;
    return -1;
  }
  errno = saved;
  return next(fd, addr, len);
}

QEL_API ssize_t sendto(int fd, const void* buf, size_t n, int flags, const struct sockaddr* addr,
                       socklen_t len) {
  QEL_HOOK_NEXT(sendto, -1);
  if ((flags & MSG_FASTOPEN) != 0 && addr != nullptr) {
    int saved = errno;
    QEL_HOOK_ENTER("sendto");
    if (outgoing_verdict(fd, addr, len) == kVerdictDeny) {
      errno = EACCES;
      return -1;
    }
    errno = saved;
  }
  return next(fd, buf, n, flags, addr, len);
}

QEL_API ssize_t sendmsg(int fd, const struct msghdr* msg, int flags) {
  QEL_HOOK_NEXT(sendmsg, -1);
  if ((flags & MSG_FASTOPEN) != 0 && msg != nullptr && msg->msg_name != nullptr) {
    int saved = errno;
    QEL_HOOK_ENTER("sendmsg");
    if (outgoing_verdict(fd, static_cast<const struct sockaddr*>(msg->msg_name), msg->msg_namelen) ==
        kVerdictDeny) {
      errno = EACCES;
      return -1;
    }
    errno = saved;
  }
  return next(fd, msg, flags);
}

QEL_API int accept(int fd, struct sockaddr* addr, socklen_t* len) {
  QEL_HOOK_ENTER("accept");
  QEL_HOOK_NEXT(accept, -1);
  return accept_common(fd, addr, len, [&] { return next(fd, addr, len); });
}

QEL_API int accept4(int fd, struct sockaddr* addr, socklen_t* len, int flags) {
  QEL_HOOK_ENTER("accept4");
  QEL_HOOK_NEXT(accept4, -1);
  return accept_common(fd, addr, len, [&] { return next(fd, addr, len, flags); });
}

QEL_API int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                        struct addrinfo** res) {
  QEL_HOOK_ENTER("getaddrinfo");
  // Resolver failures are reported through the return value, not errno.
  QEL_HOOK_NEXT(getaddrinfo, EAI_SYSTEM);
  int rc = next(node, service, hints, res);
  if (rc == 0 && node != nullptr && res != nullptr && strncmp(node, "::", 2) != 0 && may_judge() &&
      judges_outgoing()) {
    ErrnoSaver keep;
    JudgingScope judging;
    qellib_dns_add1(node, *res);
  }
  return rc;
}

QEL_API struct hostent* gethostbyname(const char* name) {
  QEL_HOOK_ENTER("gethostbyname");
  QEL_HOOK_NEXT(gethostbyname, nullptr);
  struct hostent* h = next(name);
  if (h != nullptr && name != nullptr && strncmp(name, "::", 2) != 0 && may_judge() && judges_outgoing()) {
    ErrnoSaver keep;
    JudgingScope judging;
    qellib_dns_add2(name, h);
  }
  return h;
}

QEL_API struct hostent* gethostbyname2(const char* name, int af) {
  QEL_HOOK_ENTER("gethostbyname2");
  QEL_HOOK_NEXT(gethostbyname2, nullptr);
  struct hostent* h = next(name, af);
  if (h != nullptr && name != nullptr && strncmp(name, "::", 2) != 0 && may_judge() && judges_outgoing()) {
    ErrnoSaver keep;
    JudgingScope judging;
    qellib_dns_add2(name, h);
  }
  return h;
}

QEL_API int gethostbyname_r(const char* name, struct hostent* ret, char* buf, size_t buflen,
                            struct hostent** result, int* h_errnop) {
  QEL_HOOK_ENTER("gethostbyname_r");
  QEL_HOOK_NEXT(gethostbyname_r, ENOSYS);
  int rc = next(name, ret, buf, buflen, result, h_errnop);
  if (rc == 0 && name != nullptr && result != nullptr && *result != nullptr && strncmp(name, "::", 2) != 0 &&
      may_judge() && judges_outgoing()) {
    ErrnoSaver keep;
    JudgingScope judging;
    qellib_dns_add2(name, *result);
  }
  return rc;
}

QEL_API int gethostbyname2_r(const char* name, int af, struct hostent* ret, char* buf,
                             size_t buflen, struct hostent** result, int* h_errnop) {
  QEL_HOOK_ENTER("gethostbyname2_r");
  QEL_HOOK_NEXT(gethostbyname2_r, ENOSYS);
  int rc = next(name, af, ret, buf, buflen, result, h_errnop);
  if (rc == 0 && name != nullptr && result != nullptr && *result != nullptr && strncmp(name, "::", 2) != 0 &&
      may_judge() && judges_outgoing()) {
    ErrnoSaver keep;
    JudgingScope judging;
    qellib_dns_add2(name, *result);
  }
  return rc;
}

}  // extern "C"
