/*
 * Runs programs for the tests as child processes and hands back what they did. A qelrun command is
 * assembled as one argument list and its event file is read after the run, while a qelagent is
 * forked, awaited through a pipe and later reaped. The agent's process id is the state its methods
 * share: positive from the fork until the child has been reaped. Failures come back as false, -1
 * or a reason text, so the calling test decides what they mean. The rest prepares inputs for such
 * runs or checks what the machine and the test program offer.
 */
#include "e2e/runner.h"

#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "tools/common/mode_files.h"
#include "tools/common/profile_writer.h"

namespace qeltest {
namespace {

constexpr int kReadyMs = 10000;
constexpr int kExitMs = 20000;
constexpr int kReplyMs = 10000;

// Reaps pid within ms; the wait status, or -1 after killing it.
int reap_within(pid_t pid, int ms) {
  int st = 0;
  // Time is counted in sleeps of 5 ms, not read from a clock, so the real limit is somewhat longer
  // than ms. The child is polled before the first sleep, so one that has already ended costs no
  // wait.
  for (int waited = 0;; waited += 5) {
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return -1;
    if (waited >= ms) {
      kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
      return -1;
    }
    struct timespec ts = {0, 5 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
  // Death by a signal is folded into the exit status as a shell does it: SIGTERM, 15, gives 143.
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

}  // namespace

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    // A last line without a line feed still counts, and a final line feed adds no empty entry:
    // "a\n\nb\n" gives "a", "" and "b".
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

QelrunResult run_qelrun(const std::vector<std::string>& command, const QelrunOptions& opts) {
  TempDir tmp;
  std::string events = tmp.path() + "/events";
  // env drops the two variables before qelrun starts, so the runner itself does not see them
  // either; values a test wants go in through --env below.
  std::vector<std::string> argv = {"/usr/bin/env", "-u", "QELLIB_DEBUG", "-u", "LD_PRELOAD",
                                   kQelrun, "--raw-events", events};
  if (!opts.library) argv.push_back("--no-library");
  if (opts.quiet) argv.push_back("--quiet");
  if (!opts.policy_dir.empty()) {
    argv.push_back("--policy");
    argv.push_back(opts.policy_dir);
  }
  for (const auto& e : opts.env) {
    argv.push_back("--env");
    argv.push_back(e);
  }
  for (const auto& s : opts.setup) {
    argv.push_back("--setup");
    argv.push_back(s);
  }
  argv.insert(argv.end(), opts.extra_args.begin(), opts.extra_args.end());
  argv.push_back("--");
  argv.insert(argv.end(), command.begin(), command.end());
  QelrunResult r;
  // Assigns only the RunResult base of r; the events are read once the command is over and while
  // tmp still exists.
  static_cast<RunResult&>(r) = run_command(argv, {}, opts.timeout_ms);
  r.events = split_lines(read_file(events));
  return r;
}

std::vector<std::string> agent_client_command(const std::vector<std::string>& messages) {
  std::string code =
      "import socket, sys\n"
      "for m in sys.argv[1:]:\n"
      "  s = socket.socket(socket.AF_UNIX)\n"
      "  s.connect('/.orvane/mendrel/qelaudit.sock')\n"
      "  s.sendall(m.encode() + b'\\n')\n"
      "  s.close()\n";
  // The messages travel as arguments of the program, not inside its source, so quotes or
  // backslashes in them need no escaping.
  std::vector<std::string> argv = {kPython, "-c", code};
  argv.insert(argv.end(), messages.begin(), messages.end());
  return argv;
}

bool send_to_socket(const std::string& path, const std::string& data, std::string* reply) {
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  // The terminating zero must fit as well, so a path exactly as long as sun_path is refused.
  if (path.size() >= sizeof addr.sun_path) return false;
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0;
  size_t off = 0;
  while (ok && off < data.size()) {
    // MSG_NOSIGNAL turns a peer that has closed into an EPIPE error; a SIGPIPE would end the whole
    // test program. A short send continues from off.
    ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) off += static_cast<size_t>(n);
  }
  if (ok && reply != nullptr) {
    reply->clear();
    char buf[4096];
    for (;;) {
      struct pollfd p = {fd, POLLIN, 0};
      // The limit applies to each wait, so every chunk received starts it anew. Silence or the
      // peer's close ends the loop without changing ok: true with an empty reply is possible.
      int r = poll(&p, 1, kReplyMs);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      reply->append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  return ok;
}

AgentProcess::~AgentProcess() {
  // The test matters: kill with -1, the value after a reap, would signal every process the user
  // may signal.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

bool AgentProcess::start(const std::string& socket, const std::string& log,
                         const std::string& out_file, const std::vector<std::string>& args) {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return false;
  std::vector<std::string> argv = {kQelagent, "--socket", socket, "--log", log, "--ready-fd",
                                   std::to_string(ready[1])};
  argv.insert(argv.end(), args.begin(), args.end());
  // Pointers into argv's strings, so argv must not change from here on. The list is built before
  // the fork, which leaves the child no memory to allocate.
  std::vector<char*> argp;
  for (auto& a : argv) argp.push_back(a.data());
  argp.push_back(nullptr);
  pid_ = fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    // Only the write end survives the exec; the read end keeps its close-on-exec flag.
    fcntl(ready[1], F_SETFD, 0);
    int out = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out >= 0) dup2(out, STDOUT_FILENO);
    execv(argp[0], argp.data());
    _exit(127);
  }
  // With the parent's copy closed, an agent that dies early leaves no writer, and the poll below
  // returns at once instead of running out its time.
  close(ready[1]);
  struct pollfd p = {ready[0], POLLIN, 0};
  int r;
  while ((r = poll(&p, 1, kReadyMs)) < 0 && errno == EINTR) {
  }
  char c;
  // poll also reports a hangup, so only a byte actually read means ready. On false pid_ stays set,
  // and the destructor still kills and reaps the child.
  bool up = r == 1 && read(ready[0], &c, 1) == 1;
  close(ready[0]);
  return up;
}

int AgentProcess::stop() {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  return wait_exit();
}

int AgentProcess::wait_exit() {
  if (pid_ <= 0) return -1;
  int st = reap_within(pid_, kExitMs);
  // The child has been reaped and its number may be reused, so it must not be signalled again.
  pid_ = -1;
  return st;
}

std::string minimal_image_profile(const std::string& name, const std::string& uids, uint32_t qeltrace) {
  qeltools::ProfileSpec s = qeltools::simple_profile_spec(name);
  s.uids = uids;
  s.qeltrace = qeltrace;
  return qeltools::write_profile(s).bytes;
}

std::vector<std::string> loaded_sanitizer_runtimes() {
  // One list per runtime name keeps the result in the order of kNames, whatever order the loader
  // reports.
  std::vector<std::string> found[3];
  dl_iterate_phdr(
      [](struct dl_phdr_info* info, size_t, void* data) {
        auto* lists = static_cast<std::vector<std::string>*>(data);
        std::string path = info->dlpi_name != nullptr ? info->dlpi_name : "";
        // Without a slash rfind gives npos, and adding 1 wraps to 0, which keeps the whole name.
        // The prefix match below accepts versioned names such as libasan.so.8.
        std::string base = path.substr(path.rfind('/') + 1);
        const char* kNames[] = {"libasan.so", "libtsan.so", "libubsan.so"};
        for (int i = 0; i < 3; ++i)
          if (!path.empty() && path[0] == '/' && base.rfind(kNames[i], 0) == 0) lists[i].push_back(path);
        return 0;
      },
      found);
  std::vector<std::string> out;
  for (auto& l : found) out.insert(out.end(), l.begin(), l.end());
  return out;
}

bool thread_checker_loaded() {
  for (const auto& r : loaded_sanitizer_runtimes())
    if (r.find("/libtsan.so") != std::string::npos) return true;
  return false;
}

std::string preload_entry(const std::string& libs) {
  std::string out = "LD_PRELOAD=";
  for (const auto& r : loaded_sanitizer_runtimes()) out += r + ":";
  return out + libs;
}

std::string mode_record(bool enforce) {
  qeltools::ModeRecord m;
  m.enforce = enforce ? 1 : 0;
  return qeltools::mode_record_bytes(m);
}

std::string busybox_missing() {
  if (access(kBusybox, X_OK) != 0) return std::string(kBusybox) + " is not an executable file";
  std::string bytes = read_file(kBusybox);
  Elf64_Ehdr eh;
  if (bytes.size() < sizeof eh || memcmp(bytes.data(), ELFMAG, SELFMAG) != 0 ||
      bytes[EI_CLASS] != ELFCLASS64)
    return std::string(kBusybox) + " is not a 64-bit ELF program";
  memcpy(&eh, bytes.data(), sizeof eh);
  for (uint64_t i = 0; i < eh.e_phnum; ++i) {
    uint64_t at = eh.e_phoff + i * sizeof(Elf64_Phdr);
    // A program header table that runs past the end of the file ends the search, and the file is
    // then reported as statically linked.
    if (at + sizeof(Elf64_Phdr) > bytes.size()) break;
    Elf64_Phdr ph;
    memcpy(&ph, bytes.data() + at, sizeof ph);
    // PT_INTERP names the dynamic loader, the one that acts on LD_PRELOAD.
    if (ph.p_type == PT_INTERP) return "";
  }
  return std::string(kBusybox) + " is statically linked";
}

}  // namespace qeltest
