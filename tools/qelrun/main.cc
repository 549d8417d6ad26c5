// qelrun: runs one command under the library, the way the tests and the demo
// do: private mount namespace, fresh runtime directory at /.orvane, the local
// agent listening on its socket, and a report of what the agent received.
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "tools/cli/cli.h"
#include "tools/common/events.h"
#include "tools/common/learn.h"
#include "tools/common/load_report.h"
#include "tools/common/mode_files.h"
#include "tools/qelrun/options.h"
#include "tools/qelrun/process.h"
#include "tools/qelrun/sandbox.h"
#include "tools/qelrun/sanitizer.h"
#include "tools/qelrun/serverless.h"

namespace {

// Status of qelrun's own failures, apart from any status of the command.
constexpr int kRunnerFailed = 125;

std::string current_dir() {
  char buf[PATH_MAX];
  return getcwd(buf, sizeof buf) != nullptr ? buf : "";
}

// Directory of this executable, where the agent is installed too.
std::string self_dir() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  buf[n] = '\0';
  std::string p(buf);
  return p.substr(0, p.rfind('/'));
}

// Absolute path of the library to preload, or an empty text with a message.
std::string resolve_library(const qelrun::Options& opts) {
  std::string want = opts.library.empty() ? self_dir() + "/../lib/qellib.so" : opts.library;
  char buf[PATH_MAX];
  if (realpath(want.c_str(), buf) == nullptr) {
    fprintf(stderr, "qelrun: library %s: %s (use --library PATH or --no-library)\n", want.c_str(),
            strerror(errno));
    return "";
  }
  return buf;
}

std::vector<std::string> read_lines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path, std::ios::binary);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

int exit_code_of(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return kRunnerFailed;
}

void report(int wait_status, const std::vector<std::string>& events) {
  qeltools::EventSummary summary;
  for (const auto& e : events) summary.add(e);
  if (WIFEXITED(wait_status)) {
    fprintf(stderr, "qelrun: exit status %d\n", WEXITSTATUS(wait_status));
  } else if (WIFSIGNALED(wait_status)) {
    int sig = WTERMSIG(wait_status);
    const char* name = sigabbrev_np(sig);
    fprintf(stderr, "qelrun: killed by signal %d (SIG%s)\n", sig, name != nullptr ? name : "?");
  }
  summary.print(stderr, "qelrun: ");
}

// The library's load pass over the runtime directory before anything runs:
// one summary line and every warning on standard error. False when --strict
// turns a warning into the refusal to run.
bool check_policies(const qelrun::Options& opts, const qelrun::WorkDir& wd) {
  qeltools::LoadReport report = qeltools::check_runtime_dir(wd.runtime);
  if (!opts.quiet) {
    fprintf(stderr, "qelrun: %s\n", report.summary.c_str());
    for (const std::string& w : report.warnings) fprintf(stderr, "qelrun: warning: %s\n", w.c_str());
  }
  if (opts.strict && !report.warnings.empty()) {
    fprintf(stderr, "qelrun: --strict: %zu warning%s about the policies; the command is not run\n",
            report.warnings.size(), report.warnings.size() == 1 ? "" : "s");
    return false;
  }
  return true;
}

// Writes the policy a learning run calls for; false with a message when the
// file cannot be written.
bool write_learned(const qelrun::Options& opts, const std::vector<std::string>& events) {
  // The runner starts the command itself, out of the library's sight.
  std::vector<std::string> started;
  std::string self = qeltools::resolve_program(opts.command[0]);
  if (!self.empty()) started.push_back(self);
  qeltools::LearnedPolicy p = qeltools::learn_policy(events, started, "learned");
  std::ofstream out(opts.learn_file, std::ios::binary | std::ios::trunc);
  out << p.json;
  if (!out) {
    fprintf(stderr, "qelrun: cannot write the learned policy to %s\n", opts.learn_file.c_str());
    return false;
  }
  fprintf(stderr, "qelrun: learned policy in %s: %zu allow_executables, %zu readonly_files\n",
          opts.learn_file.c_str(), p.executables.size(), p.readonly_dirs.size());
  return true;
}

