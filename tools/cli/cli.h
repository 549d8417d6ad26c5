// Command-line parsing shared by the tools: one table of options per tool,
// from which both the getopt_long table and the option lines of --help are
// made, so that an option is added in exactly one place.
#pragma once

#include <getopt.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

namespace cli {

// One option of a tool. `id` is what getopt_long returns for it (a short
// option letter, or a value from 256 up for long-only options); `arg` names
// the value in --help and is null for an option without value.
struct OptionSpec {
  const char* name;
  int id;
  const char* arg;
  const char* help;
};

// The version line every tool prints for --version.
inline void print_version(const char* tool, FILE* to) {
  fprintf(to, "%s (qellib) %s\n", tool, QEL_VERSION_TEXT);
}

// getopt_long's table for `specs` (terminated by the zero entry it wants).
template <size_t N>
std::vector<option> long_options(const OptionSpec (&specs)[N]) {
  std::vector<option> out;
  out.reserve(N + 1);
  for (const auto& s : specs) out.push_back({s.name, s.arg != nullptr ? required_argument : no_argument, nullptr, s.id});
  out.push_back({nullptr, 0, nullptr, 0});
  return out;
}

// getopt_long's short option text for the entries of `specs` that have a
// letter, after `prefix` ("+" to stop at the first operand, ":" etc.).
template <size_t N>
std::string short_options(const OptionSpec (&specs)[N], const char* prefix) {
  std::string out = prefix;
  for (const auto& s : specs) {
    if (s.id <= 0 || s.id > 127) continue;
    out += static_cast<char>(s.id);
    if (s.arg != nullptr) out += ':';
  }
  return out;
}

// The option lines of --help: "  -x, --name=ARG   help", the help text's own
// line feeds continued under the help column.
template <size_t N>
void print_option_help(const OptionSpec (&specs)[N], FILE* to) {
  constexpr size_t kColumn = 26;
  for (const auto& s : specs) {
    std::string left = "  ";
    left += (s.id > 0 && s.id <= 127) ? std::string("-") + static_cast<char>(s.id) + ", " : "    ";
    left += "--";
    left += s.name;
    if (s.arg != nullptr) {
      left += '=';
      left += s.arg;
    }
    if (left.size() + 1 >= kColumn) {
      fprintf(to, "%s\n%*s", left.c_str(), static_cast<int>(kColumn), "");
    } else {
      fprintf(to, "%-*s", static_cast<int>(kColumn), left.c_str());
    }
    for (const char* p = s.help; *p != '\0'; ++p) {
      fputc(*p, to);
      if (*p == '\n' && p[1] != '\0') fprintf(to, "%*s", static_cast<int>(kColumn), "");
    }
    fputc('\n', to);
  }
}

}  // namespace cli
