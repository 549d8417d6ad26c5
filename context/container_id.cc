// The container id: found in the process's cgroup file at start-up, and kept
// in a file of its own by the embedded in-container enforcer.
#include <sys/stat.h>

#include "context/internal.h"
#include "core/internal.h"
#include "core/native.h"
#include "qellib/context.h"

namespace qel {
namespace {

// Longest id kept from a long last path component.
constexpr size_t kMaxIdLength = 64;

bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

}  // namespace

bool container_id_from_cgroup_line(std::string_view line, char* out, size_t size) {
  if (out == nullptr || size == 0) return false;
  out[0] = '\0';
  size_t slash = line.rfind('/');
  if (slash == std::string_view::npos) return false;
  std::string_view last = view_sub(line, slash);  // with its '/' and the newline
  std::string_view id;
  bool taken = false;
  static constexpr std::string_view kContainerd = "containerd:";
  if (last.size() > kMaxIdLength && contains(last, kContainerd)) {
    id = view_sub(last, last.find(kContainerd) + kContainerd.size());
    taken = true;
  } else if (last.size() > kMaxIdLength) {
    id = view_sub(last, 1);
    size_t dash = id.rfind('-');
    if (dash != std::string_view::npos) id = view_sub(id, dash + 1);
    if (id.size() > kMaxIdLength) id = view_sub(id, 0, kMaxIdLength);
    taken = true;
  } else if (contains(line, "/garden/") || contains(line, "/ecs/")) {
    id = view_sub(last, 1);
    taken = true;
  }
  if (!taken) return false;
  size_t scope = id.find(".scope");
  if (scope != std::string_view::npos) id = view_sub(id, 0, scope);
  size_t nl = id.find('\n');
  if (nl != std::string_view::npos) id = view_sub(id, 0, nl);
  // An empty id names nothing; the next line is tried.
  if (id.empty() || id.size() >= size) return false;
  memcpy(out, id.data(), id.size());
  out[id.size()] = '\0';
  return true;
}

void save_container_id_at(const char* root, int pid) {
  if (!g_ctx.boxwarden) return;
  char path[kPathBuf];
  if (!format_bounded(path, sizeof path, "%s/%s", root, kContainerIdName)) return;
  struct stat st;
  if (pid != 1 && qellib_internal_stat(path, &st) == 0) return;
  const char* id = g_ctx.container_id;
  if (id == nullptr || id[0] == '\0') return;
  auto fopen_fn = ensure_native(_C_fopen, "fopen");
  auto fwrite_fn = ensure_native(_C_fwrite, "fwrite");
  if (fopen_fn == nullptr || fwrite_fn == nullptr || ensure_native(_C_fclose, "fclose") == nullptr) return;
  UniqueFile f(fopen_fn(path, "w"));
  if (!f) {
    qellib_debug("failed to open '%s' : %s", path, strerror(errno));
    return;
  }
  size_t n = strlen(id);
  if (fwrite_fn(id, 1, n, f.get()) != n) qellib_debug("failed to write '%s' : %s", path, strerror(errno));
}

}  // namespace qel

using namespace qel;

extern "C" {

QEL_API char* qellib_container(void) {
  ErrnoSaver keep;
  auto fopen_fn = ensure_native(_C_fopen, "fopen");
  auto fgets_fn = ensure_native(_C_fgets, "fgets");
  if (fopen_fn == nullptr || fgets_fn == nullptr || ensure_native(_C_fclose, "fclose") == nullptr)
    return dup_text("");
  UniqueFile f(fopen_fn("/proc/self/cgroup", "rt"));
  if (!f) return dup_text("");
  char line[1024];
  char id[kMaxIdLength * 4];
  bool continuation = false;
  while (fgets_fn(line, static_cast<int>(sizeof line), f.get()) != nullptr) {
    size_t n = strlen(line);
    bool whole = n > 0 && line[n - 1] == '\n';
    // The tail of a line longer than the buffer is not a line of its own.
    bool skip = continuation;
    continuation = !whole;
    if (skip) continue;
    if (container_id_from_cgroup_line(std::string_view(line, n), id, sizeof id)) return dup_text(id);
  }
  return dup_text("");
}

QEL_API void qellib_save_container_id(void) { save_container_id_at(kRuntimeRoot, current_pid()); }

}  // extern "C"
