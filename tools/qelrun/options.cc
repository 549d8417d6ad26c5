#include <stdio.h>
#include <string.h>

#include "tools/qelrun/options.h"

namespace qelrun {

void print_usage(FILE* to) {
  fputs(
      "usage: qelrun [options] [--] command [args...]\n"
      "Runs command with the library preloaded, in a private mount namespace whose\n"
      "/.orvane is a fresh runtime directory served by qelagent, then reports the\n"
      "exit status and every line the agent received.\n"
      "  --policy DIR     copy DIR into the runtime directory\n"
      "  --library PATH   preload PATH (default: ../lib/qellib.so beside qelrun)\n"
      "  --no-library     run the command without the library\n"
      "  --env NAME=VAL   add NAME=VAL to the command's environment (repeatable)\n"
      "  --setup CMD      run the shell command CMD once /.orvane is mounted,\n"
      "                   before the command (repeatable; its output goes to stderr)\n"
      "  --events FILE    write the received lines to FILE\n"
      "  --pretty         let the agent pretty-print what it receives (on stderr)\n"
      "  --quiet          no report\n"
      "  --keep           keep the runtime directory and print where it is\n",
      to);
}

bool parse_options(int argc, char** argv, Options* opts, bool* help) {
  *help = false;
  int i = 1;
  for (; i < argc; ++i) {
    const char* a = argv[i];
    if (strcmp(a, "--") == 0) {
      ++i;
      break;
    }
    if (a[0] != '-') break;
    bool has_value = i + 1 < argc;
    if (strcmp(a, "--help") == 0 || strcmp(a, "-h") == 0) {
      *help = true;
      return true;
    } else if (strcmp(a, "--no-library") == 0) {
      opts->use_library = false;
    } else if (strcmp(a, "--quiet") == 0) {
      opts->quiet = true;
    } else if (strcmp(a, "--keep") == 0) {
      opts->keep = true;
    } else if (strcmp(a, "--pretty") == 0) {
      opts->pretty = true;
    } else if (strcmp(a, "--policy") == 0 && has_value) {
      opts->policy_dir = argv[++i];
    } else if (strcmp(a, "--library") == 0 && has_value) {
      opts->library = argv[++i];
    } else if (strcmp(a, "--events") == 0 && has_value) {
      opts->events_file = argv[++i];
    } else if (strcmp(a, "--setup") == 0 && has_value) {
      opts->setup.emplace_back(argv[++i]);
    } else if (strcmp(a, "--env") == 0 && has_value) {
      const char* v = argv[++i];
      const char* eq = strchr(v, '=');
      if (eq == nullptr || eq == v) {
        fprintf(stderr, "qelrun: --env wants NAME=VALUE, got '%s'\n", v);
        return false;
      }
      opts->env.emplace_back(v);
    } else {
      fprintf(stderr, "qelrun: unknown option or missing value: %s\n", a);
      return false;
    }
  }
  for (; i < argc; ++i) opts->command.emplace_back(argv[i]);
  if (opts->command.empty()) {
    fputs("qelrun: no command given\n", stderr);
    return false;
  }
  if (!opts->use_library && !opts->library.empty()) {
    fputs("qelrun: --library and --no-library exclude each other\n", stderr);
    return false;
  }
  return true;
}

}  // namespace qelrun
