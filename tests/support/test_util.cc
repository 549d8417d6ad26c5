/*
 * Scoped changes to process-wide state, and a runner for child programs, for use in tests. The
 * environment guards record what they found when constructed and put it back when destroyed, so
 * nested ones must end in reverse order. The runner collects both output streams through pipes
 * until they close, then reaps the child, with one time limit over both phases.
 */
#include "support/test_util.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace qeltest {

// The old value is copied because setenv or unsetenv may invalidate what getenv returned. had_
// keeps a variable that was set to an empty text apart from one that was not set, so each is
// restored as it was.
ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  const char* old = getenv(name);
  if (old != nullptr) {
    had_ = true;
    old_ = old;
  }
  if (value != nullptr)
    setenv(name, value, 1);
  else
    unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  if (had_)
    setenv(name_.c_str(), old_.c_str(), 1);
  else
    unsetenv(name_.c_str());
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/qeltest.XXXXXX";
  const char* p = mkdtemp(tmpl);
  path_ = p != nullptr ? p : "";
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& rel, const std::string& content) const {
  std::filesystem::path full = std::filesystem::path(path_) / rel;
  std::filesystem::create_directories(full.parent_path());
  std::ofstream(full, std::ios::binary) << content;
  return full.string();
}

void retain_environment_entries() {
  // A static pointer to a heap vector runs no destructor at exit, so the entries stay reachable
  // when a leak checker looks.
  static auto* retained = new std::vector<char*>;  // never freed: that is the point
  retained->push_back(reinterpret_cast<char*>(environ));
  for (char** e = environ; *e != nullptr; ++e) retained->push_back(*e);
}

TestEnvironment::TestEnvironment() {
  for (char** e = environ; *e != nullptr; ++e) saved_.push_back(*e);
}

// Retains the outgoing array first, since its entries lose their last reference once environ
// changes. calloc's extra zeroed slot ends the new array: 3 saved entries take 4 slots.
TestEnvironment::~TestEnvironment() {
  retain_environment_entries();
  auto* back = static_cast<char**>(calloc(saved_.size() + 1, sizeof(char*)));
  if (back == nullptr) abort();
  std::copy(saved_.begin(), saved_.end(), back);
  environ = back;
  retain_environment_entries();
}

void TestEnvironment::use(const std::vector<std::string>& entries) {
  // Must precede the assignment to texts_, which may release strings that environ still points to
  // after an earlier use().
  retain_environment_entries();
  texts_ = entries;
  array_.clear();
  // Pointers are taken only once texts_ is complete; growing it later could move short strings and
  // leave them dangling.
  for (std::string& t : texts_) array_.push_back(t.data());
  array_.push_back(nullptr);
  environ = array_.data();
}

std::string TestEnvironment::get(const char* name) {
  const char* v = getenv(name);
  return v != nullptr ? v : "<unset>";
}

std::string capture_stderr(const std::function<void()>& fn) {
  TempDir dir;
  std::string path = dir.path() + "/err";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int saved = dup(2);
  // Redirecting the descriptor rather than the stream also catches raw writes and the output of
  // child processes.
  dup2(fd, 2);
  fn();
  dup2(saved, 2);
  close(saved);
  close(fd);
  return read_file(path);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

RunResult run_command(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
                      int timeout_ms) {
  RunResult r;
  int out[2], err[2];
  // Close-on-exec drops the original pipe ends in the program; the dup2 copies on 1 and 2 do not
  // inherit the flag.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return r;
  std::vector<std::string> env_store;
  for (char** e = environ; *e != nullptr; ++e) env_store.emplace_back(*e);
  for (const auto& e : extra_env) env_store.push_back(e);
  std::vector<char*> envp, args;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_store = argv;
  for (auto& a : argv_store) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    close(out[0]);
    close(out[1]);
    close(err[0]);
    close(err[1]);
    return r;
  }
  if (pid == 0) {
    setpgid(0, 0);
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    execvpe(args[0], args.data(), envp.data());
    _exit(127);
  }
  // While the parent held a write end, the reads below would never see end of file.
  close(out[1]);
  close(err[1]);
  setpgid(pid, pid);  // also here, so that the kill below never misses the group
  struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_fds = 2;
  char buf[65536];
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  auto elapsed_ms = [&start] {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - start.tv_sec) * 1000L + (now.tv_nsec - start.tv_nsec) / 1000000L;
  };
  while (open_fds > 0) {
    long elapsed = elapsed_ms();
    if (elapsed >= timeout_ms) {
      r.timed_out = true;
      kill(-pid, SIGKILL);
      break;
    }
    // Waits only for the time left: with a limit of 1000 and 400 ms gone, 600.
    int n_ready = poll(fds, 2, static_cast<int>(timeout_ms - elapsed));
    if (n_ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        // poll ignores negative descriptors, so a finished stream is skipped while the other is
        // still read.
        fds[i].fd = -1;
        --open_fds;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  int st = 0;
  // The streams may close before the program ends; the limit holds for both.
  for (;;) {
    // Polls without blocking until the limit; after the kill it blocks, so the child is reaped.
    pid_t w = waitpid(pid, &st, r.timed_out ? 0 : WNOHANG);
    if (w == pid || (w < 0 && errno != EINTR)) break;
    if (w == 0 && elapsed_ms() >= timeout_ms) {
      r.timed_out = true;
      kill(-pid, SIGKILL);
      continue;
    }
    if (w == 0) {
      struct timespec pause = {0, 5 * 1000 * 1000};
      nanosleep(&pause, nullptr);
    }
  }
  if (r.timed_out) return r;
  // A program killed by signal 9 gives 137.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

}  // namespace qeltest
