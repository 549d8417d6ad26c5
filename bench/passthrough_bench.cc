// Cost of a call that the library lets through unchanged: open+close, lstat,
// statx and fopen+fclose through the built qellib.so's interposers against
// the C library's own functions, on the same file in the same process, and
// the ratio of the two.
//
// qellib.so is opened with RTLD_LOCAL, so it interposes nothing in this
// process: its exported entries are taken by name and called directly, which
// is what the dynamic linker would bind a program's calls to under
// LD_PRELOAD.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

namespace {

struct Calls {
  int (*open)(const char*, int, ...);
  int (*close)(int);
  int (*lstat)(const char*, struct stat*);
  int (*statx)(int, const char*, int, unsigned, struct statx*);
  FILE* (*fopen)(const char*, const char*);
  int (*fclose)(FILE*);
};

Calls g_native;
Calls g_lib;
std::string g_path;

template <typename Fn>
bool take(void* handle, const char* name, Fn& out) {
  out = reinterpret_cast<Fn>(dlsym(handle, name));
  if (out == nullptr) fprintf(stderr, "missing %s: %s\n", name, dlerror());
  return out != nullptr;
}

bool take_all(void* handle, Calls& c) {
  return take(handle, "open", c.open) && take(handle, "close", c.close) &&
         take(handle, "lstat", c.lstat) && take(handle, "statx", c.statx) &&
         take(handle, "fopen", c.fopen) && take(handle, "fclose", c.fclose);
}

void BM_OpenClose(benchmark::State& state, const Calls* c) {
  for (auto _ : state) {
    int fd = c->open(g_path.c_str(), O_RDONLY);
    if (fd < 0) {
      state.SkipWithError("open failed");
      break;
    }
    c->close(fd);
  }
}

void BM_Lstat(benchmark::State& state, const Calls* c) {
  struct stat st;
  for (auto _ : state) {
    if (c->lstat(g_path.c_str(), &st) != 0) {
      state.SkipWithError("lstat failed");
      break;
    }
    benchmark::DoNotOptimize(st.st_size);
  }
}

void BM_Statx(benchmark::State& state, const Calls* c) {
  struct statx stx;
  for (auto _ : state) {
    if (c->statx(AT_FDCWD, g_path.c_str(), 0, STATX_BASIC_STATS, &stx) != 0) {
      state.SkipWithError("statx failed");
      break;
    }
    benchmark::DoNotOptimize(stx.stx_size);
  }
}

void BM_FopenFclose(benchmark::State& state, const Calls* c) {
  for (auto _ : state) {
    FILE* f = c->fopen(g_path.c_str(), "r");
    if (f == nullptr) {
      state.SkipWithError("fopen failed");
      break;
    }
    c->fclose(f);
  }
}

// Prints as usual and keeps the mean real seconds per iteration of every run.
class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal, so that saved output stays plain text.
  CollectingReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      auto& [sum, n] = times_[r.benchmark_name()];
      sum += r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
      ++n;
    }
  }
  // Mean nanoseconds per call of a benchmark, or a negative value if absent.
  double ns(const std::string& name) const {
    auto it = times_.find(name);
    return it == times_.end() ? -1.0 : 1e9 * it->second.first / it->second.second;
  }

 private:
  std::map<std::string, std::pair<double, int>> times_;
};

}  // namespace

int main(int argc, char** argv) {
  void* libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
  if (libc == nullptr || !take_all(libc, g_native)) {
    fprintf(stderr, "cannot reach the C library's functions\n");
    return 1;
  }
  const char* lib_path = QEL_BUILD_DIR "/lib/qellib.so";
  void* lib = dlopen(lib_path, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    fprintf(stderr, "cannot load %s: %s\n", lib_path, dlerror());
    return 1;
  }
  if (!take_all(lib, g_lib)) return 1;
  // The interposers must be the library's own; equal pointers would mean we
  // are timing the C library twice.
  if (reinterpret_cast<void*>(g_lib.open) == reinterpret_cast<void*>(g_native.open) ||
      reinterpret_cast<void*>(g_lib.lstat) == reinterpret_cast<void*>(g_native.lstat)) {
    fprintf(stderr, "%s does not export its own interposers\n", lib_path);
    return 1;
  }

  char tmpl[] = "/tmp/qel-passthrough.XXXXXX";
  int fd = mkstemp(tmpl);
  if (fd < 0 || write(fd, "passthrough\n", 12) != 12) {
    perror("temporary file");
    return 1;
  }
  close(fd);
  g_path = tmpl;

  struct Entry {
    const char* name;
    void (*fn)(benchmark::State&, const Calls*);
  };
  const Entry kEntries[] = {{"open+close", BM_OpenClose},
                            {"lstat", BM_Lstat},
                            {"statx", BM_Statx},
                            {"fopen+fclose", BM_FopenFclose}};
  for (const Entry& e : kEntries) {
    benchmark::RegisterBenchmark((std::string(e.name) + "/native").c_str(), e.fn, &g_native)
        ->Unit(benchmark::kNanosecond);
    benchmark::RegisterBenchmark((std::string(e.name) + "/qellib").c_str(), e.fn, &g_lib)
        ->Unit(benchmark::kNanosecond);
  }

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  printf("\n%-14s %12s %12s %10s\n", "call", "native ns", "qellib ns", "ratio");
  for (const Entry& e : kEntries) {
    double native = reporter.ns(std::string(e.name) + "/native");
    double with_lib = reporter.ns(std::string(e.name) + "/qellib");
    if (native <= 0 || with_lib <= 0) continue;
    printf("%-14s %12.1f %12.1f %9.3fx\n", e.name, native, with_lib, with_lib / native);
  }
  unlink(tmpl);
  return 0;
}
