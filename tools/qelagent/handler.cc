#include "tools/qelagent/handler.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cjson/cJSON.h>

namespace qelagent {
namespace {

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      perror("qelagent: write");
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Length of the kind prefix ("alert:", "profile:rec:") before a JSON payload,
// or 0 when the line does not look like "<kind>:<json>".
size_t kind_length(std::string_view line) {
  size_t start = line.find_first_of("{[");
  if (start == std::string_view::npos || start == 0 || line[start - 1] != ':') return 0;
  for (size_t i = 0; i < start; ++i) {
    char c = line[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-' || c == ':';
    if (!ok) return 0;
  }
  return start;
}

}  // namespace

std::string pretty_text(std::string_view line) {
  size_t kind = kind_length(line);
  if (kind != 0) {
    std::string payload(line.substr(kind));
    const char* end = nullptr;
    cJSON* doc = cJSON_ParseWithOpts(payload.c_str(), &end, 1);
    if (doc != nullptr) {
      char* text = cJSON_Print(doc);
      cJSON_Delete(doc);
      if (text != nullptr) {
        std::string out(line.substr(0, kind));
        out += "\n";
        out += text;
        out += "\n";
        free(text);
        return out;
      }
    }
  }
  std::string out(line);
  out += "\n";
  return out;
}

namespace {

void record(const HandlerConfig& cfg, std::string_view line) {
  if (cfg.log_fd >= 0) {
    std::string rec(line);
    rec += '\n';
    // One write per line so that a reader of the log never sees half a line.
    write_all(cfg.log_fd, rec);
  }
  if (cfg.pretty) {
    write_all(STDOUT_FILENO, pretty_text(line));
  }
}

}  // namespace

std::optional<std::string> handle_line(const HandlerConfig& cfg, std::string_view line) {
  record(cfg, line);
  for (const auto& [prefix, reply] : cfg.answers) {
    if (line.substr(0, prefix.size()) == prefix) return reply;
  }
  return std::nullopt;
}

std::optional<std::string> handle_unterminated(const HandlerConfig& cfg, std::string_view text) {
  for (const auto& [prefix, reply] : cfg.answers) {
    if (text == prefix) {
      record(cfg, text);
      return reply;
    }
  }
  return std::nullopt;
}

}  // namespace qelagent
