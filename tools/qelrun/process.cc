#include "tools/qelrun/process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace qelrun {
namespace {

constexpr int kAgentStartMs = 10000;
constexpr int kAgentStopMs = 10000;

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

int wait_status(pid_t pid) {
  int st = 0;
  while (waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return st;
}

// Waits up to ms for pid to exit; true with *status when it did.
bool wait_with_deadline(pid_t pid, int ms, int* status) {
  for (int waited = 0;; waited += 10) {
    pid_t r = waitpid(pid, status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno != EINTR) return false;
    if (waited >= ms) return false;
    struct timespec ts = {0, 10 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
}

// In a child just forked from parent: asks for sig when the parent ends, and
// ends at once when it already has (it may have gone before the request).
void die_with(pid_t parent, int sig) {
  prctl(PR_SET_PDEATHSIG, sig);
  if (getppid() != parent) _exit(125);
}

void redirect_stdin_from_null() {
  int fd = open("/dev/null", O_RDONLY);
  if (fd > 0) {
    dup2(fd, STDIN_FILENO);
    close(fd);
  }
}

volatile sig_atomic_t g_command_pid = 0;

void forward_signal(int sig) {
  if (g_command_pid > 0) kill(g_command_pid, sig);
}

// ^C and ^\ from the terminal reach the command by themselves (it is in our
// process group); only the ones sent to qelrun by kill are passed on, so
// that the command never gets one twice.
void forward_if_sent(int sig, siginfo_t* info, void*) {
  if (info != nullptr && info->si_code <= 0) forward_signal(sig);
}

}  // namespace

std::vector<std::string> build_env(const std::vector<std::string>& drop,
                                   const std::vector<std::string>& extra) {
  auto name_of = [](const std::string& e) { return e.substr(0, e.find('=')); };
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) out.emplace_back(*e);
  auto remove_name = [&out, &name_of](const std::string& name) {
    std::erase_if(out, [&](const std::string& e) { return name_of(e) == name; });
  };
  for (const auto& name : drop) remove_name(name);
  for (const auto& e : extra) {
    remove_name(name_of(e));
    out.push_back(e);
  }
  return out;
}

pid_t start_agent(const std::string& agent_exe, const std::string& log_path, bool pretty,
                  const std::string& events, const std::vector<std::string>& extra_args) {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) {
    perror("qelrun: pipe");
    return -1;
  }
  std::vector<std::string> args = {agent_exe, "--log", log_path, "--ready-fd",
                                   std::to_string(ready[1])};
  if (pretty) args.emplace_back("--pretty");
  // The agent's own standard output is our standard error; events for our
  // standard output go through a copy of it that the agent opens by name.
  int keep_stdout = -1;
  if (events == "-") {
    keep_stdout = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 10);
    if (keep_stdout < 0) {
      perror("qelrun: dup");
      close(ready[0]);
      close(ready[1]);
      return -1;
    }
    args.emplace_back("--events=/dev/fd/" + std::to_string(keep_stdout));
  } else if (!events.empty()) {
    args.emplace_back("--events=" + events);
  }
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  std::vector<std::string> env = build_env({"LD_PRELOAD"}, {});
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    perror("qelrun: fork");
    return -1;
  }
  if (pid == 0) {
    // Its own process group keeps a terminal's ^C away from the agent, which
    // must outlive the command to receive its last events; it dies with us.
    setpgid(0, 0);
    die_with(parent, SIGTERM);
    close(ready[0]);
    fcntl(ready[1], F_SETFD, 0);
    if (keep_stdout >= 0) fcntl(keep_stdout, F_SETFD, 0);
    redirect_stdin_from_null();
    dup2(STDERR_FILENO, STDOUT_FILENO);
    auto argp = pointers(args);
    auto envp = pointers(env);
    execve(argp[0], argp.data(), envp.data());
    fprintf(stderr, "qelrun: cannot run %s: %s\n", agent_exe.c_str(), strerror(errno));
    _exit(127);
  }
  close(ready[1]);
  if (keep_stdout >= 0) close(keep_stdout);
  struct pollfd p = {ready[0], POLLIN, 0};
  int r;
  while ((r = poll(&p, 1, kAgentStartMs)) < 0 && errno == EINTR) {
  }
  char c = 0;
  bool up = r == 1 && read(ready[0], &c, 1) == 1;
  close(ready[0]);
  if (!up) {
    fprintf(stderr, "qelrun: the agent %s did not start\n", agent_exe.c_str());
    kill(pid, SIGKILL);
    wait_status(pid);
    return -1;
  }
  return pid;
}

bool stop_agent(pid_t pid) {
  kill(pid, SIGTERM);
  int st = 0;
  if (!wait_with_deadline(pid, kAgentStopMs, &st)) {
    fputs("qelrun: the agent did not stop, killed\n", stderr);
    kill(pid, SIGKILL);
    wait_status(pid);
    return false;
  }
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
    fprintf(stderr, "qelrun: the agent ended with wait status %d\n", st);
    return false;
  }
  return true;
}

int run_setup(const std::string& shell_command) {
  std::vector<std::string> args = {"/bin/sh", "-c", shell_command};
  std::vector<std::string> env = build_env({"LD_PRELOAD"}, {});
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    die_with(parent, SIGKILL);
    redirect_stdin_from_null();
    dup2(STDERR_FILENO, STDOUT_FILENO);
    auto argp = pointers(args);
    auto envp = pointers(env);
    execve(argp[0], argp.data(), envp.data());
    _exit(127);
  }
  return wait_status(pid);
}

int run_command(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& dir) {
  std::vector<std::string> args = argv;
  std::vector<std::string> envs = env;
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    perror("qelrun: fork");
    return -1;
  }
  if (pid == 0) {
    die_with(parent, SIGKILL);
    auto argp = pointers(args);
    auto envp = pointers(envs);
    if (!dir.empty() && chdir(dir.c_str()) != 0) {
      fprintf(stderr, "qelrun: cannot change to %s: %s\n", dir.c_str(), strerror(errno));
      _exit(125);
    }
    execvpe(argp[0], argp.data(), envp.data());
    int err = errno;
    fprintf(stderr, "qelrun: cannot run %s: %s\n", args[0].c_str(), strerror(err));
    _exit(err == ENOENT ? 127 : 126);
  }
  // The command shares our terminal and gets ^C from it directly; the
  // signals aimed at qelrun alone are passed on.
  g_command_pid = pid;
  struct sigaction fwd = {}, sent = {}, old_term, old_hup, old_int, old_quit;
  fwd.sa_handler = forward_signal;
  sent.sa_sigaction = forward_if_sent;
  sent.sa_flags = SA_SIGINFO;
  sigaction(SIGTERM, &fwd, &old_term);
  sigaction(SIGHUP, &fwd, &old_hup);
  sigaction(SIGINT, &sent, &old_int);
  sigaction(SIGQUIT, &sent, &old_quit);
  int st = wait_status(pid);
  g_command_pid = 0;
  sigaction(SIGTERM, &old_term, nullptr);
  sigaction(SIGHUP, &old_hup, nullptr);
  sigaction(SIGINT, &old_int, nullptr);
  sigaction(SIGQUIT, &old_quit, nullptr);
  return st;
}

}  // namespace qelrun
