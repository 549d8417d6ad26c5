#include "tools/qelagent/handler.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cjson/cJSON.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "tools/common/events.h"

namespace qelagent {
namespace {

// Writes all of text; false (errno set) when the descriptor refused some.
bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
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
  if (line.rfind("alert:", 0) == 0) {
    std::string shown = qeltools::event_pretty(line);
    if (shown != line) return shown + "\n";
  }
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
struct OutputItem {
  int fd;
  bool json;  // a JSON event line: a failure to write it fails the run
  std::string text;
};
struct OutputQueue {
  std::mutex mu;
  std::condition_variable ready;
  std::deque<OutputItem> items;
  bool running = false;
  bool stopping = false;
  std::thread writer;
};
OutputQueue g_out;
std::atomic<bool> g_json_failed{false};

void write_one(int fd, bool json, std::string_view text) {
  if (write_all(fd, text)) return;
  if (!json) {
    perror("qelagent: write");
    return;
  }
  // Said once: a full disk would otherwise repeat it for every event.
  if (!g_json_failed.exchange(true)) perror("qelagent: cannot write the JSON events");
}

void write_batch(std::deque<OutputItem>& batch) {
  // Consecutive whole lines for the same descriptor go in one write.
  std::string joined;
  int fd = -1;
  bool json = false;
  for (auto& item : batch) {
    if (item.fd != fd && !joined.empty()) {
      write_one(fd, json, joined);
      joined.clear();
    }
    fd = item.fd;
    json = item.json;
    joined += item.text;
  }
  if (!joined.empty()) write_one(fd, json, joined);
  batch.clear();
}

void writer_main() {
  std::deque<OutputItem> batch;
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

void emit(int fd, bool json, std::string text) {
  {
    std::lock_guard<std::mutex> lock(g_out.mu);
    if (g_out.running) {
      g_out.items.push_back(OutputItem{fd, json, std::move(text)});
      g_out.ready.notify_one();
      return;
    }
  }
  write_one(fd, json, text);
}

void record(const HandlerConfig& cfg, std::string_view line) {
  if (cfg.log_fd >= 0) {
    std::string rec(line);
    rec += '\n';
    emit(cfg.log_fd, false, std::move(rec));
  }
  if (cfg.json_fd >= 0) {
    // Queued as each line arrives, so a reader (jq, tail -f) sees the
    // events while the command still runs.
    std::string json = qeltools::event_json(line);
    json += '\n';
    emit(cfg.json_fd, true, std::move(json));
  }
  if (cfg.pretty) emit(STDOUT_FILENO, false, pretty_text(line));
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

bool json_output_failed() { return g_json_failed.load(); }

void record_line(const HandlerConfig& cfg, std::string_view line) { record(cfg, line); }

std::optional<std::string> handle_line(const HandlerConfig& cfg, std::string_view line) {
  record(cfg, line);
  for (const auto& [prefix, reply] : cfg.answers) {
    if (line.substr(0, prefix.size()) == prefix) return reply;
  }
  constexpr std::string_view kRestricted = "restricted_network:";
  if (cfg.answer_restricted && line.substr(0, kRestricted.size()) == kRestricted)
    return restricted_answer(cfg.restricted, line.substr(kRestricted.size()));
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
