// Pieces the benchmark programs share: the median of samples, symbol lookup
// in a loaded library, a loop over one call through a table of functions
// (the native one or the library's), program starts, and a reporter that
// keeps every run's time so the programs can print ratios after the usual
// table.
#pragma once

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <stdio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "core/dl_doors.h"

namespace qelbench {

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

inline double now_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// One operation through a table of call pointers; false when the call failed.
template <typename Calls>
using Op = bool (*)(const Calls*);

// A benchmark body: op through c, stopping at the first failure.
template <typename Calls>
void BM_Call(benchmark::State& state, Op<Calls> op, const Calls* c) {
  for (auto _ : state) {
    if (!op(c)) {
      state.SkipWithError("call failed");
      break;
    }
  }
}

// Nanoseconds per call over one block of calls.
template <typename Calls>
double block_ns(Op<Calls> op, const Calls* c, int calls) {
  double start = now_ns();
  for (int i = 0; i < calls; ++i) op(c);
  return (now_ns() - start) / calls;
}

// n starts of /usr/bin/true, each waited for: the mean nanoseconds per
// start, or -1 (with a message) when one fails.
inline double start_true_ns(int n) {
  char* args[] = {const_cast<char*>("true"), nullptr};
  double start = now_ns();
  for (int i = 0; i < n; ++i) {
    pid_t pid = fork();
    if (pid < 0) {
      perror("fork");
      return -1;
    }
    if (pid == 0) {
      execv("/usr/bin/true", args);
      _exit(127);
    }
    int st = 0;
    if (waitpid(pid, &st, 0) != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 0) {
      fprintf(stderr, "start %d failed (status %d)\n", i, st);
      return -1;
    }
  }
  return (now_ns() - start) / n;
}

// This program's own file, for running it again as a worker; empty when
// it cannot be read.
inline std::string self_exe() {
  char path[4096];
  ssize_t len = readlink("/proc/self/exe", path, sizeof path - 1);
  return len > 0 ? std::string(path, static_cast<size_t>(len)) : std::string();
}

// Looks name up in handle into out; reports and returns false when missing.
template <typename Fn>
bool take(void* handle, const char* name, Fn& out) {
  out = reinterpret_cast<Fn>(dlsym(handle, name));
  if (out == nullptr) fprintf(stderr, "missing %s: %s\n", name, dlerror());
  return out != nullptr;
}

// The C library's own definition of name into out, read from its symbol
// table: under the preloaded library, a lookup through dlsym hands out the
// interposer instead. Reports and returns false when missing.
template <typename Fn>
bool take_native(const char* name, Fn& out) {
  out = reinterpret_cast<Fn>(qel::c_library_symbol(name));
  if (out == nullptr) fprintf(stderr, "missing the C library's %s\n", name);
  return out != nullptr;
}

// Prints as usual and keeps the real seconds per iteration of every run;
// with --benchmark_repetitions the figures use the median repetition.
class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal, so that saved output stays plain text.
  CollectingReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      times_[r.benchmark_name()].push_back(r.GetAdjustedRealTime() /
                                           benchmark::GetTimeUnitMultiplier(r.time_unit));
      cpu_times_[r.benchmark_name()].push_back(r.GetAdjustedCPUTime() /
                                               benchmark::GetTimeUnitMultiplier(r.time_unit));
    }
  }
  // Median seconds per iteration of a benchmark, or a negative value if absent.
  double seconds(const std::string& name) const {
    auto it = times_.find(name);
    return it == times_.end() ? -1.0 : median(it->second);
  }
  // The same for the processor time of the benchmark's thread, which a
  // loaded machine inflates far less than the real time.
  double cpu_seconds(const std::string& name) const {
    auto it = cpu_times_.find(name);
    return it == cpu_times_.end() ? -1.0 : median(it->second);
  }

 private:
  std::map<std::string, std::vector<double>> times_;
  std::map<std::string, std::vector<double>> cpu_times_;
};

}  // namespace qelbench
