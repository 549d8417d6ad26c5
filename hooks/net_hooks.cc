// Network and name-resolution interposers.
#include <netdb.h>
#include <sys/socket.h>

#include "hooks/change.h"
#include "hooks/hook.h"

using namespace qel;

extern "C" {

// A bind to a UNIX path creates a file there, judged as such; other
// families pass through.
QEL_API int bind(int fd, const struct sockaddr* addr, socklen_t len) {
  int saved = errno;
  QEL_HOOK_ENTER("bind");
  QEL_HOOK_NEXT(bind, -1);
  if (!allow_unix_bind(addr, len)) return -1;
  errno = saved;
  return next(fd, addr, len);
}

QEL_API int connect(int fd, const struct sockaddr* addr, socklen_t len) {
  QEL_HOOK_ENTER("connect");
  QEL_HOOK_NEXT(connect, -1);
  return next(fd, addr, len);
}

QEL_API int accept(int fd, struct sockaddr* addr, socklen_t* len) {
  QEL_HOOK_ENTER("accept");
  QEL_HOOK_NEXT(accept, -1);
  return next(fd, addr, len);
}

QEL_API int accept4(int fd, struct sockaddr* addr, socklen_t* len, int flags) {
  QEL_HOOK_ENTER("accept4");
  QEL_HOOK_NEXT(accept4, -1);
  return next(fd, addr, len, flags);
}

QEL_API int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                        struct addrinfo** res) {
  QEL_HOOK_ENTER("getaddrinfo");
  // Resolver failures are reported through the return value, not errno.
  QEL_HOOK_NEXT(getaddrinfo, EAI_SYSTEM);
  return next(node, service, hints, res);
}

QEL_API struct hostent* gethostbyname(const char* name) {
  QEL_HOOK_ENTER("gethostbyname");
  QEL_HOOK_NEXT(gethostbyname, nullptr);
  return next(name);
}

QEL_API struct hostent* gethostbyname2(const char* name, int af) {
  QEL_HOOK_ENTER("gethostbyname2");
  QEL_HOOK_NEXT(gethostbyname2, nullptr);
  return next(name, af);
}

QEL_API int gethostbyname_r(const char* name, struct hostent* ret, char* buf, size_t buflen,
                            struct hostent** result, int* h_errnop) {
  QEL_HOOK_ENTER("gethostbyname_r");
  QEL_HOOK_NEXT(gethostbyname_r, ENOSYS);
  return next(name, ret, buf, buflen, result, h_errnop);
}

QEL_API int gethostbyname2_r(const char* name, int af, struct hostent* ret, char* buf,
                             size_t buflen, struct hostent** result, int* h_errnop) {
  QEL_HOOK_ENTER("gethostbyname2_r");
  QEL_HOOK_NEXT(gethostbyname2_r, ENOSYS);
  return next(name, af, ret, buf, buflen, result, h_errnop);
}

}  // extern "C"
