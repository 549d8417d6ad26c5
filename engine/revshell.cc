// Reverse-shell detection: descriptors that become stream sockets on the
// standard input or output, or that are terminals, are registered while the
// process runs; executing a listed shell with such a socket registered (or
// anything with a socket and a terminal registered) is a reverse shell.
//
// The descriptor lists are fixed arrays of slots changed with atomic
// operations only. The descriptor interposers may be reached from a signal
// handler that interrupted the library itself, and the exec check runs in
// children that share their parent's memory: neither may take a lock the
// interrupted code holds or allocate. Each slot keeps the policy armed when
// its descriptor was registered, so a later registration on another
// descriptor cannot disarm it.
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/internal.h"
#include "core/locks.h"
#include "core/native.h"
#include "engine/net_internal.h"
#include "engine/plugins.h"
#include "engine/revshell_internal.h"
#include "policy/internal.h"
#include "qellib/cache.h"
#include "qellib/revshell.h"

namespace qel {
namespace {

// Slot keys: 0 free, -1 being written, fd + 1 registered.
struct Slot {
  int32_t key;
  uint64_t armed;  // name hash of the armed policy | kUndecided
};

constexpr uint64_t kUndecided = 1ull << 63;

// Modulus of the policy name hash that arms a descriptor.
constexpr uint64_t kNameHashModulus = 0x7fffffffffffffffull;

Slot g_sockets[kRevshellSlots];
Slot g_ttys[kRevshellSlots];
uint32_t g_seen;  // kSeenTty | kSeenSocket, only ever grows

// The shell list: lines of /etc/shells, at most 63 bytes each.
constexpr int kShellEntries = 256;
constexpr size_t kShellLine = 64;
constexpr size_t kShellsFile = 16384;
char g_shells[kShellEntries][kShellLine];
int g_nshells;
char g_shells_buf[kShellsFile];

bool enabled() { return (published_controls() & CTL_BLOCK_REVERSE_SHELL) != 0; }

bool list_empty(const Slot* list) {
  for (int i = 0; i < kRevshellSlots; ++i)
    if (__atomic_load_n(&list[i].key, __ATOMIC_ACQUIRE) > 0) return false;
  return true;
}

// Registers fd with its armed value; an already registered fd takes the new
// value. False when every slot is taken (logged by the caller).
bool slot_add(Slot* list, int fd, uint64_t armed) {
  const int32_t key = fd + 1;
  for (int i = 0; i < kRevshellSlots; ++i) {
    if (__atomic_load_n(&list[i].key, __ATOMIC_ACQUIRE) == key) {
      __atomic_store_n(&list[i].armed, armed, __ATOMIC_RELEASE);
      return true;
    }
  }
  for (int i = 0; i < kRevshellSlots; ++i) {
    int32_t expect = 0;
    if (!__atomic_compare_exchange_n(&list[i].key, &expect, -1, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
      continue;
    __atomic_store_n(&list[i].armed, armed, __ATOMIC_RELAXED);
    __atomic_store_n(&list[i].key, key, __ATOMIC_RELEASE);
    return true;
  }
  return false;
}

// Removes every registration of fd; true when there was one.
bool slot_del(Slot* list, int fd) {
  const int32_t key = fd + 1;
  bool removed = false;
  for (int i = 0; i < kRevshellSlots; ++i) {
    int32_t expect = key;
    if (__atomic_compare_exchange_n(&list[i].key, &expect, 0, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
      removed = true;
  }
  return removed;
}

bool shell_listed(const char* name) {
  if (name == nullptr) return false;
  for (int i = 0; i < g_nshells; ++i)
    if (strcmp(g_shells[i], name) == 0) return true;
  return false;
}

int sockopt(int fd, int opt) {
  int v = -1;
  socklen_t len = sizeof v;
  // A failed query leaves -1, which counts as a value.
  if (getsockopt(fd, SOL_SOCKET, opt, &v, &len) != 0) return -1;
  return v;
}

// The verdict and armed value of a registration attempt. Called with the
// policy lock held.
int allow_locked(int fd, const char* process, uint64_t* armed) {
  *armed = 0;
  qellib_policy* p = revshell_policy(1, fd, process);
  int v = kVerdictDeny;
  if (p == nullptr) {
    p = revshell_policy(0, fd, process);
    v = kVerdictWarn;
  }
  if (p == nullptr) return kVerdictAllow;
  *armed = HASH_hash(p->name, kNameHashModulus);
  qellib_debug("qellib_check_allow_reverse_shell return %s", v == kVerdictDeny ? "auth_result_deny" : "auth_result_warning");
  qellib_debug("reverse_shell_policy name='%s' hash=%llu", p->name, static_cast<unsigned long long>(*armed));
  return v;
}

// Registers fd in list after asking the policies, or, when this thread
// holds the policy lock already (a handler that interrupted the library),
// as undecided: the exec check asks the policies then.
void register_fd(Slot* list, uint32_t seen, int fd) {
  qellib_debug("Add reverse shell fd=%d PID=%d", fd, current_pid());
  const char* process = qellib_get_procname();
  uint64_t armed;
  if (policy_lock_held_by_me()) {
    armed = kUndecided;
  } else {
    PolicyLockGuard lock;
    if (allow_locked(fd, process, &armed) == kVerdictAllow) return;
  }
  if (!slot_add(list, fd, armed)) {
    qellib_debug("reverse shell: no room to register fd=%d", fd);
    return;
  }
  __atomic_or_fetch(&g_seen, seen, __ATOMIC_RELAXED);
}

// The policy an armed value names, or, for an undecided slot, the one that
// applies now to its descriptor.
qellib_policy* armed_of(const Slot& s, int fd, const char* process) {
  uint64_t armed = __atomic_load_n(&s.armed, __ATOMIC_ACQUIRE);
  if (armed == kUndecided) {
    qellib_policy* p = revshell_policy(1, fd, process);
    return p != nullptr ? p : revshell_policy(0, fd, process);
  }
  if (armed == 0) return nullptr;
  return qellib_get_policy_by_name_hash(armed);
}

}  // namespace

void revshell_reset_for_tests() {
  for (Slot& s : g_sockets) s = Slot{0, 0};
  for (Slot& s : g_ttys) s = Slot{0, 0};
  g_seen = 0;
  g_nshells = 0;
}

uint32_t revshell_seen() { return __atomic_load_n(&g_seen, __ATOMIC_RELAXED); }

bool revshell_registered(int fd, bool socket, uint64_t* armed) {
  const Slot* list = socket ? g_sockets : g_ttys;
  for (int i = 0; i < kRevshellSlots; ++i) {
    if (__atomic_load_n(&list[i].key, __ATOMIC_ACQUIRE) != fd + 1) continue;
    if (armed != nullptr) *armed = __atomic_load_n(&list[i].armed, __ATOMIC_ACQUIRE);
    return true;
  }
  return false;
}

int parse_shell_list(const char* text, size_t len) {
  g_nshells = 0;
  size_t i = 0;
  while (i < len && g_nshells < kShellEntries) {
    size_t n = 0;
    // A line longer than an entry continues in the next entry.
    while (i < len && text[i] != '\n' && n < kShellLine - 1) g_shells[g_nshells][n++] = text[i++];
    g_shells[g_nshells][n] = '\0';
    ++g_nshells;
    if (i < len && text[i] == '\n') ++i;
  }
  return g_nshells;
}

// Plug-in points of the exec and open decisions.

int revshell_read_shells() {
  g_nshells = 0;
  if (!enabled()) return 0;
  auto open_fn = ensure_native(_C_open, "open");
  auto read_fn = ensure_native(_C_read, "read");
  if (open_fn == nullptr || read_fn == nullptr) return 1;
  pass_input_note("/etc/shells");
  UniqueFd fd(open_fn("/etc/shells", O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st;
  if (!fd.valid() || syscall(SYS_fstat, fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    qellib_debug("failed to open file '/etc/shells', error: %s", strerror(errno));
    return 1;
  }
  size_t got = 0;
  while (got < sizeof g_shells_buf) {
    ssize_t n = read_fn(fd.get(), g_shells_buf + got, sizeof g_shells_buf - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  parse_shell_list(g_shells_buf, got);
  return 0;
}

int revshell_detect(const char* epath, const char* path) {
  if (!enabled()) return 0;
  const bool socket = !list_empty(g_sockets);
  if (socket && (shell_listed(epath) || shell_listed(path))) {
    qellib_debug("Check reverse shell PID=%d, has socket and listed name", current_pid());
    return 1;
  }
  if (socket && !list_empty(g_ttys)) {
    qellib_debug("Check reverse shell PID=%d, has sock and tty", current_pid());
    return 1;
  }
  uint32_t seen = revshell_seen();
  if ((seen & (kSeenTty | kSeenSocket)) == (kSeenTty | kSeenSocket))
    qellib_debug("Check reverse shell PID=%d flags=0x%x suspicious.\n", current_pid(), seen);
  return 0;
}

qellib_policy* revshell_policy(int selector, int fd, const char* process) {
  if (selector != 0 && selector != 1) return nullptr;
  return find_enabled_policy(pstate().policies, [&](qellib_policy* p) {
    if (!p->block_reverse_shell) return false;
    bool enforcing = p->mode == QELLIB_MODE_ENFORCE && p->enforce == 1;
    return enforcing == (selector == 1) && !is_reverse_shell_proc_white_list(p, process) &&
           !is_reverse_shell_ip_white_list(p, fd);
  });
}

qellib_policy* revshell_armed_policy(const char* process) {
  for (const Slot* list : {g_sockets, g_ttys}) {
    for (int i = 0; i < kRevshellSlots; ++i) {
      int32_t key = __atomic_load_n(&list[i].key, __ATOMIC_ACQUIRE);
      if (key <= 0) continue;
      qellib_policy* p = armed_of(list[i], key - 1, process);
      if (p != nullptr) return p;
    }
  }
  return nullptr;
}

void revshell_note_fd(int fd, const char* path) {
  if (fd < 0 || !enabled()) return;
  ErrnoSaver keep;
  if (path != nullptr) {
    if (strncmp(path, "/dev/tty", 8) == 0) register_fd(g_ttys, kSeenTty, fd);
    return;
  }
  if ((fd == 0 || fd == 1) && qellib_is_socket(fd)) {
    register_fd(g_sockets, kSeenSocket, fd);
    return;
  }
  if (isatty(fd)) register_fd(g_ttys, kSeenTty, fd);
}

void revshell_forget_fd(int fd) {
  slot_del(g_sockets, fd);
  slot_del(g_ttys, fd);
}

bool revshell_active() { return enabled(); }

}  // namespace qel

using namespace qel;

extern "C" {

QEL_API int qellib_get_shell_list(void) { return revshell_read_shells(); }

QEL_API int qellib_is_socket(int fd) {
  struct stat st;
  if (fd < 0 || syscall(SYS_fstat, fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return 0;
  if (sockopt(fd, SO_TYPE) != SOCK_STREAM) return 0;
  return sockopt(fd, SO_DOMAIN) != 0 && sockopt(fd, SO_PROTOCOL) != 0 ? 1 : 0;
}

QEL_API void qellib_add_reverse_shell_fd(int fd, const char* path) { revshell_note_fd(fd, path); }

QEL_API void qellib_add_reverse_shell_socket_fd(int fd) {
  if (fd >= 0 && slot_add(g_sockets, fd, 0)) __atomic_or_fetch(&g_seen, kSeenSocket, __ATOMIC_RELAXED);
}

QEL_API void qellib_add_reverse_shell_tty_fd(int fd) {
  if (fd >= 0 && slot_add(g_ttys, fd, 0)) __atomic_or_fetch(&g_seen, kSeenTty, __ATOMIC_RELAXED);
}

QEL_API void qellib_del_reverse_shell_fd(int fd) { revshell_forget_fd(fd); }

QEL_API int qellib_check_allow_reverse_shell(int fd, const char* process) {
  uint64_t armed;
  PolicyLockUnlessHeld lock;
  return allow_locked(fd, process, &armed);
}

QEL_API qellib_policy* qellib_get_block_reverse_shell_policy(int selector, int fd, const char* process) {
  return revshell_policy(selector, fd, process);
}

QEL_API int is_reverse_shell_proc_white_list(const qellib_policy* p, const char* process) {
  if (p == nullptr || process == nullptr) return 0;
  const qellib_str_list& l = p->reverse_shell_proc_white_list;
  const char* slash = strrchr(process, '/');
  const char* tail = slash != nullptr ? slash + 1 : process;
  for (int32_t i = 0; i < l.count; ++i) {
    const char* e = l.items[i];
    if (e == nullptr) continue;
    if (UTLS_match(e[0] == '/' ? process : tail, e) == 0) return 1;
  }
  return 0;
}

QEL_API int is_reverse_shell_ip_white_list(const qellib_policy* p, int fd) {
  if (p == nullptr || fd < 0 || p->reverse_shell_ip_white_list.count <= 0) return 0;
  struct sockaddr_storage ss;
  socklen_t len = sizeof ss;
  memset(&ss, 0, sizeof ss);
  if (getpeername(fd, reinterpret_cast<struct sockaddr*>(&ss), &len) != 0) return 0;
  char ip[kAddressText];
  uint32_t port;
  bool v6;
  if (!ip_address_text(reinterpret_cast<const struct sockaddr*>(&ss), len, ip, sizeof ip, &port, &v6)) return 0;
  const qellib_str_list& l = p->reverse_shell_ip_white_list;
  for (int32_t i = 0; i < l.count; ++i) {
    const char* e = l.items[i];
    if (e == nullptr) continue;
    char base[kAddressText];
    const char* slash = strchr(e, '/');
    size_t n = slash != nullptr ? static_cast<size_t>(slash - e) : strlen(e);
    if (n >= sizeof base) continue;
    memcpy(base, e, n);
    base[n] = '\0';
    if (cidr_ip_match(base, slash != nullptr ? slash + 1 : nullptr, ip)) return 1;
  }
  return 0;
}

QEL_API int qellib_check_if_revshell(const char* epath, const char* path) { return revshell_detect(epath, path); }

QEL_API qellib_policy* qellib_get_policy_by_name_hash(uint64_t hash) {
  // Every record, enabled or not.
  qellib_policy* found = nullptr;
  for_each_policy(pstate().policies, [&](qellib_policy* p) {
    if (p != nullptr && HASH_hash(p->name, kNameHashModulus) == hash) found = p;
    return found == nullptr;
  });
  return found;
}

}  // extern "C"
