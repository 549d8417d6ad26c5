/*
 * Walks the objects loaded into the running process, keeps those whose file name marks them as a
 * sanitizer runtime, and returns their paths in preload order. The loader calls collect once per
 * object, and collect gathers (rank, path) pairs for sanitizer_runtimes to sort.
 */
#include "tools/qelrun/sanitizer.h"

#include <link.h>
#include <string.h>

#include <algorithm>

namespace qelrun {
namespace {

// Rank of a runtime in the preload list, or -1 for other objects.
int runtime_rank(const char* path) {
  const char* base = strrchr(path, '/');
  base = base != nullptr ? base + 1 : path;
  static const char* const kRuntimes[] = {"libasan.so", "libtsan.so", "libubsan.so"};
  // A prefix match, so a versioned name such as libasan.so.8 still gets rank 0.
  for (int i = 0; i < 3; ++i)
    if (strncmp(base, kRuntimes[i], strlen(kRuntimes[i])) == 0) return i;
  return -1;
}

int collect(struct dl_phdr_info* info, size_t, void* data) {
  auto* found = static_cast<std::vector<std::pair<int, std::string>>*>(data);
  if (info->dlpi_name != nullptr && info->dlpi_name[0] == '/') {
    int rank = runtime_rank(info->dlpi_name);
    if (rank >= 0) found->emplace_back(rank, info->dlpi_name);
  }
  // Zero lets dl_iterate_phdr go on; another value would end the walk here.
  return 0;
}

}  // namespace

std::vector<std::string> sanitizer_runtimes() {
  std::vector<std::pair<int, std::string>> found;
  dl_iterate_phdr(collect, &found);
  std::sort(found.begin(), found.end());
  std::vector<std::string> out;
  for (auto& f : found) out.push_back(f.second);
  return out;
}

}  // namespace qelrun