// Everything between the work directory's creation and its removal.
int run_in_runtime(const qelrun::Options& opts, const qelrun::WorkDir& wd) {
  std::string library;
  if (!opts.learn_file.empty()) {
    std::string err;
    if (!qeltools::write_learning_runtime(wd.runtime, &err)) {
      fprintf(stderr, "qelrun: %s\n", err.c_str());
      return kRunnerFailed;
    }
  }
  if (opts.use_library) {
    library = resolve_library(opts);
    if (library.empty()) return kRunnerFailed;
    if (opts.audit && !qeltools::write_mode_files(wd.runtime, qeltools::Mode::kAudit, false)) return kRunnerFailed;
    if (!check_policies(opts, wd)) return kRunnerFailed;
  }
  if (opts.serverless && !qelrun::prepare_function(opts.function_dir, library, self_dir(), wd))
    return kRunnerFailed;
  // An events file that cannot be written fails the run before it starts.
  if (!opts.events_file.empty() && opts.events_file != "-") {
    int fd = open(opts.events_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      fprintf(stderr, "qelrun: cannot write events to %s: %s\n", opts.events_file.c_str(), strerror(errno));
      return kRunnerFailed;
    }
    close(fd);
  }
  if (!qelrun::mount_runtime(wd)) return kRunnerFailed;
  if (!qelrun::apply_binds(opts.binds)) return kRunnerFailed;
  pid_t agent = qelrun::start_agent(self_dir() + "/qelagent", wd.events_log, opts.pretty, opts.events_file,
                                    opts.agent_args);
  if (agent < 0) return kRunnerFailed;
  // On a terminal, say where the events go before the command's output
  // begins.
  if (!opts.quiet && isatty(STDERR_FILENO))
    fprintf(stderr, "qelrun: agent ready, events to %s\n",
            opts.events_file.empty()  ? "this report at the end (--events FILE for each as it comes)"
            : opts.events_file == "-" ? "standard output"
                                      : opts.events_file.c_str());
  if (opts.serverless && !qelrun::mount_private_tmp(wd, {self_dir(), current_dir(), opts.chdir})) {
    qelrun::stop_agent(agent);
    return kRunnerFailed;
  }

  for (const auto& cmd : opts.setup) {
    int st = qelrun::run_setup(cmd);
    if (st != 0) {
      fprintf(stderr, "qelrun: set-up command failed (wait status %d): %s\n", st, cmd.c_str());
      qelrun::stop_agent(agent);
      if (opts.serverless) qelrun::unmount_private_tmp();
      return kRunnerFailed;
    }
  }

  std::vector<std::string> extra;
  if (opts.serverless) {
    // The program loads the hook library itself once it runs.
    extra.push_back(std::string("TAVIK_FNWARDEN_DIR=") + qelrun::kFunctionDir);
  } else if (opts.use_library) {
    std::string preload;
    std::vector<std::string> runtimes = qelrun::sanitizer_runtimes();
    for (const auto& r : runtimes) preload += r + ":";
    extra.push_back("LD_PRELOAD=" + preload + library);
    // Leaks of the programs under test are theirs, not the library's.
    if (!runtimes.empty() && getenv("ASAN_OPTIONS") == nullptr)
      extra.push_back("ASAN_OPTIONS=detect_leaks=0");
  }
  extra.insert(extra.end(), opts.env.begin(), opts.env.end());
  std::vector<std::string> env = qelrun::build_env({"LD_PRELOAD"}, extra);
  fflush(stdout);
  int st = qelrun::run_command(opts.command, env, opts.chdir);

  bool agent_ok = qelrun::stop_agent(agent);
  if (opts.serverless) qelrun::unmount_private_tmp();
  std::vector<std::string> events = read_lines(wd.events_log);
  if (!opts.raw_events_file.empty()) {
    std::ofstream out(opts.raw_events_file, std::ios::binary | std::ios::trunc);
    for (const auto& e : events) out << e << '\n';
    if (!out) {
      fprintf(stderr, "qelrun: cannot write %s\n", opts.raw_events_file.c_str());
      return kRunnerFailed;
    }
  }
  if (!opts.learn_file.empty() && !write_learned(opts, events)) return kRunnerFailed;
  if (!opts.quiet) report(st, events);
  if (st < 0) return kRunnerFailed;
  if (!agent_ok) {
    fputs("qelrun: warning: events may be incomplete\n", stderr);
    if (!opts.events_file.empty()) {
      fprintf(stderr, "qelrun: the events could not all be written to %s\n", opts.events_file.c_str());
      return kRunnerFailed;
    }
  }
  return exit_code_of(st);
}

}  // namespace

int main(int argc, char** argv) {
  qelrun::Options opts;
  qelrun::Action action = qelrun::Action::kRun;
  if (!qelrun::parse_options(argc, argv, &opts, &action)) {
    qelrun::print_usage(stderr);
    return kRunnerFailed;
  }
  if (action == qelrun::Action::kHelp) {
    qelrun::print_usage(stdout);
    return 0;
  }
  if (action == qelrun::Action::kVersion) {
    cli::print_version("qelrun", stdout);
    return 0;
  }
  if (!qelrun::enter_private_mount_ns()) return kRunnerFailed;
  if (opts.net && !qelrun::enter_private_net_ns()) return kRunnerFailed;
  qelrun::WorkDir wd;
  if (!qelrun::make_work_dir(opts.policy_dir, &wd)) {
    qelrun::remove_work_dir(wd);
    return kRunnerFailed;
  }
  int code = run_in_runtime(opts, wd);
  if (opts.keep)
    fprintf(stderr, "qelrun: runtime directory kept in %s\n", wd.runtime.c_str());
  else
    qelrun::remove_work_dir(wd);
  return code;
}
