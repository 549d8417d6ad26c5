#include "tools/qelagent/server.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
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

// Readable once SIGTERM or SIGINT is pending (see install_stop_signals).
int g_stop_fd = -1;

// Blocks SIGTERM and SIGINT and opens g_stop_fd for them; false with errno.
// Not a handler: a handler runs on whichever thread the kernel picks, and a
// runtime that defers handlers (ThreadSanitizer's) drops one that comes
// while it first sets up the thread's signal state, which it does in the
// first poll, just after the agent says it is ready. Blocked, the signal
// stays pending in the kernel until the loop reads the descriptor. Called
// before any other thread starts, so that every thread inherits the mask.
bool install_stop_signals() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  int err = pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  if (err != 0) {
    errno = err;
    return false;
  }
  g_stop_fd = signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK);
  if (g_stop_fd < 0) return false;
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
  // Never a directory on the host without a word.
  fprintf(stderr, "qelagent: created %s for the socket\n", dir.c_str());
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

std::string accept_count_path(const std::string& socket_path) { return socket_path + ".accepts"; }

// The shared count of taken connections for the socket at path: a new
// 8-byte file mapped into the agent, or null (with a message) when it cannot
// be made; the agent then serves without it.
uint64_t* make_accept_count(const std::string& path) {
  std::string count_path = accept_count_path(path);
  unlink(count_path.c_str());
  int fd = open(count_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  void* map = MAP_FAILED;
  if (fd >= 0 && ftruncate(fd, sizeof(uint64_t)) == 0)
    map = mmap(nullptr, sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (fd >= 0) close(fd);
  if (map == MAP_FAILED) {
    fprintf(stderr, "qelagent: cannot keep the count of connections in %s: %s\n", count_path.c_str(),
            strerror(errno));
    unlink(count_path.c_str());
    return nullptr;
  }
  // Readable by every client whatever its user, as the socket is usable.
  chmod(count_path.c_str(), 0644);
  return static_cast<uint64_t*>(map);
}

}  // namespace

Server::~Server() {
  for (auto& l : listeners_) {
    if (l.fd < 0) continue;
    close(l.fd);
    unlink(l.path.c_str());
    if (l.accepts != nullptr) {
      munmap(l.accepts, sizeof *l.accepts);
      unlink(accept_count_path(l.path).c_str());
    }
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
  // The longest queue the system allows (the kernel caps the request at its
  // limit): bursts from many processes wait there rather than fail.
  if (listen(fd, backlog_) != 0) {
    fprintf(stderr, "qelagent: cannot listen on %s: %s\n", path.c_str(), strerror(errno));
    close(fd);
    unlink(path.c_str());
    return false;
  }
  listeners_.push_back(
      Listener{path, std::move(on_line), std::move(on_unterminated), fd, make_accept_count(path)});
  return true;
}

// Reads what the client has sent so far without waiting, hands every
// complete line to the listener's handler and answers when it asks to.
// Returns true when the connection is done (end of stream, an answer, too
// much data or a read error) and has been closed.
bool Server::pump(Conn& c) {
  Listener& l = listeners_[c.listener];
  char buf[65536];
  for (;;) {
    ssize_t n = read(c.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    if (n <= 0) break;
    c.total += static_cast<size_t>(n);
    c.pending.append(buf, static_cast<size_t>(n));
    size_t start = 0, nl;
    while ((nl = c.pending.find('\n', start)) != std::string::npos) {
      std::optional<std::string> reply = l.on_line(std::string_view(c.pending).substr(start, nl - start));
      start = nl + 1;
      if (reply) {
        write_reply(c.fd, *reply);
        close(c.fd);
        return true;
      }
    }
    c.pending.erase(0, start);
    if (!c.pending.empty() && l.on_unterminated) {
      std::optional<std::string> reply = l.on_unterminated(c.pending);
      if (reply) {
        write_reply(c.fd, *reply);
        close(c.fd);
        return true;
      }
    }
    if (c.total > kMaxConnectionBytes) {
      fprintf(stderr, "qelagent: client on %s sent too much, dropped\n", l.path.c_str());
      c.pending.clear();
      break;
    }
  }
  finish(c);
  return true;
}

// Ends a connection: the last unterminated piece counts as a line.
void Server::finish(Conn& c) {
  if (!c.pending.empty()) {
    std::optional<std::string> reply = listeners_[c.listener].on_line(c.pending);
    if (reply) write_reply(c.fd, *reply);
  }
  close(c.fd);
}

// Waits out the slow start's pause before the next connection; false when
// a stop request ended it.
bool Server::slow_pause() {
  struct pollfd p = {g_stop_fd, POLLIN, 0};
  long end = now_ms() + slow_.pause_ms;
  for (long left = slow_.pause_ms; left > 0; left = end - now_ms()) {
    int r = poll(&p, 1, static_cast<int>(left));
    if (r > 0) return false;
    if (r < 0 && errno != EINTR) break;
  }
  return true;
}

// Takes every connection waiting on listener i, serving at once what each
// has already sent; the ones still sending are kept for the poll loop. False
// when the descriptors ran out (the rest stay queued for the next round).
bool Server::accept_all(size_t i, bool stopping) {
  Listener& l = listeners_[i];
  for (;;) {
    if (!stopping && slow_.count > 0 && !slow_pause()) return true;
    int fd = accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return errno != EMFILE && errno != ENFILE;
    }
    if (slow_.count > 0) --slow_.count;
    if (l.accepts != nullptr) __atomic_store_n(l.accepts, *l.accepts + 1, __ATOMIC_RELAXED);
    Conn c{fd, i, {}, 0, now_ms() + read_timeout_ms_};
    if (!pump(c)) conns_.push_back(std::move(c));
  }
}

bool Server::catch_stop_signals() {
  if (install_stop_signals()) return true;
  perror("qelagent: signals");
  return false;
}

int Server::run() {
  if (g_stop_fd < 0 && !catch_stop_signals()) return 1;
  // As many clients at once as the system lets this process hold.
  struct rlimit nofile;
  if (getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < nofile.rlim_max) {
    nofile.rlim_cur = nofile.rlim_max;
    setrlimit(RLIMIT_NOFILE, &nofile);
  }
  for (auto& l : listeners_) fcntl(l.fd, F_SETFL, fcntl(l.fd, F_GETFL) | O_NONBLOCK);
  // Connections are taken as fast as they come: every client's message is
  // one connection, and a full queue makes clients wait or give up.
  bool stopping = false;
  std::vector<struct pollfd> fds;
  for (;;) {
    fds.clear();
    if (!stopping) {
      for (auto& l : listeners_) fds.push_back({l.fd, POLLIN, 0});
      fds.push_back({g_stop_fd, POLLIN, 0});
    }
    size_t first_conn = fds.size();
    long now = now_ms();
    long wait = -1;
    for (auto& c : conns_) {
      fds.push_back({c.fd, POLLIN, 0});
      long left = c.deadline - now;
      if (left < 0) left = 0;
      if (wait < 0 || left < wait) wait = left;
    }
    if (stopping && conns_.empty()) break;
    int r = poll(fds.data(), fds.size(), static_cast<int>(wait));
    if (r < 0) {
      if (errno == EINTR) continue;
      perror("qelagent: poll");
      return 1;
    }
    // Connections first: their slots in fds match conns_ only until new
    // ones are accepted.
    now = now_ms();
    std::vector<Conn> open;
    open.reserve(conns_.size());
    for (size_t k = 0; k < conns_.size(); ++k) {
      Conn& c = conns_[k];
      if (fds[first_conn + k].revents != 0 && pump(c)) continue;
      if (now >= c.deadline) {
        fprintf(stderr, "qelagent: client on %s timed out\n", listeners_[c.listener].path.c_str());
        finish(c);
        continue;
      }
      open.push_back(std::move(c));
    }
    conns_.swap(open);
    if (stopping) continue;
    // Connections already queued when the stop signal arrives are still
    // served, so no message sent before it is lost.
    if (fds[listeners_.size()].revents != 0) stopping = true;
    for (size_t i = 0; i < listeners_.size(); ++i)
      if (stopping || (fds[i].revents & POLLIN) != 0) accept_all(i, stopping);
  }
  return 0;
}

}  // namespace qelagent
