// qelagent: the local agent of development and tests. It listens on the audit
// socket of the runtime directory, records every line the library sends, and
// can answer request lines with a configured text.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "tools/qelagent/handler.h"
#include "tools/qelagent/server.h"

namespace {

constexpr const char* kAuditSocket = "/.orvane/mendrel/qelaudit.sock";

void usage(FILE* to) {
  fprintf(to,
          "usage: qelagent [--log FILE] [--pretty] [--ready-fd N] [--read-timeout MS]\n"
          "                [--answer PREFIX=TEXT]... [--socket PATH]\n"
          "  --log FILE         append every received line to FILE\n"
          "  --pretty           print each line on standard output, JSON indented\n"
          "  --ready-fd N       write one byte to descriptor N once listening, then close it\n"
          "  --read-timeout MS  give up on a silent client after MS milliseconds (2000)\n"
          "  --answer P=TEXT    answer a line beginning with P, or a bare message P\n"
          "                     sent without line feed, with TEXT\n"
          "  --reply P=TEXT     the same as --answer\n"
          "  --socket PATH      listen on PATH instead of %s (for tests)\n",
          kAuditSocket);
}

bool parse_int(const char* s, int* out) {
  char* end = nullptr;
  long v = strtol(s, &end, 10);
  if (s[0] == '\0' || *end != '\0' || v < 0 || v > 1000000000) return false;
  *out = static_cast<int>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string socket_path = kAuditSocket;
  std::string log_path;
  int ready_fd = -1;
  int read_timeout_ms = 2000;
  qelagent::HandlerConfig cfg;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    bool has_value = i + 1 < argc;
    if (a == "--pretty") {
      cfg.pretty = true;
    } else if (a == "--help" || a == "-h") {
      usage(stdout);
      return 0;
    } else if (a == "--socket" && has_value) {
      socket_path = argv[++i];
    } else if (a == "--log" && has_value) {
      log_path = argv[++i];
    } else if (a == "--ready-fd" && has_value && parse_int(argv[i + 1], &ready_fd)) {
      ++i;
    } else if (a == "--read-timeout" && has_value && parse_int(argv[i + 1], &read_timeout_ms)) {
      ++i;
    } else if ((a == "--answer" || a == "--reply") && has_value &&
               strchr(argv[i + 1], '=') != nullptr) {
      std::string answer = argv[++i];
      size_t eq = answer.find('=');
      cfg.answers.emplace_back(answer.substr(0, eq), answer.substr(eq + 1));
    } else {
      fprintf(stderr, "qelagent: bad argument: %s\n", argv[i]);
      usage(stderr);
      return 2;
    }
  }
  if (!log_path.empty()) {
    cfg.log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (cfg.log_fd < 0) {
      fprintf(stderr, "qelagent: cannot open %s: %s\n", log_path.c_str(), strerror(errno));
      return 1;
    }
  }
  qelagent::Server server(read_timeout_ms);
  if (!server.catch_stop_signals()) return 1;
  if (!server.add_listener(
          socket_path, [&cfg](std::string_view line) { return qelagent::handle_line(cfg, line); },
          [&cfg](std::string_view text) { return qelagent::handle_unterminated(cfg, text); }))
    return 1;
  if (ready_fd >= 0) {
    char c = 'r';
    if (write(ready_fd, &c, 1) != 1) perror("qelagent: ready-fd");
    close(ready_fd);
  }
  return server.run();
}
