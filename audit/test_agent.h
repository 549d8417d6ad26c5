// Test-side stand-ins for the agent: a listener on a UNIX socket in a
// temporary directory that records, answers, stays silent or hangs up, and a
// runner that executes a piece of code in a child process with an alarm, so
// that a channel that hangs fails its test instead of stalling the suite.
// Used by the tests of the library's channels.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <string.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audit/internal.h"

namespace qeltest {

// An endpoint at path with waits generous enough for a loaded machine; tests
// that expect a time-out shorten them.
inline qel::AgentEndpoint test_endpoint(const std::string& path, uid_t trusted = getuid()) {
  return qel::AgentEndpoint{path.c_str(), trusted, 5000, 10000, 10000, nullptr, 0};
}

inline bool fill_unix_address(const std::string& path, struct sockaddr_un* addr) {
  memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  if (path.size() >= sizeof addr->sun_path) return false;
  memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Bound and listening socket at path, or -1.
inline int listen_at(const std::string& path, int backlog) {
  struct sockaddr_un addr;
  if (!fill_unix_address(path, &addr)) return -1;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(fd, backlog) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline long monotonic_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

class TestListener {
 public:
  enum class Mode {
    kRecord,      // read each connection to its end and keep what came
    kReply,       // read one line, write the reply (possibly in two pieces), close
    kSilent,      // read one line, then keep the connection open without answering
    kReplyHold,   // read one line, write the reply, keep the connection open
    kHangUp,      // accept and close at once
    kNeverAccept  // listen, never accept
  };

  ~TestListener() { stop(); }

  bool start(const std::string& path, Mode mode, std::string reply = "", int backlog = 16,
             bool split_reply = false) {
    mode_ = mode;
    reply_ = std::move(reply);
    split_ = split_reply;
    fd_ = listen_at(path, backlog);
    if (fd_ < 0 || pipe2(stop_pipe_, O_CLOEXEC) != 0) return false;
    if (mode_ != Mode::kNeverAccept) thread_ = std::thread([this] { loop(); });
    return true;
  }

  void stop() {
    if (stop_pipe_[1] >= 0) {
      char c = 'q';
      (void)!write(stop_pipe_[1], &c, 1);
    }
    if (thread_.joinable()) thread_.join();
    for (int fd : held_) close(fd);
    held_.clear();
    int* fds[] = {&fd_, &stop_pipe_[0], &stop_pipe_[1]};
    for (int* fd : fds) {
      if (*fd >= 0) close(*fd);
      *fd = -1;
    }
  }

  int fd() const { return fd_; }

  // What each connection sent, in the order the connections came.
  std::vector<std::string> messages() {
    std::lock_guard<std::mutex> g(mu_);
    return messages_;
  }

  // Waits (at most timeout_ms) until n connections were read; false if not.
  bool wait_for_messages(size_t n, int timeout_ms = 10000) {
    long end = monotonic_ms() + timeout_ms;
    while (monotonic_ms() < end) {
      if (done_.load() >= n) return true;
      usleep(2000);
    }
    return done_.load() >= n;
  }

  // Descriptors of connections this listener holds open (kSilent).
  std::vector<int> held() {
    std::lock_guard<std::mutex> g(mu_);
    return held_;
  }

 private:
  // Reads from conn until end of stream, a line feed (when one_line), the
  // stop signal or 10 s.
  std::string read_conn(int conn, bool one_line) {
    std::string got;
    long end = monotonic_ms() + 10000;
    for (;;) {
      long left = end - monotonic_ms();
      if (left <= 0) break;
      struct pollfd p[2] = {{conn, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
      int r = poll(p, 2, static_cast<int>(left));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0 || p[1].revents != 0) break;
      char buf[65536];
      ssize_t n = read(conn, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
      if (one_line && got.find('\n') != std::string::npos) break;
    }
    return got;
  }

  void loop() {
    for (;;) {
      struct pollfd p[2] = {{fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
      int r = poll(p, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 || p[1].revents != 0) return;
      int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      std::string got;
      switch (mode_) {
        case Mode::kRecord:
          got = read_conn(conn, false);
          close(conn);
          break;
        case Mode::kReply:
          got = read_conn(conn, true);
          if (split_ && reply_.size() > 1) {
            send(conn, reply_.data(), 1, MSG_NOSIGNAL);
            usleep(50000);
            send(conn, reply_.data() + 1, reply_.size() - 1, MSG_NOSIGNAL);
          } else if (!reply_.empty()) {
            send(conn, reply_.data(), reply_.size(), MSG_NOSIGNAL);
          }
          close(conn);
          break;
        case Mode::kReplyHold:
        case Mode::kSilent: {
          got = read_conn(conn, true);
          if (mode_ == Mode::kReplyHold) send(conn, reply_.data(), reply_.size(), MSG_NOSIGNAL);
          std::lock_guard<std::mutex> g(mu_);
          held_.push_back(conn);
          break;
        }
        case Mode::kHangUp:
        case Mode::kNeverAccept:
          close(conn);
          break;
      }
      {
        std::lock_guard<std::mutex> g(mu_);
        messages_.push_back(got);
      }
      done_.fetch_add(1);
    }
  }

  Mode mode_ = Mode::kRecord;
  std::string reply_;
  bool split_ = false;
  int fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> messages_;
  std::vector<int> held_;
  std::atomic<size_t> done_{0};
};

// Runs fn in a child process that an alarm ends after 20 s. Returns the
// child's exit status (fn's result, 0..255), or 1000 + signal when it was
// killed (a hang shows as 1000 + SIGALRM).
inline int run_bounded(const std::function<int()>& fn) {
  pid_t pid = fork();
  if (pid == 0) {
    alarm(20);
    _exit(fn() & 0xff);
  }
  if (pid < 0) return -1;
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(st)) return 1000 + WTERMSIG(st);
  return WEXITSTATUS(st);
}

// A listener run as another user, in a child process: it answers every
// connection at once and counts the bytes it receives.
struct ForeignListener {
  pid_t pid = -1;
  int control = -1;  // write end: closing it stops the child
  int result = -1;   // read end: the child's byte count

  bool start(const std::string& path, uid_t uid) {
    int ready[2], ctl[2], res[2];
    if (pipe(ready) != 0 || pipe(ctl) != 0 || pipe(res) != 0) return false;
    pid = fork();
    if (pid == 0) {
      close(ready[0]);
      close(ctl[1]);
      close(res[0]);
      if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
          setresuid(uid, uid, uid) != 0)
        _exit(3);
      int fd = listen_at(path, 16);
      if (fd < 0) _exit(4);
      (void)!write(ready[1], "r", 1);
      close(ready[1]);
      long total = 0;
      for (;;) {
        struct pollfd p[2] = {{fd, POLLIN, 0}, {ctl[0], POLLIN, 0}};
        if (poll(p, 2, 20000) <= 0) break;
        // Connections already waiting are served before a stop is obeyed.
        if (!(p[0].revents & POLLIN)) break;
        int conn = accept(fd, nullptr, nullptr);
        if (conn < 0) continue;
        send(conn, "1\n", 2, MSG_NOSIGNAL);
        for (;;) {
          struct pollfd q = {conn, POLLIN, 0};
          if (poll(&q, 1, 2000) <= 0) break;
          char buf[4096];
          ssize_t n = read(conn, buf, sizeof buf);
          if (n <= 0) break;
          total += n;
        }
        close(conn);
      }
      (void)!write(res[1], &total, sizeof total);
      _exit(0);
    }
    close(ready[1]);
    close(ctl[0]);
    close(res[1]);
    control = ctl[1];
    result = res[0];
    char c;
    bool ok = read(ready[0], &c, 1) == 1;
    close(ready[0]);
    return ok;
  }

  // Stops the child; returns the bytes it received, or -1.
  long stop() {
    close(control);
    long total = -1;
    if (read(result, &total, sizeof total) != sizeof total) total = -1;
    close(result);
    int st;
    waitpid(pid, &st, 0);
    return total;
  }
};

}  // namespace qeltest
