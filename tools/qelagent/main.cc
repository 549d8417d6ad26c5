// qelagent: the local agent of development and tests. It listens on the audit
// socket of the runtime directory, records every line the library sends, and
// can answer request lines with a configured text or, for restricted
// destinations, from lists of addresses and names.
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tools/cli/cli.h"
#include "tools/qelagent/handler.h"
#include "tools/qelagent/server.h"
#include "tools/qelagent/tracer.h"

namespace {

constexpr const char* kAuditSocket = "/.orvane/mendrel/qelaudit.sock";
constexpr const char* kTracerSocketPath = "/.orvane/mendrel/qeltrace.sock";
// The scheduling priority the agent asks for (lower is sooner).
constexpr int kAgentNice = -10;

// Identifiers of the long-only options (getopt_long's return values).
enum : int {
  // Numbering from 256 keeps these identifiers clear of every single character getopt_long can
  // return, such as 'h', '?' and ':'.
  kLog = 256,
  kPretty,
  kReadyFd,
  kReadTimeout,
  kAnswer,
  kReply,
  kSocket,
  kRestricted,
  kRestrictedFile,
  kCrypto,
  kVersion,
  kJson,
  kEvents,
  kTracer,
  kTracerSocket,
  kBacklog,
  kSlowStart,
};

// Every option of qelagent, in the order --help lists them. Add an option
// here and handle its identifier in parse_options.
constexpr cli::OptionSpec kOptions[] = {
    {"log", kLog, "FILE", "append every received line to FILE"},
    {"pretty", kPretty, nullptr,
     "print each line on standard output: an audit event as one\nreadable line, other messages with their JSON indented"},
    {"json", kJson, nullptr,
     "print each line on standard output as one JSON object,\nits kind as the member \"kind\" (for jq)"},
    {"events", kEvents, "FILE", "append each line to FILE as one JSON object, as it arrives"},
    {"ready-fd", kReadyFd, "N", "write one byte to descriptor N once listening, then close it"},
    {"read-timeout", kReadTimeout, "MS", "give up on a silent client after MS milliseconds (2000)"},
    {"answer", kAnswer, "P=TEXT",
     "answer a line beginning with P, or a bare message P\n"
     "sent without line feed, with TEXT (repeatable)"},
    {"reply", kReply, "P=TEXT", "the same as --answer"},
    {"restricted", kRestricted, "DEST",
     "answer restricted_network: requests, with DEST (an address or\n"
     "name, '*' and '?' allowed) on the malicious list (repeatable)"},
    {"restricted-file", kRestrictedFile, "FILE", "the same for every line of FILE ('#' comments)"},
    {"crypto", kCrypto, "NAME", "answer those requests with NAME on the crypto-mining list (repeatable)"},
    {"socket", kSocket, "PATH", "listen on PATH instead of the runtime directory's socket"},
    {"tracer", kTracer, "MODE",
     "also stand in for the syscall tracer: answer each announcement\n"
     "with go, other (another message, then go), delay=MS (go after\n"
     "MS ms), silent (never answer) or close (hang up)"},
    {"tracer-socket", kTracerSocket, "PATH", "the tracer's socket (default /.orvane/mendrel/qeltrace.sock)"},
    {"backlog", kBacklog, "N", "queue at most N connections not yet taken (default: as many\nas the system allows)"},
    {"slow-start", kSlowStart, "MS:N",
     "take each of the first N connections MS ms after the one before,\n"
     "as an agent held up by other work would (to try clients against)"},
    {"help", 'h', nullptr, "print this help and exit"},
    {"version", kVersion, nullptr, "print the version and exit"},
};

// The caller picks the stream: standard output when help was asked for, standard error after a
// usage error, so that a consumer of the agent's output never reads this text as an event.
void usage(FILE* to) {
  fprintf(to,
          "usage: qelagent [options]\n"
          "Listens on %s, records every line the library sends\n"
          "and answers request lines with configured texts.\n"
          "Options (a value may also be given as --option=value):\n",
          kAuditSocket);
  cli::print_option_help(kOptions, to);
  fputs("Exit status: 0 after SIGTERM or SIGINT, 1 on a failure, 2 on a usage error.\n", to);
}

// Takes a whole decimal number from 0 to 1000000000 and leaves *out alone on failure. For "12ms"
// strtol stops at 'm', so *end is not the terminator and the text is refused. An empty string
// needs its own test, because there end already points at the terminator. A number too large for
// long comes back as LONG_MAX and fails the range test.
bool parse_int(const char* s, int* out) {
  char* end = nullptr;
  long v = strtol(s, &end, 10);
  if (s[0] == '\0' || *end != '\0' || v < 0 || v > 1000000000) return false;
  *out = static_cast<int>(v);
  return true;
}

// Holds the parsed command line, with the defaults that apply when an option is absent. main keeps
// it alive for the whole run, since the line handlers and the tracer work on the cfg inside it.
struct Options {
  std::string socket_path = kAuditSocket;
  std::string log_path;
  int ready_fd = -1;
  int read_timeout_ms = 2000;
  // A request this large leaves the limit to the kernel, which cuts the backlog given to listen
  // down to its own maximum.
  int backlog = INT_MAX;
  qelagent::SlowStart slow;
  qelagent::HandlerConfig cfg;
  bool json_stdout = false;
  std::string events_path;
  bool tracer = false;
  qelagent::TracerConfig tracer_cfg{qelagent::TracerConfig::Mode::kGo, 0, kTracerSocketPath};
};

// Tells main how to go on after parsing: kRun serves, kHelp and kVersion print and exit with 0,
// kUsageError exits with 2.
enum class Action { kRun, kHelp, kVersion, kUsageError };

// Fills opts from argv through getopt_long; a usage error is printed here.
Action parse_options(int argc, char** argv, Options* opts) {
  std::vector<option> longs = cli::long_options(kOptions);
  std::string shorts = cli::short_options(kOptions, ":");
  // Zero makes glibc's getopt_long start a fresh scan, and opterr at zero silences its own
  // messages, so only the ones below are printed.
  optind = 0;
  opterr = 0;
  for (;;) {
    int c = getopt_long(argc, argv, shorts.c_str(), longs.data(), nullptr);
    if (c == -1) break;
    switch (c) {
      case 'h':
        // Returns at once, so arguments after --help are not looked at, while a bad option before
        // it has already ended the parse.
        return Action::kHelp;
      case kVersion:
        return Action::kVersion;
      case kPretty:
        opts->cfg.pretty = true;
        break;
      case kJson:
        opts->json_stdout = true;
        break;
      case kEvents:
        opts->events_path = optarg;
        break;
      case kSocket:
        opts->socket_path = optarg;
        break;
      case kTracer:
        if (!qelagent::parse_tracer_mode(optarg, &opts->tracer_cfg)) {
          fprintf(stderr, "qelagent: --tracer wants go, other, delay=MS, silent or close, got '%s'\n", optarg);
          return Action::kUsageError;
        }
        opts->tracer = true;
        break;
      // Only sets the path; the tracer starts only when --tracer is given as well.
      case kTracerSocket:
        opts->tracer_cfg.path = optarg;
        break;
      case kLog:
        opts->log_path = optarg;
        break;
      case kReadyFd:
      case kReadTimeout:
        if (!parse_int(optarg, c == kReadyFd ? &opts->ready_fd : &opts->read_timeout_ms)) {
          fprintf(stderr, "qelagent: %s wants a number, got '%s'\n", argv[optind - 1], optarg);
          return Action::kUsageError;
        }
        break;
      case kBacklog:
        if (!parse_int(optarg, &opts->backlog)) {
          fprintf(stderr, "qelagent: --backlog wants a number, got '%s'\n", optarg);
          return Action::kUsageError;
        }
        break;
      case kSlowStart: {
        // Splits at the first colon: "50:3" gives pause_ms 50 and count 3. A missing number on
        // either side reaches parse_int as an empty string and is refused.
        const char* colon = strchr(optarg, ':');
        if (colon == nullptr || !parse_int(std::string(optarg, static_cast<size_t>(colon - optarg)).c_str(),
                                           &opts->slow.pause_ms) ||
            !parse_int(colon + 1, &opts->slow.count)) {
          fprintf(stderr, "qelagent: --slow-start wants MS:N, got '%s'\n", optarg);
          return Action::kUsageError;
        }
        break;
      }
      case kAnswer:
      case kReply: {
        // The first '=' ends the prefix, so the text may hold more of them: "a=b=c" answers lines
        // beginning with "a" with "b=c". A prefix itself cannot contain '='.
        const char* eq = strchr(optarg, '=');
        if (eq == nullptr) {
          fprintf(stderr, "qelagent: --answer wants PREFIX=TEXT, got '%s'\n", optarg);
          return Action::kUsageError;
        }
        opts->cfg.answers.emplace_back(std::string(optarg, static_cast<size_t>(eq - optarg)),
                                       std::string(eq + 1));
        break;
      }
      case kRestricted:
      case kCrypto:
        (c == kCrypto ? opts->cfg.restricted.crypto : opts->cfg.restricted.destinations).emplace_back(optarg);
        // Either list is enough to turn the answers on; a request about the list left empty then
        // gets 0 rather than silence.
        opts->cfg.answer_restricted = true;
        break;
      case kRestrictedFile: {
        std::string error;
        if (!qelagent::read_restricted_file(optarg, &opts->cfg.restricted.destinations, &error)) {
          fprintf(stderr, "qelagent: --restricted-file: %s\n", error.c_str());
          return Action::kUsageError;
        }
        // Set even when the file held only comments, in which case requests are answered with no
        // match.
        opts->cfg.answer_restricted = true;
        break;
      }
      // getopt_long reports a missing value as ':' instead of '?' when the short option string
      // starts with a colon, which lets this message differ from the one for an unknown option.
      case ':':
        fprintf(stderr, "qelagent: option %s wants a value\n", argv[optind - 1]);
        return Action::kUsageError;
      default:
        fprintf(stderr, "qelagent: bad argument: %s\n", argv[optind - 1]);
        return Action::kUsageError;
    }
  }
  // getopt_long moves plain arguments behind the options, so they are found only here, after every
  // option has been read.
  if (optind < argc) {
    fprintf(stderr, "qelagent: bad argument: %s\n", argv[optind]);
    return Action::kUsageError;
  }
  return Action::kRun;
}

}  // namespace

