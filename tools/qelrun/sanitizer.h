// Sanitizer builds: a sanitized library needs its sanitizer runtimes loaded
// before everything else in the programs it is preloaded into.
#pragma once

#include <string>
#include <vector>

namespace qelrun {

// Paths of the sanitizer runtimes loaded into qelrun itself (ASan first),
// empty for a normal build. qelrun is built with the same options as the
// library beside it, so these are the runtimes that library needs too.
std::vector<std::string> sanitizer_runtimes();

}  // namespace qelrun
