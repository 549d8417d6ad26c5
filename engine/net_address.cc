// Socket addresses as the network checks see them: an address text, the
// name it was resolved from, and a port. Every address is read with its
// length: a short address or a UNIX path without terminator is never read
// past its end.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stddef.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "cache/decision_cache.h"
#include "core/internal.h"
#include "engine/net_internal.h"
#include "qellib/caches.h"
#include "qellib/network.h"

namespace qel {
namespace {

// The dotted text of an IPv4 address (four bytes in network order), as
// inet_ntop writes it; the C library's version formats through sprintf,
// which every judged connection and accept would pay for. False, with an
// empty text, when it does not fit.
bool ipv4_text(const uint8_t* a, char* buf, size_t size) {
  char t[sizeof "255.255.255.255"];
  size_t n = 0;
  for (int i = 0; i < 4; ++i) {
    if (i != 0) t[n++] = '.';
    unsigned v = a[i];
    if (v >= 100) t[n++] = static_cast<char>('0' + v / 100);
    if (v >= 10) t[n++] = static_cast<char>('0' + v / 10 % 10);
    t[n++] = static_cast<char>('0' + v % 10);
  }
  if (n >= size) {
    if (size > 0) buf[0] = '\0';
    return false;
  }
  for (size_t i = 0; i < n; ++i) buf[i] = t[i];
  buf[n] = '\0';
  return true;
}

}  // namespace

bool ip_address_text(const struct sockaddr* addr, size_t len, char* buf, size_t size, uint32_t* port,
                     bool* ipv6) {
  if (size > 0) buf[0] = '\0';
  *port = 0;
  *ipv6 = false;
  if (addr == nullptr || len < sizeof(sa_family_t)) return false;
  sa_family_t family;
  memcpy(&family, addr, sizeof family);
  if (family == AF_INET) {
    if (len < sizeof(struct sockaddr_in)) return false;
    struct sockaddr_in sin;
    memcpy(&sin, addr, sizeof sin);
    *port = ntohs(sin.sin_port);
    return ipv4_text(reinterpret_cast<const uint8_t*>(&sin.sin_addr), buf, size);
  }
  if (family == AF_INET6) {
    if (len < sizeof(struct sockaddr_in6)) return false;
    struct sockaddr_in6 sin6;
    memcpy(&sin6, addr, sizeof sin6);
    *port = ntohs(sin6.sin6_port);
    // A mapped address is the IPv4 destination it carries.
    if (IN6_IS_ADDR_V4MAPPED(&sin6.sin6_addr))
      return ipv4_text(&sin6.sin6_addr.s6_addr[12], buf, size);
    *ipv6 = true;
    return inet_ntop(AF_INET6, &sin6.sin6_addr, buf, static_cast<socklen_t>(size)) != nullptr;
  }
  return false;
}

bool resource_text(char* buf, size_t size, const char* ip, bool ipv6, const char* dns, uint32_t port) {
  BoundedText t(buf, size);
  if (dns != nullptr && dns[0] != '\0')
    t.add(dns);
  else if (ipv6)
    t.add('[').add(ip != nullptr ? ip : "").add(']');
  else
    t.add(ip != nullptr ? ip : "");
  t.add(':').add_decimal(port);
  return t.ok();
}

namespace {

// The text of any socket address: IP as above, the path of a UNIX socket
// ("@name" for an abstract one); new text or null.
char* address_dup(const struct sockaddr* addr, size_t len, int* port) {
  char text[kAddressText];
  uint32_t p = 0;
  bool v6 = false;
  if (port != nullptr) *port = 0;
  if (ip_address_text(addr, len, text, sizeof text, &p, &v6)) {
    if (port != nullptr) *port = static_cast<int>(p);
    return dup_text(text);
  }
  if (addr == nullptr || len <= offsetof(struct sockaddr_un, sun_path)) return nullptr;
  sa_family_t family;
  memcpy(&family, addr, sizeof family);
  if (family != AF_UNIX) return nullptr;
  const char* path = reinterpret_cast<const struct sockaddr_un*>(addr)->sun_path;
  size_t room = len - offsetof(struct sockaddr_un, sun_path);
  if (room > sizeof(reinterpret_cast<const struct sockaddr_un*>(addr)->sun_path))
    room = sizeof(reinterpret_cast<const struct sockaddr_un*>(addr)->sun_path);
  if (path[0] == '\0') {
    // Abstract name: every byte up to len belongs to it.
    char* out = static_cast<char*>(malloc(room + 1));
    if (out == nullptr) return nullptr;
    out[0] = '@';
    for (size_t i = 1; i < room; ++i) out[i] = path[i] != '\0' ? path[i] : '@';
    out[room] = '\0';
    return out;
  }
  return strndup(path, strnlen(path, room));
}

int describe(const struct sockaddr* addr, size_t len, char** address, char** dns, int* port) {
  char* text = address_dup(addr, len, port);
  if (dns != nullptr) *dns = text != nullptr ? qellib_dns_find(text) : nullptr;
  if (address != nullptr)
    *address = text;
  else
    free(text);
  return 0;
}

template <typename Query>
int describe_fd(int fd, char** address, char** dns, int* port, Query query) {
  ErrnoSaver keep;
  if (address != nullptr) *address = nullptr;
  if (dns != nullptr) *dns = nullptr;
  if (port != nullptr) *port = 0;
  struct sockaddr_storage ss;
  socklen_t len = sizeof ss;
  memset(&ss, 0, sizeof ss);
  if (query(fd, reinterpret_cast<struct sockaddr*>(&ss), &len) != 0) return errno;
  if (len > sizeof ss) len = sizeof ss;
  return describe(reinterpret_cast<const struct sockaddr*>(&ss), len, address, dns, port);
}

}  // namespace

}  // namespace qel

using namespace qel;

extern "C" {

QEL_API int qellib_getadderinfo(const struct sockaddr* addr, unsigned int len, char** address, char** dns,
                                int* port) {
  if (address != nullptr) *address = nullptr;
  if (dns != nullptr) *dns = nullptr;
  if (port != nullptr) *port = 0;
  if (addr == nullptr || len < sizeof(sa_family_t)) return 1;
  return describe(addr, len, address, dns, port);
}

QEL_API int qellib_getpeerinfo(int fd, char** address, char** dns, int* port) {
  return describe_fd(fd, address, dns, port, getpeername);
}

QEL_API int qellib_getsockname(int fd, char** address, char** dns, int* port) {
  return describe_fd(fd, address, dns, port, getsockname);
}

}  // extern "C"
