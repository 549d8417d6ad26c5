// qelfnaudit: the audit program of a function directory that qelrun builds.
// In serverless-function mode the library runs the directory's "audit"
// program with one event as its only argument; this one hands the event to
// the local agent as one "fnaudit:" line, so that the runner records it
// beside the agent's own lines.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "tools/cli/cli.h"

namespace {

constexpr const char* kAgentSocket = "/.orvane/mendrel/qelaudit.sock";

bool send_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // An event is a JSON object, so these two words are never one.
  if (argc == 2 && strcmp(argv[1], "--version") == 0) {
    cli::print_version("qelfnaudit", stdout);
    return 0;
  }
  if (argc == 2 && strcmp(argv[1], "--help") == 0) {
    fputs("usage: audit EVENT\nhands one audit event of a serverless function to the local agent\n", stdout);
    return 0;
  }
  if (argc != 2) {
    fputs("usage: audit EVENT\n", stderr);
    return 2;
  }
  std::string line = std::string("fnaudit:") + argv[1];
  while (!line.empty() && line.back() == '\n') line.pop_back();
  line += '\n';
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", kAgentSocket);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && send_all(fd, line);
  if (!ok) fprintf(stderr, "audit: cannot hand the event to %s: %s\n", kAgentSocket, strerror(errno));
  close(fd);
  return ok ? 0 : 1;
}