int main(int argc, char** argv) {
  Options opts;
  // Parsing finishes before the sockets, the log or the event file are touched, so a usage error
  // leaves none of them behind.
  switch (parse_options(argc, argv, &opts)) {
    case Action::kHelp:
      usage(stdout);
      return 0;
    case Action::kVersion:
      cli::print_version("qelagent", stdout);
      return 0;
    case Action::kUsageError:
      usage(stderr);
      return 2;
    case Action::kRun:
      break;
  }
  qelagent::HandlerConfig& cfg = opts.cfg;
  // Only --json clashes with --pretty; --events writes to a file of its own and may be combined
  // with it.
  if (opts.json_stdout && cfg.pretty) {
    fputs("qelagent: --json and --pretty both write standard output; give one\n", stderr);
    return 2;
  }
  if (opts.json_stdout) cfg.json_fd = STDOUT_FILENO;
  if (!opts.events_path.empty()) {
    // O_APPEND puts each write at the current end, so a restarted agent adds to an existing file
    // instead of overwriting it.
    cfg.json_fd = open(opts.events_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (cfg.json_fd < 0) {
      fprintf(stderr, "qelagent: cannot open %s: %s\n", opts.events_path.c_str(), strerror(errno));
      return 1;
    }
  }
  if (!opts.log_path.empty()) {
    cfg.log_fd = open(opts.log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (cfg.log_fd < 0) {
      fprintf(stderr, "qelagent: cannot open %s: %s\n", opts.log_path.c_str(), strerror(errno));
      return 1;
    }
  }
  qelagent::Server server(opts.read_timeout_ms, opts.backlog, opts.slow);
  // Must come before start_tracer and output_start: threads inherit the signal mask, and one
  // started earlier could still be killed by SIGTERM instead of leaving it to the server's loop.
  if (!server.catch_stop_signals()) return 1;
  // The handlers hold cfg by reference. That works because opts is declared before server and so
  // is destroyed after it. From here on, each early return also runs the server's destructor,
  // which removes the socket again.
  if (!server.add_listener(
          opts.socket_path, [&cfg](std::string_view line) { return qelagent::handle_line(cfg, line); },
          [&cfg](std::string_view text) { return qelagent::handle_unterminated(cfg, text); }))
    return 1;
  if (opts.tracer && !qelagent::start_tracer(opts.tracer_cfg, &cfg)) return 1;
  // The byte goes out only after the sockets are listening, so whoever waits for it can connect at
  // once; the connection queues until run takes it. A failed write is reported but does not stop
  // the agent.
  if (opts.ready_fd >= 0) {
    char c = 'r';
    if (write(opts.ready_fd, &c, 1) != 1) perror("qelagent: ready-fd");
    close(opts.ready_fd);
  }
  // Every process of the workload waits on this one for its events: ahead
  // of them on a busy machine, so that a burst is taken within the time a
  // client waits (best effort; an unprivileged agent keeps its priority).
  if (setpriority(PRIO_PROCESS, 0, kAgentNice) != 0 && errno != EACCES && errno != EPERM)
    perror("qelagent: setpriority");
  // Lines recorded before this call are written directly, later ones through the queue, so nothing
  // depends on the writer thread during setup.
  qelagent::output_start();
  int rc = server.run();
  // The tracer was given the same cfg, so it is stopped while the output thread still runs.
  qelagent::stop_tracer();
  // Flushes the queue first, because a write that fails during the flush must still count in the
  // json_output_failed test below.
  qelagent::output_stop();
  // Lost events are a failure of the run, even when the agent itself ran well.
  return rc == 0 && qelagent::json_output_failed() ? 1 : rc;
}
