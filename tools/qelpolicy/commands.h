// The qelpolicy commands; each returns the process exit status.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace qelpolicy {

// Exit statuses of every command.
inline constexpr int kExitOk = 0;
inline constexpr int kExitProblems = 1;    // the input was read and has problems
inline constexpr int kExitUnreadable = 2;  // a usage error, or an input that cannot be read

// A command's operands and the options it was given (long name, value; the
// value is empty for an option without one), in command-line order.
struct Invocation {
  std::vector<std::string> operands;
  std::vector<std::pair<std::string, std::string>> options;

  // True when the option `name` was given.
  bool has(const char* name) const {
    for (const auto& o : options)
      if (o.first == name) return true;
    return false;
  }
};

int validate_runtime(const std::string& file);
int validate_continfo(const std::string& file);
int validate_profile(const std::string& file);
int validate_security_profile(const std::string& file);
int validate_firewall(const std::string& file);
int profile_write(const std::string& desc_file, const std::string& out_file);
int profile_read(const std::string& in_file);
int show_load(const std::string& dir);
int print_keys(bool markdown);
int explain(const std::string& dir, const std::string& operation, const std::string& target, bool embedded);
int recommend(const std::string& events_file, const std::string& out_file);
int write_mode(const std::string& dir, const std::string& mode);

// Whole content of a file; false (with a message on stderr) when it cannot be read.
bool read_whole_file(const std::string& path, std::string* out);

}  // namespace qelpolicy
