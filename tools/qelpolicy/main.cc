// qelpolicy: checks and converts the policy files the agent places under the
// runtime directory, and shows what a load pass would load from one.
#include <stdio.h>
#include <string.h>

#include <string>

#include "tools/qelpolicy/commands.h"

namespace {

void usage(FILE* out) {
  fputs(
      "usage: qelpolicy COMMAND ARGS\n"
      "  validate-runtime FILE        check a runtime policy (JSON); problems by JSON path\n"
      "  validate-continfo FILE       check a container information file; problems by line\n"
      "  validate-profile FILE        check an image profile; problems by byte offset\n"
      "  profile-write DESC.json OUT  write an image profile from its JSON description\n"
      "  profile-read IN              print the JSON description of an image profile\n"
      "  show-load DIR                run a load pass over DIR laid out like the runtime\n"
      "                               directory and print the loaded policies\n"
      "Exit status: 0 fine, 1 problems found, 2 usage.\n",
      out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0)) {
    usage(stdout);
    return 0;
  }
  if (argc < 3) {
    usage(stderr);
    return 2;
  }
  std::string cmd = argv[1];
  if (cmd == "profile-write") {
    if (argc != 4) {
      usage(stderr);
      return 2;
    }
    return qelpolicy::profile_write(argv[2], argv[3]);
  }
  if (argc != 3) {
    usage(stderr);
    return 2;
  }
  if (cmd == "validate-runtime") return qelpolicy::validate_runtime(argv[2]);
  if (cmd == "validate-continfo") return qelpolicy::validate_continfo(argv[2]);
  if (cmd == "validate-profile") return qelpolicy::validate_profile(argv[2]);
  if (cmd == "profile-read") return qelpolicy::profile_read(argv[2]);
  if (cmd == "show-load") return qelpolicy::show_load(argv[2]);
  fprintf(stderr, "qelpolicy: unknown command '%s'\n", cmd.c_str());
  usage(stderr);
  return 2;
}
