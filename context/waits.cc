// Start-up resource waits: the first process of a container may start before
// the agent has delivered what it depends on. It waits a bounded time for
// each resource the environment announces, leaves a placeholder for one that
// did not come, and clears the announcement so that later processes do not
// wait again.
#include "core/env_access.h"
#include "context/waits.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include "core/internal.h"
#include "core/native.h"
#include "qellib/context.h"

namespace qel {
namespace {

constexpr int kQueueNumber = 49;

// The runtime directory and what the library leaves in it: every process of
// the workload, whatever its user, lists the secrets directory and reads the
// image files, so the directories are readable by all and writable only by
// their owner.
constexpr mode_t kDirMode = 0755;
constexpr mode_t kFileMode = 0644;

bool path_exists(const char* path) {
  struct stat st;
  return qellib_internal_stat(path, &st) == 0;
}

bool announced(const char* name) {
  const char* v = env_value(name);
  return v != nullptr && *v != '\0';
}

void sleep_ms(long ms) {
  struct timespec ts;
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = (ms % 1000) * 1000000L;
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Polls ready() up to p.polls times, sleeping after each failed poll; true
// when it answered yes.
template <typename Ready>
bool wait_until(const WaitParams& p, const char* what, Ready ready) {
  for (int i = 0; i < p.polls; ++i) {
    if (ready()) return true;
    qellib_debug("Waiting for %s loop=%d\n", what, i);
    sleep_ms(p.poll_ms);
  }
  return ready();
}

// Creates the directories dirs[0..n) in order; an existing one is kept.
int make_dirs(const char* const* dirs, size_t n) {
  auto mkdir_fn = ensure_native(_C_mkdir, "mkdir");
  if (mkdir_fn == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  for (size_t i = 0; i < n; ++i) mkdir_fn(dirs[i], kDirMode);
  return 0;
}

// Creates an empty file at path unless something is there already: an agent
// file that appeared since the last poll must not be emptied.
int make_empty_file(const char* path) {
  auto open_fn = ensure_native(_C_open, "open");
  if (open_fn == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  UniqueFd fd(open_fn(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode));
  return 0;
}

struct Paths {
  char secrets_dir[kPathBuf];
  char secrets_flag[kPathBuf];
  char image_dir[kPathBuf];
  char image_file[kPathBuf];
  char iptables_dir[kPathBuf];
};

// Fills every path below root; false when one does not fit.
bool make_paths(const char* root, Paths& out) {
  return format_bounded(out.secrets_dir, sizeof out.secrets_dir, "%s/%s", root, kSecretsDirName) &&
         format_bounded(out.secrets_flag, sizeof out.secrets_flag, "%s/%s", out.secrets_dir,
                        kSecretsReadyName) &&
         format_bounded(out.image_dir, sizeof out.image_dir, "%s/%s", root, kImageDirName) &&
         format_bounded(out.image_file, sizeof out.image_file, "%s/%s", out.image_dir,
                        kImageFilesName) &&
         format_bounded(out.iptables_dir, sizeof out.iptables_dir, "%s/%s", root, kIptablesDirName);
}

// Runs fn with the paths below root; errno is kept on success.
int with_paths(const char* root, int (*fn)(const char*, const Paths&)) {
  int saved = errno;
  Paths paths;
  if (root == nullptr || !make_paths(root, paths)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  int rc = fn(root, paths);
  if (rc == 0) errno = saved;
  return rc;
}

int secrets_placeholder(const char* root, const Paths& p) {
  const char* dirs[] = {root, p.secrets_dir};
  if (make_dirs(dirs, 2) != 0) return -1;
  return make_empty_file(p.secrets_flag);
}

int image_placeholder(const char* root, const Paths& p) {
  const char* dirs[] = {root, p.image_dir};
  if (make_dirs(dirs, 2) != 0) return -1;
  return make_empty_file(p.image_file);
}

int iptables_placeholder(const char* root, const Paths& p) {
  const char* dirs[] = {root, p.iptables_dir};
  return make_dirs(dirs, 2);
}

void wait_secrets(const WaitParams& w, const Paths& p) {
  record_cont_level_encryption();
  if (qellib_is_cont_level_enc() || !announced("TAVIK_SECRETS")) return;
  if (!wait_until(w, "secrets", [&] { return path_exists(p.secrets_flag); }))
    secrets_placeholder(w.root, p);
  qellib_debug("End of waiting secrets\n");
}

void wait_image_files(const WaitParams& w, const Paths& p) {
  if (!announced("TAVIK_MANAGE")) return;
  if (!wait_until(w, "info file", [&] { return path_exists(p.image_file); }))
    image_placeholder(w.root, p);
  env_assign("TAVIK_MANAGE", "");
  qellib_debug("End of waiting info file\n");
}

void wait_network_queue(const WaitParams& w, const Paths& p) {
  if (!announced("TAVIK_IPTABLES")) return;
  wait_until(w, "iptables",
             [&] { return path_exists(p.iptables_dir) || nfqueue_present(w.nfqueue_list) == 0; });
  // The queue alone ends the wait, yet later processes look for the path.
  if (!path_exists(p.iptables_dir)) iptables_placeholder(w.root, p);
  env_assign("TAVIK_IPTABLES", "");
  qellib_debug("End of waiting iptables\n");
}

}  // namespace

void record_cont_level_encryption() { qellib_set_contencrypt(env_value("TAVIK_CONT_LVL_ENCRYPT")); }

void wait_for_resources_in(const WaitParams& w) {
  ErrnoSaver keep;
  Paths paths;
  if (w.root == nullptr || !make_paths(w.root, paths)) {
    qellib_debug("resource waits: runtime directory path too long");
    return;
  }
  qellib_debug("Waiting for resources ....\n");
  wait_secrets(w, paths);
  wait_image_files(w, paths);
  wait_network_queue(w, paths);
}

int create_secrets_placeholder(const char* root) { return with_paths(root, secrets_placeholder); }
int create_image_placeholder(const char* root) { return with_paths(root, image_placeholder); }
int create_iptables_placeholder(const char* root) { return with_paths(root, iptables_placeholder); }

int nfqueue_present(const char* list) {
  auto fopen_fn = ensure_native(_C_fopen, "fopen");
  auto fgets_fn = ensure_native(_C_fgets, "fgets");
  if (fopen_fn == nullptr || fgets_fn == nullptr || ensure_native(_C_fclose, "fclose") == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  ErrnoSaver keep;
  if (list == nullptr || access(list, F_OK) != 0) return 1;
  UniqueFile f(fopen_fn(list, "r"));
  if (!f) return 1;
  char line[255];
  bool at_line_start = true;
  while (fgets_fn(line, sizeof line, f.get()) != nullptr) {
    // Only the beginning of a line holds a queue number; the rest of a line
    // longer than the buffer is skipped.
    if (at_line_start && atoi(line) == kQueueNumber) return 0;
    at_line_start = strchr(line, '\n') != nullptr;
  }
  return 1;
}

}  // namespace qel

using namespace qel;

extern "C" {

QEL_API void qellib_wait_for_resources(void) {
  if (current_pid() >= 2) return;
  wait_for_resources_in(kLibraryWaits);
}

QEL_API int qellib_create_secrets_ready_flag_dir(void) {
  return create_secrets_placeholder(kLibraryWaits.root);
}

QEL_API int qellib_create_empty_policy_files_file(void) {
  return create_image_placeholder(kLibraryWaits.root);
}

QEL_API int qellib_create_iptables_dir(void) {
  return create_iptables_placeholder(kLibraryWaits.root);
}

QEL_API int qellib_is_nfqueue_init(void) { return nfqueue_present(kLibraryWaits.nfqueue_list); }

}  // extern "C"
