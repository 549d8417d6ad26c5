// Internal pieces of process identity that tests and other subsystems use.
#pragma once

#include <string_view>

namespace qel {

// The program that a dynamic loader's command line (NUL-separated elements,
// the loader first) asks it to run: the first element that is neither empty
// nor an option, the values of the loader's value-taking options skipped.
// Empty when there is none. Borrowed from cmdline.
std::string_view loader_program(std::string_view cmdline);

}  // namespace qel
