// qelrun on a terminal: where the events go is said before the command's
// output, and a key that sends a signal reaches the command once. The
// terminal signals its whole foreground group, qelrun and the command alike;
// a qelrun that passed its own copy on would deliver the signal twice.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/runner.h"

extern char** environ;

namespace qeltest {
namespace {

constexpr int kDeadlineMs = 60000;

long now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

struct TerminalRun {
  bool started = false;
  bool timed_out = false;
  int status = -1;  // exit status, or 128 + signal
  std::string screen;  // what was written to the terminal, without carriage returns
};

// Runs argv as the session leader of a new pseudo-terminal (its standard
// streams are the terminal), waits until the screen shows `wait_for`, types
// `key` (none when it is '\0') and reads the screen to the end.
TerminalRun run_on_terminal(const std::vector<std::string>& argv, const std::string& wait_for, char key) {
  TerminalRun out;
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return out;
  char name[128];
  if (ptsname_r(master, name, sizeof name) != 0) {
    close(master);
    return out;
  }
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    if (entry.rfind("LD_PRELOAD=", 0) != 0 && entry.rfind("QELLIB_DEBUG=", 0) != 0) env.push_back(entry);
  }
  std::vector<char*> argp, envp;
  std::vector<std::string> args = argv;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    close(master);
    return out;
  }
  if (pid == 0) {
    setsid();
    int slave = open(name, O_RDWR);
    if (slave < 0 || ioctl(slave, TIOCSCTTY, 0) != 0) _exit(120);
    for (int fd = 0; fd < 3; ++fd) dup2(slave, fd);
    if (slave > 2) close(slave);
    execve(argp[0], argp.data(), envp.data());
    _exit(121);
  }
  out.started = true;
  const long deadline = now_ms() + kDeadlineMs;
  bool typed = false;
  for (;;) {
    if (!typed && key != '\0' && out.screen.find(wait_for) != std::string::npos) {
      typed = write(master, &key, 1) == 1;
    }
    long left = deadline - now_ms();
    if (left <= 0) {
      out.timed_out = true;
      break;
    }
    struct pollfd p = {master, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    char buf[4096];
    ssize_t n = read(master, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EIO: every holder of the terminal has closed it
    for (ssize_t i = 0; i < n; ++i)
      if (buf[i] != '\r') out.screen.push_back(buf[i]);
  }
  if (out.timed_out) kill(-pid, SIGKILL);
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  out.status = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1;
  close(master);
  return out;
}

// The command counts the signal. Once it has its first one it waits until
// qelrun has taken its own copy from the terminal (no longer pending), and a
// while more, so that a copy passed on would have arrived.
std::string counting_command(const char* sig) {
  return std::string(
             "import os, signal, sys, time\n"
             "sig = signal.") +
         sig +
         "\n"
         "got = []\n"
         "signal.signal(sig, lambda *a: got.append(1))\n"
         "print('armed', flush=True)\n"
         "while not got: time.sleep(0.01)\n"
         "bit = 1 << (sig - 1)\n"
         "def pending():\n"
         "    for l in open('/proc/%d/status' % os.getppid()):\n"
         "        if l.startswith(('SigPnd:', 'ShdPnd:')) and int(l.split()[1], 16) & bit: return True\n"
         "    return False\n"
         "for _ in range(500):\n"
         "    if not pending(): break\n"
         "    time.sleep(0.01)\n"
         "time.sleep(0.5)\n"
         "print('signals', len(got), flush=True)\n"
         "sys.exit(3)\n";
}

TEST(QelrunTerminal, SaysWhereEventsGoAndPassesAKeyOnOnce) {
  struct Case {
    const char* key_name;
    char key;
    const char* sig;
  } kCases[] = {
      {"^C", '\x03', "SIGINT"},
      {"^\\", '\x1c', "SIGQUIT"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.key_name);
    TerminalRun r = run_on_terminal({kQelrun, "--no-library", "--", kPython, "-c", counting_command(c.sig)},
                                    "armed\n", c.key);
    ASSERT_TRUE(r.started);
    ASSERT_FALSE(r.timed_out) << r.screen;
    EXPECT_EQ(r.status, 3) << r.screen;
    EXPECT_NE(r.screen.find("signals 1\n"), std::string::npos) << r.screen;
    size_t ready = r.screen.find("qelrun: agent ready, events to ");
    EXPECT_NE(ready, std::string::npos) << r.screen;
    EXPECT_LT(ready, r.screen.find("armed\n")) << "the line comes before the command's output\n" << r.screen;
    EXPECT_NE(r.screen.find("qelrun: exit status 3\n"), std::string::npos) << r.screen;
  }
}

// Off a terminal, and with --quiet, the line is not written: standard error
// stays the command's and the report's.
TEST(QelrunTerminal, NoReadyLineOffATerminalOrWhenQuiet) {
  RunResult piped = run_command({kQelrun, "--no-library", "--", "/bin/true"});
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.err.find("agent ready"), std::string::npos) << piped.err;
  TerminalRun quiet = run_on_terminal({kQelrun, "--quiet", "--no-library", "--", "/bin/echo", "done"}, "", '\0');
  ASSERT_TRUE(quiet.started);
  ASSERT_FALSE(quiet.timed_out) << quiet.screen;
  EXPECT_EQ(quiet.status, 0) << quiet.screen;
  EXPECT_EQ(quiet.screen, "done\n");
}

}  // namespace
}  // namespace qeltest
