#include "tools/qelagent/handler.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cjson/cJSON.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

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

// What is to be written, in order, by the output thread: slow output (a
// terminal, a full pipe) must never hold up the accept loop.
struct OutputQueue {
  std::mutex mu;
  std::condition_variable ready;
  std::deque<std::pair<int, std::string>> items;
  bool running = false;
  bool stopping = false;
  std::thread writer;
};
OutputQueue g_out;

void write_batch(std::deque<std::pair<int, std::string>>& batch) {
  // Consecutive whole lines for the same descriptor go in one write.
  std::string joined;
  int fd = -1;
  for (auto& [to, text] : batch) {
    if (to != fd && !joined.empty()) {
      write_all(fd, joined);
      joined.clear();
    }
    fd = to;
    joined += text;
  }
  if (!joined.empty()) write_all(fd, joined);
  batch.clear();
}

void writer_main() {
  std::deque<std::pair<int, std::string>> batch;
  std::unique_lock<std::mutex> lock(g_out.mu);
  for (;;) {
    g_out.ready.wait(lock, [] { return !g_out.items.empty() || g_out.stopping; });
    if (g_out.items.empty()) return;
    batch.swap(g_out.items);
    lock.unlock();
    write_batch(batch);
    lock.lock();
  }
}

void emit(int fd, std::string text) {
  {
    std::lock_guard<std::mutex> lock(g_out.mu);
    if (g_out.running) {
      g_out.items.emplace_back(fd, std::move(text));
      g_out.ready.notify_one();
      return;
    }
  }
  write_all(fd, text);
}

void record(const HandlerConfig& cfg, std::string_view line) {
  if (cfg.log_fd >= 0) {
    std::string rec(line);
    rec += '\n';
    emit(cfg.log_fd, std::move(rec));
  }
  if (cfg.pretty) emit(STDOUT_FILENO, pretty_text(line));
}

}  // namespace

void output_start() {
  std::lock_guard<std::mutex> lock(g_out.mu);
  if (g_out.running) return;
  g_out.stopping = false;
  g_out.writer = std::thread(writer_main);
  g_out.running = true;
}

void output_stop() {
  {
    std::lock_guard<std::mutex> lock(g_out.mu);
    if (!g_out.running) return;
    g_out.stopping = true;
    g_out.ready.notify_one();
  }
  g_out.writer.join();
  std::lock_guard<std::mutex> lock(g_out.mu);
  g_out.running = false;
}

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
