/*
 * Plays the answering side of the tracer handshake over a UNIX stream socket. start_tracer fills
 * g_tracer, binds and listens, then starts a detached accept_loop, which hands each connection to
 * a detached thread running serve. serve waits for the announcement, which is recorded through the
 * handler, sends the reply the mode calls for and closes the connection. The threads read g_tracer
 * without a lock, so it must be filled before the first one starts and left alone afterwards.
 */
#include "tools/qelagent/tracer.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <string_view>
#include <thread>

namespace qelagent {
namespace {

constexpr std::string_view kStarted = "v0:started";
// Longest a silent tracer holds a connection, so that a test that forgets
// its client does not keep threads forever.
constexpr int kSilentHoldMs = 60000;

struct Tracer {
  TracerConfig cfg;
  // Borrowed, not owned: the detached threads keep using it, so it must outlive them.
  const HandlerConfig* handler = nullptr;
  int fd = -1;
};
Tracer g_tracer;

// MSG_NOSIGNAL makes writing to a peer that has left a failed send; otherwise SIGPIPE could end
// the whole process.
void send_text(int fd, std::string_view text) {
  (void)!send(fd, text.data(), text.size(), MSG_NOSIGNAL);
}

// Reads until the announcement is whole (or the peer stops sending it).
bool read_announcement(int fd) {
  std::string got;
  char buf[256];
  while (got.size() < kStarted.size()) {
    struct pollfd p = {fd, POLLIN, 0};
    // The 5 seconds bound each wait, not the whole read: a peer sending in pieces gets a fresh 5
    // seconds per piece.
    if (poll(&p, 1, 5000) != 1) return false;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
  // Recorded before the comparison, so a wrong announcement of at least 10 bytes shows up too; a
  // shorter one that ends or times out leaves no record.
  record_line(*g_tracer.handler, got);
  return got.compare(0, kStarted.size(), kStarted) == 0;
}

void serve(int fd) {
  const TracerConfig& cfg = g_tracer.cfg;
  if (read_announcement(fd)) {
    switch (cfg.mode) {
      case TracerConfig::Mode::kGo:
        send_text(fd, "v0:go");
        break;
      case TracerConfig::Mode::kOther:
        send_text(fd, "v0:attaching");
        usleep(50 * 1000);
        send_text(fd, "v0:go");
        break;
      case TracerConfig::Mode::kDelay:
        usleep(static_cast<useconds_t>(cfg.delay_ms) * 1000);
        send_text(fd, "v0:go");
        break;
      case TracerConfig::Mode::kSilent: {
        // Waits for the peer to leave; what it sends is not answered.
        char buf[256];
        for (;;) {
          struct pollfd p = {fd, POLLIN, 0};
          if (poll(&p, 1, kSilentHoldMs) != 1) break;
          if (recv(fd, buf, sizeof buf, 0) <= 0) break;
        }
        break;
      }
      case TracerConfig::Mode::kClose:
        break;
    }
  }
  close(fd);
}

void accept_loop() {
  for (;;) {
    int c = accept4(g_tracer.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) continue;
      return;
    }
    std::thread(serve, c).detach();
  }
}

}  // namespace

bool parse_tracer_mode(const char* text, TracerConfig* out) {
  std::string_view t(text);
  if (t == "go") {
    out->mode = TracerConfig::Mode::kGo;
  } else if (t == "other") {
    out->mode = TracerConfig::Mode::kOther;
  } else if (t == "silent") {
    out->mode = TracerConfig::Mode::kSilent;
  } else if (t == "close") {
    out->mode = TracerConfig::Mode::kClose;
  } else if (t.substr(0, 6) == "delay=") {
    char* end = nullptr;
    long v = strtol(text + 6, &end, 10);
    // "delay=250" gives 250; "delay=" has no digits and "delay=5s" leaves end at the 's', so both
    // are refused. At the 600000 limit, serve's product is 600,000,000 microseconds, which still
    // fits a 32-bit useconds_t.
    if (text[6] == '\0' || *end != '\0' || v < 0 || v > 600000) return false;
    out->mode = TracerConfig::Mode::kDelay;
    out->delay_ms = static_cast<int>(v);
  } else {
    return false;
  }
  return true;
}

bool start_tracer(const TracerConfig& cfg, const HandlerConfig* handler) {
  g_tracer.cfg = cfg;
  g_tracer.handler = handler;
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // Equal length is refused as well, because the copy below includes the terminating null.
  if (cfg.path.size() >= sizeof addr.sun_path) {
    fprintf(stderr, "qelagent: tracer socket path too long: %s\n", cfg.path.c_str());
    return false;
  }
  memcpy(addr.sun_path, cfg.path.c_str(), cfg.path.size() + 1);
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(cfg.path).parent_path(), ec);
  // bind fails on a path that already exists, so a socket left by an earlier run has to go first.
  unlink(cfg.path.c_str());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 128) != 0) {
    fprintf(stderr, "qelagent: cannot listen on %s: %s\n", cfg.path.c_str(), strerror(errno));
    if (fd >= 0) close(fd);
    return false;
  }
  // Connecting to a UNIX socket needs write permission on it, which the umask may have taken away
  // at bind.
  chmod(cfg.path.c_str(), 0777);
  g_tracer.fd = fd;
  std::thread(accept_loop).detach();
  return true;
}

void stop_tracer() {
  // fd is still -1 when start_tracer failed or was not called, so a path this process never bound
  // is left alone.
  if (g_tracer.fd >= 0) unlink(g_tracer.cfg.path.c_str());
}

}  // namespace qelagent
