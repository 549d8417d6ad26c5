// Internal pieces of process identity that tests and other subsystems use.
#pragma once

#include <string_view>

namespace qel {

// The program that a dynamic loader's command line (NUL-separated elements,
// the loader first) asks it to run: the first element that is neither empty
// nor an option, the values of the loader's value-taking options skipped.
// Empty when there is none. Borrowed from cmdline.
std::string_view loader_program(std::string_view cmdline);

// True when path is one of the multicall binaries, by name or by the file a
// name leads to (resolved once per process, on the first call: start-up
// makes it, so later tests and every forked child find them ready).
bool is_multicall_path(const char* path);

// The same test without resolving anything: exact names, and the resolved
// forms only once they exist. For roads that must not make calls (a child
// sharing its parent's memory).
bool multicall_known(const char* path);

}  // namespace qel
