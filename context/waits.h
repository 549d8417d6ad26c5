// Start-up resource waits internals: the waits and placeholders with the
// runtime directory, the queue list and the poll rhythm as parameters. The
// library itself always uses kLibraryWaits ("/.orvane", 30 polls of 100 ms).
#pragma once

#include "qellib/waits.h"
#include "core/runtime_dir.h"

namespace qel {

struct WaitParams {
  const char* root;          // runtime directory
  const char* nfqueue_list;  // the kernel's list of netfilter queues
  int polls;                 // polls per resource before the placeholder is made
  long poll_ms;              // sleep after each failed poll
};

inline constexpr WaitParams kLibraryWaits{
    kRuntimeRoot, "/proc/self/net/netfilter/nfnetlink_queue", 30, 100};

// Stores TAVIK_CONT_LVL_ENCRYPT as the container-level encryption value.
// Every process does this at start-up, not only process 1: the secret
// substitution and the child environments of every process depend on it.
void record_cont_level_encryption();

// The three waits in order (secrets, image file information, network queue)
// under p, whatever the process id. errno is preserved.
void wait_for_resources_in(const WaitParams& p);

// Placeholders under root, each created only when absent (directories 0755,
// files 0644, subject to the umask): 0, or -1 with errno ENOSYS (mkdir or open
// cannot be resolved) or ENAMETOOLONG (root too long).
int create_secrets_placeholder(const char* root);
int create_image_placeholder(const char* root);
int create_iptables_placeholder(const char* root);

// 0 when queue 49 is listed in the file at list, 1 when not (or the file is
// missing), -1 with errno ENOSYS when the stream functions cannot be resolved.
int nfqueue_present(const char* list);

}  // namespace qel
