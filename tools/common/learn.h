// A runtime policy learned from a run: the programs it started become the
// allow list, and the directories whose files it only read become
// read-only candidates. The same code serves qelrun --learn (the lines of a
// learning run) and qelpolicy recommend (a recorded events file).
#pragma once

#include <string>
#include <vector>

namespace qeltools {

// The runtime directory a learning run uses: profiling on, one policy that
// reports every use of every file and refuses nothing, audit-only mode.
// Returns false with *err set when a file cannot be written.
bool write_learning_runtime(const std::string& runtime_dir, std::string* err);

struct LearnedPolicy {
  std::vector<std::string> executables;  // resolved paths, sorted
  std::vector<std::string> readonly_dirs;  // "/dir/", sorted, none under another
  std::string json;                      // the runtime policy document
};

// Learns from received lines (as the agent got them, or the JSON lines of
// --events); also_ran adds programs the library could not see start (the
// command itself, started by the runner).
LearnedPolicy learn_policy(const std::vector<std::string>& lines, const std::vector<std::string>& also_ran,
                           const std::string& name);

// The resolved path of the program a command line starts (a name without
// '/' looked up through PATH as execvp does), or empty when none exists.
std::string resolve_program(const std::string& name);

}  // namespace qeltools
