/*
 * Turns qelrun's argument vector into an Options record, driven by one table. kOptions feeds both
 * the help text and, through the cli helpers, the descriptions getopt_long works from, so the two
 * cannot drift apart. parse_options walks the options first, storing values and refusing malformed
 * ones on the spot, then takes the remaining words as the command, and last refuses combinations
 * that contradict each other. Reasons for a refusal go to standard error; the caller sees only
 * false.
 */
#include <getopt.h>
#include <stdio.h>
#include <string.h>

#include "tools/cli/cli.h"
#include "tools/qelrun/options.h"

namespace qelrun {
namespace {

// Identifiers of the long-only options (getopt_long's return values).
enum : int {
  // Starts above every character value, so that no identifier can equal 'h' or the ':' and '?'
  // that getopt_long returns for errors. The rest count up from here: kLibrary is 257.
  kPolicy = 256,
  kLibrary,
  kNoLibrary,
  kEnv,
  kSetup,
  kEvents,
  kPretty,
  kQuiet,
  kKeep,
  kVersion,
  kStrict,
  kAudit,
  kFunction,
  kRawEvents,
  kNet,
  kAgentArg,
  kBind,
  kRoBind,
  kChdir,
  kLearn,
};

// Every option of qelrun, in the order --help lists them. Add an option
// here and handle its identifier in parse_options.
constexpr cli::OptionSpec kOptions[] = {
    {"policy", kPolicy, "DIR", "copy DIR into the runtime directory"},
    {"library", kLibrary, "PATH", "preload PATH (default: ../lib/qellib.so beside qelrun)"},
    {"no-library", kNoLibrary, nullptr, "run the command without the library"},
    {"env", kEnv, "NAME=VAL", "add NAME=VAL to the command's environment (repeatable)"},
    {"setup", kSetup, "CMD",
     "run the shell command CMD once /.orvane is mounted,\n"
     "before the command (repeatable; its output goes to stderr)"},
    {"events", kEvents, "FILE",
     "write every event to FILE as it arrives, one JSON object per\nline with its kind as \"kind\" (\"-\": standard output)"},
    {"bind", kBind, "SRC:DST", "mount SRC over the existing DST for the command (repeatable)"},
    {"ro-bind", kRoBind, "SRC:DST", "the same, read-only"},
    {"chdir", kChdir, "DIR", "run the command in DIR"},
    {"learn", kLearn, "OUT.json",
     "run the command in profiling mode (nothing refused) and write the\n"
     "runtime policy that allows what it ran to OUT.json"},
    {"raw-events", kRawEvents, "FILE", "write the received lines, as they came, to FILE at the end"},
    {"pretty", kPretty, nullptr, "let the agent pretty-print what it receives (on stderr)"},
    {"strict", kStrict, nullptr,
     "treat every warning about the policies as an error:\nexit 125 before the command starts"},
    {"audit", kAudit, nullptr, "run the policies audit only (warn, refuse nothing)"},
    {"net", kNet, nullptr,
     "run in a private network namespace with only the loopback\n"
     "interface, up (every 127.x.y.z address is local there)"},
    {"agent-arg", kAgentArg, "ARG", "pass ARG on to qelagent, e.g. --agent-arg=--restricted=10.0.0.1\n(repeatable)"},
    {"quiet", kQuiet, nullptr, "no report and no policy summary"},
    {"keep", kKeep, nullptr, "keep the runtime directory and print where it is"},
    {"function", kFunction, "DIR",
     "run the command the serverless way: without LD_PRELOAD, with\n"
     "TAVIK_FNWARDEN_DIR naming a function directory that holds DIR's files,\n"
     "the library, lambdahooks.so and an audit program that hands events to\n"
     "the agent (lines \"fnaudit:...\"); the command loads lambdahooks.so\n"
     "itself. The command's /tmp is private"},
    {"help", 'h', nullptr, "print this help and exit"},
    {"version", kVersion, nullptr, "print the version and exit"},
};

}  // namespace

// The stream is a parameter because main sends requested help to standard output and the usage
// after a bad command line to standard error. Only the option list comes from kOptions; the exit
// statuses are written out by hand and have to be kept in step with kRunnerFailed and the _exit
// values in run_command.
void print_usage(FILE* to) {
  fputs(
      "usage: qelrun [options] [--] command [args...]\n"
      "Runs command with the library preloaded, in a private mount namespace whose\n"
      "/.orvane is a fresh runtime directory served by qelagent, then reports the\n"
      "exit status and a summary of the events the agent received.\n"
      "Options (a value may also be given as --option=value):\n",
      to);
  cli::print_option_help(kOptions, to);
  fputs("Exit status: the command's own status, 128+N when it was killed by signal N,\n"
        "125 when qelrun itself failed, 126 when the command could not be run, 127 when\n"
        "it was not found.\n",
        to);
}

// Fills opts while scanning, so after a false return it may be half filled. When a single-valued
// option is repeated the last one wins; --env, --setup, --agent-arg and the two bind options
// accumulate in order.
bool parse_options(int argc, char** argv, Options* opts, Action* action) {
  *action = Action::kRun;
  // Must stay alive through the loop, since getopt_long reads the array on each call.
  std::vector<option> longs = cli::long_options(kOptions);
  // "+": options end at the first operand, so the command's own options are
  // left alone; ":" lets us word the message of a missing value ourselves.
  std::string shorts = cli::short_options(kOptions, "+:");
  // Zero instead of 1 makes glibc read the leading '+' again and forget any position inside a
  // group of short options.
  optind = 0;  // a fresh scan, also when called more than once
  opterr = 0;
  for (;;) {
    int longindex = -1;
    int c = getopt_long(argc, argv, shorts.c_str(), longs.data(), &longindex);
    if (c == -1) break;
    switch (c) {
      case 'h':
        *action = Action::kHelp;
        // Returns at once, so no command is needed and later words are not looked at: "--help
        // --bogus" prints the help, while "--bogus --help" is an error.
        return true;
      case kVersion:
        *action = Action::kVersion;
        return true;
      case kNoLibrary:
        opts->use_library = false;
        break;
      case kQuiet:
        opts->quiet = true;
        break;
      case kKeep:
        opts->keep = true;
        break;
      case kPretty:
        opts->pretty = true;
        break;
      case kStrict:
        opts->strict = true;
        break;
      case kAudit:
        opts->audit = true;
        break;
      case kNet:
        opts->net = true;
        break;
      case kAgentArg:
        opts->agent_args.emplace_back(optarg);
        break;
      case kPolicy:
        opts->policy_dir = optarg;
        break;
      case kLibrary:
        opts->library = optarg;
        break;
      case kFunction:
        // A flag of its own, because the directory may be empty: "--function=" still selects this
        // way of running.
        opts->serverless = true;
        opts->function_dir = optarg;
        break;
      case kEvents:
        opts->events_file = optarg;
        break;
      case kRawEvents:
        opts->raw_events_file = optarg;
        break;
      case kSetup:
        opts->setup.emplace_back(optarg);
        break;
      case kBind:
      case kRoBind: {
        // The last ':' splits, so that a source may hold one.
        const char* colon = strrchr(optarg, ':');
        // Refuses a missing colon, an empty source and a relative destination. "a:b:/c" splits
        // into "a:b" and "/c", but "/a:/b:c" is refused, because "c" follows the last colon; a
        // destination can therefore hold no colon.
        if (colon == nullptr || colon == optarg || colon[1] != '/') {
          fprintf(stderr, "qelrun: %s wants SRC:DST with an absolute DST, got '%s'\n",
                  c == kBind ? "--bind" : "--ro-bind", optarg);
          return false;
        }
        // The pointer difference is the length of the source: 2 for "/a:/b". Command-line order is
        // kept because apply_binds mounts in that order.
        opts->binds.push_back(Bind{std::string(optarg, static_cast<size_t>(colon - optarg)), colon + 1, c == kRoBind});
        break;
      }
      case kChdir:
        opts->chdir = optarg;
        break;
      case kLearn:
        opts->learn_file = optarg;
        break;
      case kEnv: {
        const char* eq = strchr(optarg, '=');
        // The first '=' ends the name, as in build_env: "A=b=c" sets A to "b=c" and "A=" sets it
        // to nothing, while "A" and "=b" are refused.
        if (eq == nullptr || eq == optarg) {
          fprintf(stderr, "qelrun: --env wants NAME=VALUE, got '%s'\n", optarg);
          return false;
        }
        opts->env.emplace_back(optarg);
        break;
      }
      // Returned instead of '?' because of the ':' in the short option string. The option was the
      // last word and optind has moved past it, hence the minus one.
      case ':':
        fprintf(stderr, "qelrun: option %s wants a value\n", argv[optind - 1]);
        return false;
      default:
        // For an unknown letter optopt holds that letter, and within a group such as -xy optind
        // may not have moved on yet, so argv would give the wrong word. For an unknown long name
        // optopt is 0 and the word is taken from argv.
        if (optopt > 0 && optopt <= 127)
          fprintf(stderr, "qelrun: unknown option: -%c\n", optopt);
        else
          fprintf(stderr, "qelrun: unknown option: %s\n", argv[optind - 1]);
        return false;
    }
  }
  // getopt_long has already stepped over a "--", so "--quiet -- ls -l" leaves the command "ls",
  // "-l".
  for (int i = optind; i < argc; ++i) opts->command.emplace_back(argv[i]);
  // Later code relies on this: run_command and write_learned both use the first element without
  // checking.
  if (opts->command.empty()) {
    fputs("qelrun: no command given\n", stderr);
    return false;
  }
  // prepare_function is given the resolved library path, which stays empty when the library is not
  // used.
  if (!opts->use_library && opts->serverless) {
    fputs("qelrun: --function and --no-library exclude each other\n", stderr);
    return false;
  }
  // Without the library the path is not even resolved, so a wrong one would otherwise go
  // unnoticed.
  if (!opts->use_library && !opts->library.empty()) {
    fputs("qelrun: --library and --no-library exclude each other\n", stderr);
    return false;
  }
  // A learning run brings its own runtime directory.
  if (!opts->learn_file.empty() && (!opts->policy_dir.empty() || !opts->use_library || opts->serverless)) {
    // The learning files are written into the same directory that --policy is copied to, so the
    // two would mix.
    fputs("qelrun: --learn excludes --policy, --no-library and --function\n", stderr);
    return false;
  }
  return true;
}

}  // namespace qelrun
