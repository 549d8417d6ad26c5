// Command line of qelrun.
#pragma once

#include <stdio.h>

#include <string>
#include <vector>

namespace qelrun {

struct Options {
  std::string policy_dir;            // copied into the runtime directory; empty for none
  std::string library;               // --library PATH; empty for the default beside qelrun
  bool use_library = true;           // false with --no-library
  std::vector<std::string> env;      // NAME=VALUE entries added to the command's environment
  std::vector<std::string> setup;    // shell commands run before the command
  std::string events_file;           // copy of the received lines; empty for none
  bool quiet = false;                // no report on standard error
  bool keep = false;                 // keep the runtime directory
  bool pretty = false;               // the agent pretty-prints what it receives
  std::vector<std::string> command;  // program and arguments
};

// Parses argv into opts. Returns false after printing the reason on standard
// error; sets *help when --help was asked for.
bool parse_options(int argc, char** argv, Options* opts, bool* help);

void print_usage(FILE* to);

}  // namespace qelrun
