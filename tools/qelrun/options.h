// Command line of qelrun.
#pragma once

#include <stdio.h>

#include <string>
#include <vector>

namespace qelrun {

// One --bind or --ro-bind: src mounted over dst in the command's mount
// namespace.
struct Bind {
  std::string src;
  std::string dst;
  bool read_only;
};

struct Options {
  std::string policy_dir;            // copied into the runtime directory; empty for none
  std::string library;               // --library PATH; empty for the default beside qelrun
  bool use_library = true;           // false with --no-library
  std::vector<std::string> env;      // NAME=VALUE entries added to the command's environment
  std::vector<std::string> setup;    // shell commands run before the command
  std::string events_file;           // received lines as JSON objects, live ("-": stdout); empty for none
  std::string raw_events_file;       // the received lines as they came, written at the end
  bool quiet = false;                // no report on standard error
  bool keep = false;                 // keep the runtime directory
  bool pretty = false;               // the agent pretty-prints what it receives
  bool strict = false;               // a warning about the runtime directory is an error
  bool audit = false;                // run with the mode record set to audit only
  bool serverless = false;           // --function: the serverless way, without LD_PRELOAD
  std::string function_dir;          // --function DIR: the function's policy files (may be empty)
  bool net = false;                  // a private network namespace, loopback up
  std::vector<std::string> agent_args;  // further arguments of the agent
  std::string learn_file;            // --learn OUT.json: profile the run and write the policy it calls for
  std::vector<Bind> binds;           // --bind / --ro-bind, in command-line order
  std::string chdir;                 // --chdir DIR: the command's working directory; empty: ours
  std::vector<std::string> command;  // program and arguments
};

// What the command line asks for besides the options themselves.
enum class Action { kRun, kHelp, kVersion };

// Parses argv into opts through getopt_long. Returns false after printing the
// reason on standard error; *action tells --help and --version from a run.
bool parse_options(int argc, char** argv, Options* opts, Action* action);

void print_usage(FILE* to);

}  // namespace qelrun
