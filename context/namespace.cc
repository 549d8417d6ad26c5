// Whether the agent shares this process's pid namespace, and whether runtime
// protection is on.
#include <fcntl.h>

#include "context/internal.h"
#include "core/internal.h"
#include "core/native.h"
#include "qellib/context.h"

namespace qel {

// Decides whether this process is in the agent's pid namespace, with 0 meaning same and 1 meaning
// different or undecided. The namespace link's bracketed number, "4026531836" from
// "pid:[4026531836]", is compared with the agent's recorded one. Only when the link cannot be read
// does the text of /proc/1/sched decide.
std::string_view pid_ns_number(std::string_view link) {
  size_t open = link.find('[');
  if (open == std::string_view::npos) return {};
  std::string_view rest = view_sub(link, open + 1);
  size_t close = rest.find(']');
  if (close == std::string_view::npos) return {};
  return view_sub(rest, 0, close);
}

// Without boxwarden, the two characters after the first "(" decide: "init (1, #threads: 1)" gives
// 0, "init (4312, ..." gives 1. The comma keeps pid 12 from passing as 1.
int same_ns_from_sched_text(std::string_view text, bool boxwarden) {
  if (boxwarden) return text.find("boxwarden") != std::string_view::npos ? 1 : 0;
  size_t open = text.find('(');
  if (open == std::string_view::npos) return 1;
  return view_sub(text, open + 1, 2) == "1," ? 0 : 1;
}

}  // namespace qel

using namespace qel;

extern "C" {

QEL_API int qellib_check_same_ns_agent_sched(void) {
  int fd = qellib_internal_open("/proc/1/sched", O_RDONLY | O_CLOEXEC, 0644);
  if (fd < 0) {
    qellib_debug("error: failed to open /proc/1/sched : %s", strerror(errno));
    return 1;
  }
  UniqueFd owner(fd);
  char buf[2048];
  auto read_fn = ensure_native(_C_read, "read");
  ssize_t n = read_fn != nullptr ? read_fn(fd, buf, sizeof buf - 1) : -1;
  if (n <= 0) {
    // A read of 0 bytes sets no errno, so EIO is reported instead of a stale value.
    qellib_debug("error: failed to read /proc/1/sched : %s", strerror(n < 0 ? errno : EIO));
    return 1;
  }
  return same_ns_from_sched_text(std::string_view(buf, static_cast<size_t>(n)), g_ctx.boxwarden != 0);
}

QEL_API int qellib_check_same_ns_agent(void) {
  ErrnoSaver keep;
  const char* agent = g_ctx.agent_pid_ns;
  // Without the agent's namespace number nothing says the agent is here.
  if (agent == nullptr || agent[0] == '\0') return 1;
  char link[256];
  auto readlink_fn = ensure_native(_C_readlink, "readlink");
  ssize_t n = readlink_fn != nullptr ? readlink_fn("/proc/self/ns/pid", link, sizeof link - 1) : -1;
  if (n < 0) {
    qellib_debug("error: failed to read symbolic-link %s : %s", "/proc/self/ns/pid", strerror(errno));
    return qellib_check_same_ns_agent_sched();
  }
  // readlink adds no terminator, so the view's length must come from n.
  std::string_view number = pid_ns_number(std::string_view(link, static_cast<size_t>(n)));
  if (number.empty()) return 1;
  return number == agent ? 0 : 1;
}

// Answers from the stored context value; no check is run here.
QEL_API uint32_t qellib_get_same_ns_agent(void) { return g_ctx.same_ns_agent; }

}  // extern "C"
