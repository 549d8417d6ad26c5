// Helpers of the end-to-end tests: running commands through qelrun, and
// driving a qelagent of its own for the agent's tests.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "support/test_util.h"

namespace qeltest {

inline constexpr const char* kQelrun = QEL_BUILD_DIR "/bin/qelrun";
inline constexpr const char* kQelagent = QEL_BUILD_DIR "/bin/qelagent";
inline constexpr const char* kPython = "/usr/bin/python3";

struct QelrunOptions {
  bool library = true;                  // false: --no-library
  bool quiet = true;                    // --quiet
  std::vector<std::string> env;         // --env NAME=VALUE entries
  std::vector<std::string> setup;       // --setup commands
  std::string policy_dir;               // --policy DIR
  std::vector<std::string> extra_args;  // further runner options, placed before "--"
  int timeout_ms = kRunTimeoutMs;
};

struct QelrunResult : RunResult {
  std::vector<std::string> events;  // lines the agent received (--events)
};

// Runs command through qelrun and collects status, both streams and the
// agent's lines. The caller's QELLIB_DEBUG and LD_PRELOAD are not passed on,
// so only opts decide what the command sees.
QelrunResult run_qelrun(const std::vector<std::string>& command, const QelrunOptions& opts = {});

// A command (Python) that sends each message, with a line feed, to the agent
// socket under /.orvane over a connection of its own.
std::vector<std::string> agent_client_command(const std::vector<std::string>& messages);

// The 8-byte mode record: runtime protection on, policies enforcing or
// (enforce false) audit only.
std::string mode_record(bool enforce = true);

// An image profile without rules, enabled and enforcing, named `name`, for
// the users of `uids` (blank-framed decimal ids, or empty for everyone).
// With qeltrace non-zero the profile asks for syscall tracing.
std::string minimal_image_profile(const std::string& name, const std::string& uids = "",
                                  uint32_t qeltrace = 0);

// A setup job for QelrunOptions::setup that changes the workload from
// outside the library once the program asks: when `flag_dir`/go appears
// (or after a minute), /.orvane/next.info replaces the container
// information whole, as an outside writer replaces a file.
inline std::string replace_cont_info_when_asked(const std::string& flag_dir) {
  return "( i=0; while [ ! -e " + flag_dir + "/go ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done; "
         "cp /.orvane/next.info /.orvane/cont/cont.info.tmp && "
         "mv /.orvane/cont/cont.info.tmp /.orvane/cont/cont.info ) >/dev/null 2>&1 &";
}

// The sanitizer runtimes this test program has loaded (none in an ordinary
// build), in the order the loader wants them: first in LD_PRELOAD.
std::vector<std::string> loaded_sanitizer_runtimes();

// The multicall binary the applet tests use. The library judges a multicall
// binary only when it runs with the library, so it must be dynamically
// linked; a static busybox would run without the library at all.
inline constexpr const char* kBusybox = "/usr/bin/busybox";

// Empty when kBusybox is an executable, dynamically linked ELF program, else
// why it is not (for the skip message of the tests that need it).
std::string busybox_missing();

// Skips the test when the machine has no dynamically linked busybox.
#define QEL_NEEDS_DYNAMIC_BUSYBOX()                                                   \
  do {                                                                               \
    const std::string qel_why_ = ::qeltest::busybox_missing();                       \
    if (!qel_why_.empty()) GTEST_SKIP() << "needs a dynamically linked busybox: " << qel_why_; \
  } while (0)

// Skips the test in a sanitizer build when the programs it runs get an
// LD_PRELOAD entry that names the library alone (the library's restored
// entry, the serverless copy): the sanitizer's runtime must come first in
// that list, or the loader refuses to start the program.
#define QEL_SKIP_WHEN_PRELOAD_IS_REWRITTEN()                                              \
  do {                                                                                   \
    if (!::qeltest::loaded_sanitizer_runtimes().empty())                                 \
      GTEST_SKIP() << "sanitizer build: the programs here get a preload list that names " \
                      "the library without the sanitizer's runtime";                     \
  } while (0)

// True in a thread-checker build (its runtime is loaded).
bool thread_checker_loaded();

// Skips the test in a thread-checker build, saying why (a string literal).
#define QEL_SKIP_UNDER_THREAD_CHECKER(why)                                     \
  do {                                                                        \
    if (::qeltest::thread_checker_loaded()) GTEST_SKIP() << "thread-checker build: " why; \
  } while (0)

// Skips the test in a thread-checker build: its runtime turns vfork into
// fork, so a child no longer shares the program's memory and the paths the
// library keeps for such children are never taken.
#define QEL_SKIP_WHEN_VFORK_IS_FORK() QEL_SKIP_UNDER_THREAD_CHECKER("vfork runs as fork, nothing is shared")

inline constexpr const char* kLibraryPath = QEL_BUILD_DIR "/lib/qellib.so";

// "LD_PRELOAD=" naming `libs` (the built library by default) after the
// sanitizer runtimes of a sanitizer build, for commands that preload the
// library themselves.
std::string preload_entry(const std::string& libs = kLibraryPath);

// Lines of text without their line feeds.
std::vector<std::string> split_lines(const std::string& text);

// Connects to the UNIX stream socket at path and sends data. With reply
// non-null it then waits (at most 10 s) for an answer without closing its
// side first; otherwise it closes. False when connecting or sending failed.
bool send_to_socket(const std::string& path, const std::string& data, std::string* reply = nullptr);

// A qelagent started on a socket of its own, standard output to a file.
class AgentProcess {
 public:
  AgentProcess() = default;
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  // Starts the agent with --socket, --log, --ready-fd and args, and waits (at
  // most 10 s) until it is ready. False when it exited or did not get ready.
  bool start(const std::string& socket, const std::string& log, const std::string& out_file,
             const std::vector<std::string>& args = {});
  // Sends SIGTERM and reaps it (at most 20 s). Returns its exit status,
  // 128 + signal, or -1 when it had to be killed.
  int stop();
  // Waits (at most 20 s) for an agent that ends by itself; same results.
  int wait_exit();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

}  // namespace qeltest
