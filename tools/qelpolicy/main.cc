// qelpolicy: checks and converts the policy files the agent places under the
// runtime directory, and shows what a load pass would load from one.
#include <getopt.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "tools/cli/cli.h"
#include "tools/qelpolicy/commands.h"

namespace {

using qelpolicy::Invocation;

// Identifiers of the long-only options (getopt_long's return values).
enum : int {
  // Starts above the range of a char, so it cannot collide with a short option letter such as 'h'.
  kVersion = 256,
};

// Options taken before the command.
constexpr cli::OptionSpec kGlobalOptions[] = {
    {"help", 'h', nullptr, "print this help and exit"},
    {"version", kVersion, nullptr, "print the version and exit"},
};

// Options a command may take (between or after its operands); each command
// lists the ones it accepts in `options`.
constexpr cli::OptionSpec kCommandOptions[] = {
    {"help", 'h', nullptr, "print this help and exit"},
    {"markdown", 256, nullptr, "keys: print the table in Markdown"},
    {"enforce", 257, nullptr, "mode: refuse what the policies forbid"},
    {"audit", 258, nullptr, "mode: only warn"},
    {"protection-off", 259, nullptr, "mode: judge nothing"},
    {"embedded", 260, nullptr, "explain: read DIR as the embedded agent lays it out (policy/)"},
    {"out", 'o', "FILE", "recommend: write the policy to FILE (default: standard output)"},
};

// One command: its name, operands, help, and the function that runs it.
struct Command {
  const char* name;
  // Also printed by parse_command when the operand count is wrong, so keep it in step with the
  // limits below.
  const char* operands;  // shown in the usage line
  const char* help;
  int min_operands;
  int max_operands;
  // An option that is in kCommandOptions but not named here is rejected as unknown for this
  // command. "help" need not be listed, since parse_command handles it before looking here.
  const char* options;  // names from kCommandOptions it accepts, blank separated
  // A plain function pointer, so the table's lambdas must not capture anything. It is called only
  // after parse_command has checked the operand count, which is why the lambdas index operands
  // without a check.
  int (*run)(const Invocation& inv);
};

// Every command of qelpolicy, in the order --help lists them. Add a command
// here; its options go into kCommandOptions and its `options` text.
constexpr Command kCommands[] = {
    {"validate-runtime", "FILE", "check a runtime policy (JSON); problems by JSON path", 1, 1, "",
     [](const Invocation& inv) { return qelpolicy::validate_runtime(inv.operands[0]); }},
    {"validate-continfo", "FILE", "check a container information file; problems by line", 1, 1, "",
     [](const Invocation& inv) { return qelpolicy::validate_continfo(inv.operands[0]); }},
    {"validate-profile", "FILE", "check an image profile; problems by byte offset", 1, 1, "",
     [](const Invocation& inv) { return qelpolicy::validate_profile(inv.operands[0]); }},
    {"validate-security-profile", "FILE",
     "check the embedded enforcer's security profile (policy.json);\n"
     "problems by JSON path",
     1, 1, "", [](const Invocation& inv) { return qelpolicy::validate_security_profile(inv.operands[0]); }},
    {"validate-firewall", "FILE", "check the embedded enforcer's firewall (firewall.json); problems by JSON path", 1,
     1, "", [](const Invocation& inv) { return qelpolicy::validate_firewall(inv.operands[0]); }},
    {"profile-write", "DESC.json OUT", "write an image profile from its JSON description", 2, 2, "",
     [](const Invocation& inv) {
       return qelpolicy::profile_write(inv.operands[0], inv.operands[1]);
     }},
    {"profile-read", "IN", "print the JSON description of an image profile", 1, 1, "",
     [](const Invocation& inv) { return qelpolicy::profile_read(inv.operands[0]); }},
    {"show-load", "DIR",
     "run a load pass over DIR laid out like the runtime\n"
     "directory and print the loaded policies",
     1, 1, "", [](const Invocation& inv) { return qelpolicy::show_load(inv.operands[0]); }},
    {"explain", "[--embedded] DIR exec|open-read|open-write|connect WHAT",
     "judge one operation (a program, a file, ADDR:PORT) by the\n"
     "policies of DIR as the library would, without running it;\n"
     "exit 1 when it would be refused",
     3, 3, "embedded", [](const Invocation& inv) {
       return qelpolicy::explain(inv.operands[0], inv.operands[1], inv.operands[2], inv.has("embedded"));
     }},
    {"recommend", "EVENTS [-o OUT]",
     "write the runtime policy a recorded run calls for: its programs\n"
     "as allow_executables, the folders it only read as readonly_files",
     1, 1, "out", [](const Invocation& inv) {
       std::string out;
       // Runs to the end without stopping, so the last -o wins; without one, out stays empty.
       for (const auto& o : inv.options)
         if (o.first == "out") out = o.second;
       return qelpolicy::recommend(inv.operands[0], out);
     }},
    {"keys", "[--markdown]", "print every runtime policy key: type, default, meaning", 0, 0, "markdown",
     [](const Invocation& inv) { return qelpolicy::print_keys(inv.has("markdown")); }},
    {"mode", "DIR [--enforce|--audit|--protection-off]",
     "write the mode files of DIR (or show the mode)", 1, 1, "enforce audit protection-off",
     [](const Invocation& inv) {
       // Each has() adds 0 or 1, so "--enforce --audit" gives 2 and is refused, while "--enforce
       // --enforce" still counts as 1.
       int given = inv.has("enforce") + inv.has("audit") + inv.has("protection-off");
       if (given > 1) {
         fputs("qelpolicy mode: give one of --enforce, --audit, --protection-off\n", stderr);
         return 2;
       }
       // With no option given, mode is empty, which makes write_mode show the current mode instead
       // of writing one.
       const char* mode = inv.has("enforce") ? "enforce"
                          : inv.has("audit") ? "audit"
                          : inv.has("protection-off") ? "protection-off" : "";
       return qelpolicy::write_mode(inv.operands[0], mode);
     }},
};

void usage(FILE* out) {
  fputs("usage: qelpolicy [--help|--version] COMMAND [options] OPERANDS\n"
        "Checks, converts and explains the policy files of a runtime directory.\n"
        "Commands:\n",
        out);
  constexpr int kColumn = 34;
  for (const auto& c : kCommands) {
    std::string left = std::string("  ") + c.name + " " + c.operands;
    // Help text starts at column 34 with at least one blank before it. "
    // validate-security-profile FILE" is 32 characters and stays on the line; from 33 characters
    // on, the help moves to the next line, indented by 34 blanks.
    if (static_cast<int>(left.size()) + 1 >= kColumn)
      fprintf(out, "%s\n%*s", left.c_str(), kColumn, "");
    else
      fprintf(out, "%-*s", kColumn, left.c_str());
    for (const char* p = c.help; *p != '\0'; ++p) {
      fputc(*p, out);
      // Continuation lines of a help text are indented here, so the table entries hold bare line
      // feeds only.
      if (*p == '\n') fprintf(out, "%*s", kColumn, "");
    }
    fputc('\n', out);
  }
  fputs("Options:\n", out);
  cli::print_option_help(kGlobalOptions, out);
  fputs("Exit status: 0 fine (explain: allowed), 1 problems found (explain: refused),\n"
        "2 a usage error or a file that cannot be read.\n",
        out);
}

// True when the blank-separated list `names` holds `name`.
bool accepts(const char* names, const char* name) {
  size_t n = strlen(name);
  for (const char* p = names; *p != '\0';) {
    while (*p == ' ') ++p;
    const char* e = p;
    while (*e != '\0' && *e != ' ') ++e;
    // Both length and text must agree, so a name that is merely the beginning of a listed word
    // does not match. For "enforce audit protection-off" and "audit", the first word fails on its
    // length of 7 and the second matches with 5.
    if (static_cast<size_t>(e - p) == n && strncmp(p, name, n) == 0) return true;
    p = e;
  }
  return false;
}

// Parses the operands and options of `cmd` (argv[0] is the command name);
// returns 0 with inv filled, or the exit status to end with.
int parse_command(const Command& cmd, int argc, char** argv, Invocation* inv) {
  std::vector<option> longs = cli::long_options(kCommandOptions);
  std::string shorts = cli::short_options(kCommandOptions, ":");
  // main has already run getopt_long over another argv with other options. Setting optind to 0
  // makes glibc start afresh; otherwise the scan would go on from main's position and keep its
  // ordering mode.
  optind = 0;
  opterr = 0;
  for (;;) {
    int longindex = -1;
    int c = getopt_long(argc, argv, shorts.c_str(), longs.data(), &longindex);
    if (c == -1) break;
    if (c == 'h') {
      usage(stdout);
      // Negative so that main can tell help already printed, which exits with 0, from success,
      // which goes on to run the command.
      return -1;
    }
    if (c == ':') {
      fprintf(stderr, "qelpolicy %s: option %s wants a value\n", cmd.name, argv[optind - 1]);
      return 2;
    }
    // A short option (-o) comes without its index: find it by its value.
    for (size_t i = 0; longindex < 0 && c != '?' && i < longs.size() && longs[i].name != nullptr; ++i)
      if (longs[i].val == c) longindex = static_cast<int>(i);
    // The option may be valid for another command: "keys --enforce" is parsed by getopt_long but
    // refused here, because the list of keys holds only "markdown".
    if (c == '?' || longindex < 0 || !accepts(cmd.options, longs[longindex].name)) {
      fprintf(stderr, "qelpolicy %s: unknown option: %s\n", cmd.name, argv[optind - 1]);
      return 2;
    }
    // The name comes from the table, not from argv, so an unambiguous abbreviation such as "--enf"
    // is stored as "enforce" and has() finds it.
    inv->options.emplace_back(longs[longindex].name, optarg != nullptr ? optarg : "");
  }
  // By default getopt_long moves operands behind the options as it scans, so "DIR --enforce" and
  // "--enforce DIR" both leave DIR here.
  for (int i = optind; i < argc; ++i) inv->operands.emplace_back(argv[i]);
  int n = static_cast<int>(inv->operands.size());
  if (n < cmd.min_operands || n > cmd.max_operands) {
    fprintf(stderr, "usage: qelpolicy %s %s\n", cmd.name, cmd.operands);
    return 2;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<option> longs = cli::long_options(kGlobalOptions);
  // A leading '+' makes getopt_long stop at the first operand, the command name. Without it,
  // options meant for the command would be looked up among the global ones and rejected.
  std::string shorts = cli::short_options(kGlobalOptions, "+:");
  opterr = 0;
  for (;;) {
    int c = getopt_long(argc, argv, shorts.c_str(), longs.data(), nullptr);
    if (c == -1) break;
    if (c == 'h') {
      usage(stdout);
      return 0;
    }
    if (c == kVersion) {
      cli::print_version("qelpolicy", stdout);
      return 0;
    }
    fprintf(stderr, "qelpolicy: unknown option: %s\n", argv[optind - 1]);
    usage(stderr);
    return 2;
  }
  if (optind >= argc) {
    usage(stderr);
    return 2;
  }
  const char* name = argv[optind];
  for (const auto& cmd : kCommands) {
    if (strcmp(cmd.name, name) != 0) continue;
    Invocation inv;
    // The command name becomes argv[0] of the second scan, which getopt_long skips. Both arguments
    // are computed from optind before parse_command resets it.
    int st = parse_command(cmd, argc - optind, argv + optind, &inv);
    if (st < 0) return 0;  // --help
    if (st != 0) return st;
    return cmd.run(inv);
  }
  fprintf(stderr, "qelpolicy: unknown command '%s'\n", name);
  usage(stderr);
  return 2;
}
