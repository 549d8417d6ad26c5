// recommend: the runtime policy a recorded run calls for, from its events
// file (the received lines of --raw-events or the JSON lines of --events).
#include <stdio.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/common/learn.h"
#include "tools/qelpolicy/commands.h"

namespace qelpolicy {

// Reads the events file, hands its non-empty lines to learn_policy and writes the resulting JSON
// to the named file, or to standard output for an empty name or "-". The output is not touched
// when the events cannot be read or record no program start.
int recommend(const std::string& events_file, const std::string& out_file) {
  std::string text;
  if (!read_whole_file(events_file, &text)) return kExitUnreadable;
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  qeltools::LearnedPolicy p = qeltools::learn_policy(lines, {}, "learned");
  if (p.executables.empty()) {
    fprintf(stderr,
            "qelpolicy recommend: %s records no program start; record a run with qelrun --learn or with "
            "profiling on\n",
            events_file.c_str());
    return kExitProblems;
  }
  if (out_file.empty() || out_file == "-") {
    fputs(p.json.c_str(), stdout);
  } else {
    std::ofstream out(out_file, std::ios::binary | std::ios::trunc);
    out << p.json;
    // A failed open also leaves the stream in a failed state, so this test covers it.
    if (!out) {
      fprintf(stderr, "qelpolicy recommend: cannot write %s\n", out_file.c_str());
      return kExitUnreadable;
    }
  }
  // Goes to standard error, which keeps standard output pure JSON.
  fprintf(stderr, "qelpolicy recommend: %zu allow_executables, %zu readonly_files\n", p.executables.size(),
          p.readonly_dirs.size());
  return kExitOk;
}

}  // namespace qelpolicy
