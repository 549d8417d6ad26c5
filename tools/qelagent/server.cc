#include "tools/qelagent/server.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>

namespace qelagent {
namespace {

// A client may not make the agent hold more than this much of one connection.
constexpr size_t kMaxConnectionBytes = 4u << 20;

int g_signal_pipe[2] = {-1, -1};

void on_stop_signal(int) {
  int saved = errno;
  char c = 1;
  (void)!write(g_signal_pipe[1], &c, 1);
  errno = saved;
}

bool install_stop_signals() {
  if (pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  struct sigaction sa = {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  if (sigaction(SIGTERM, &sa, nullptr) != 0 || sigaction(SIGINT, &sa, nullptr) != 0) return false;
  signal(SIGPIPE, SIG_IGN);  // a client that leaves before its answer
  return true;
}

bool fill_address(const std::string& path, struct sockaddr_un* addr) {
  memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  if (path.size() >= sizeof addr->sun_path) return false;
  memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// True when some process still accepts connections on the socket at addr.
bool someone_listens(const struct sockaddr_un& addr) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool live = connect(fd, reinterpret_cast<const struct sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return live;
}

bool make_socket_dir(const std::string& path) {
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (dir.empty()) return true;
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return true;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    fprintf(stderr, "qelagent: cannot create %s: %s\n", dir.c_str(), ec.message().c_str());
    return false;
  }
  chmod(dir.c_str(), 0755);
  return true;
}

long now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

void write_reply(int fd, const std::string& reply) {
  size_t off = 0;
  while (off < reply.size()) {
    ssize_t n = send(fd, reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

}  // namespace

Server::~Server() {
  for (auto& l : listeners_) {
    if (l.fd < 0) continue;
    close(l.fd);
    unlink(l.path.c_str());
  }
}

bool Server::add_listener(const std::string& path, LineHandler on_line,
                          LineHandler on_unterminated) {
  struct sockaddr_un addr;
  if (!fill_address(path, &addr)) {
    fprintf(stderr, "qelagent: socket path too long: %s\n", path.c_str());
    return false;
  }
  if (!make_socket_dir(path)) return false;
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      fprintf(stderr, "qelagent: %s exists and is not a socket\n", path.c_str());
      return false;
    }
    if (someone_listens(addr)) {
      fprintf(stderr, "qelagent: another agent already listens on %s\n", path.c_str());
      return false;
    }
    unlink(path.c_str());
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    perror("qelagent: socket");
    return false;
  }
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
    fprintf(stderr, "qelagent: cannot bind %s: %s\n", path.c_str(), strerror(errno));
    close(fd);
    return false;
  }
  // Every process of the workload may report, whatever its user.
  chmod(path.c_str(), 0777);
  if (listen(fd, SOMAXCONN) != 0) {
    fprintf(stderr, "qelagent: cannot listen on %s: %s\n", path.c_str(), strerror(errno));
    close(fd);
    unlink(path.c_str());
    return false;
  }
  listeners_.push_back(Listener{path, std::move(on_line), std::move(on_unterminated), fd});
  return true;
}

// Reads one client until end of stream, the read time-out or an answer, and
// hands every line to the listener's handler.
void Server::serve_one(Listener& l, int conn) {
  std::string pending;
  size_t total = 0;
  long deadline = now_ms() + read_timeout_ms_;
  char buf[65536];
  for (;;) {
    long left = deadline - now_ms();
    if (left <= 0) {
      fprintf(stderr, "qelagent: client on %s timed out\n", l.path.c_str());
      break;
    }
    struct pollfd p = {conn, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;  // the deadline check above ends the wait
    ssize_t n = read(conn, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    total += static_cast<size_t>(n);
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0, nl;
    while ((nl = pending.find('\n', start)) != std::string::npos) {
      std::optional<std::string> reply =
          l.on_line(std::string_view(pending).substr(start, nl - start));
      start = nl + 1;
      if (reply) {
        write_reply(conn, *reply);
        close(conn);
        return;
      }
    }
    pending.erase(0, start);
    if (!pending.empty() && l.on_unterminated) {
      std::optional<std::string> reply = l.on_unterminated(pending);
      if (reply) {
        write_reply(conn, *reply);
        close(conn);
        return;
      }
    }
    if (total > kMaxConnectionBytes) {
      fprintf(stderr, "qelagent: client on %s sent too much, dropped\n", l.path.c_str());
      break;
    }
  }
  if (!pending.empty()) {
    std::optional<std::string> reply = l.on_line(pending);
    if (reply) write_reply(conn, *reply);
  }
  close(conn);
}

void Server::drain(Listener& l) {
  int flags = fcntl(l.fd, F_GETFL);
  fcntl(l.fd, F_SETFL, flags | O_NONBLOCK);
  for (;;) {
    int conn = accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      if (errno == EINTR) continue;
      break;
    }
    serve_one(l, conn);
  }
}

bool Server::catch_stop_signals() {
  if (install_stop_signals()) return true;
  perror("qelagent: signals");
  return false;
}

int Server::run() {
  if (g_signal_pipe[0] < 0 && !catch_stop_signals()) return 1;
  std::vector<struct pollfd> fds;
  for (auto& l : listeners_) fds.push_back({l.fd, POLLIN, 0});
  fds.push_back({g_signal_pipe[0], POLLIN, 0});
  for (;;) {
    int r = poll(fds.data(), fds.size(), -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      perror("qelagent: poll");
      return 1;
    }
    if (fds.back().revents != 0) break;
    for (size_t i = 0; i < listeners_.size(); ++i) {
      if ((fds[i].revents & POLLIN) == 0) continue;
      int conn = accept4(listeners_[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      serve_one(listeners_[i], conn);
    }
  }
  for (auto& l : listeners_) drain(l);
  return 0;
}

}  // namespace qelagent
