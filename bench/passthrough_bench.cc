// Cost of a call that the library lets through unchanged: open+close, stat,
// lstat, statx and fopen+fclose through the built qellib.so's interposers
// against the C library's own functions and against a bare forwarding
// wrapper of each (forward_module.c), on the same file in the same process:
// the ratio to native and the nanoseconds beyond the bare wrapper.
//
// qellib.so and the wrapper are opened with RTLD_LOCAL, so they interpose
// nothing in this process: their exported entries are taken by name and
// called directly, which is what the dynamic linker would bind a program's
// calls to under LD_PRELOAD.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "bench_util.h"

namespace {

using qelbench::CollectingReporter;
using qelbench::median;
using qelbench::take;

struct Calls {
  int (*open)(const char*, int, ...);
  int (*close)(int);
  int (*stat)(const char*, struct stat*);
  int (*lstat)(const char*, struct stat*);
  int (*statx)(int, const char*, int, unsigned, struct statx*);
  FILE* (*fopen)(const char*, const char*);
  int (*fclose)(FILE*);
};

Calls g_native;
Calls g_bare;
Calls g_lib;
std::string g_path;

bool take_all(void* handle, Calls& c) {
  return take(handle, "open", c.open) && take(handle, "close", c.close) && take(handle, "stat", c.stat) &&
         take(handle, "lstat", c.lstat) && take(handle, "statx", c.statx) &&
         take(handle, "fopen", c.fopen) && take(handle, "fclose", c.fclose);
}

// One pass-through call (or open/close pair) on the test file; false when
// it failed.
bool op_open_close(const Calls* c) {
  int fd = c->open(g_path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  c->close(fd);
  return true;
}

bool op_stat(const Calls* c) {
  struct stat st;
  bool ok = c->stat(g_path.c_str(), &st) == 0;
  benchmark::DoNotOptimize(st.st_size);
  return ok;
}

bool op_lstat(const Calls* c) {
  struct stat st;
  bool ok = c->lstat(g_path.c_str(), &st) == 0;
  benchmark::DoNotOptimize(st.st_size);
  return ok;
}

bool op_statx(const Calls* c) {
  struct statx stx;
  bool ok = c->statx(AT_FDCWD, g_path.c_str(), 0, STATX_BASIC_STATS, &stx) == 0;
  benchmark::DoNotOptimize(stx.stx_size);
  return ok;
}

bool op_fopen_fclose(const Calls* c) {
  FILE* f = c->fopen(g_path.c_str(), "r");
  if (f == nullptr) return false;
  c->fclose(f);
  return true;
}

using Op = qelbench::Op<Calls>;
using qelbench::block_ns;
constexpr auto BM_Call = qelbench::BM_Call<Calls>;

struct Interleaved {
  double native, bare, lib;
};

// Alternates short blocks of native, bare-wrapper and library calls and
// returns the median block of each: on a busy machine the load drifts
// between the benchmarks above, and alternation exposes all three to the
// same drift.
Interleaved interleaved_ns(Op op) {
  constexpr int kRounds = 300, kCalls = 50;
  std::vector<double> native, bare, with_lib;
  for (int r = 0; r < kRounds; ++r) {
    native.push_back(block_ns(op, &g_native, kCalls));
    bare.push_back(block_ns(op, &g_bare, kCalls));
    with_lib.push_back(block_ns(op, &g_lib, kCalls));
  }
  return {median(native), median(bare), median(with_lib)};
}

// Opens the shared object at path with RTLD_LOCAL and takes its entries into
// c, which must not be the C library's own; false with a message otherwise.
bool load_calls(const char* path, Calls& c) {
  void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    fprintf(stderr, "cannot load %s: %s\n", path, dlerror());
    return false;
  }
  if (!take_all(handle, c)) return false;
  // Equal pointers would mean we are timing the C library twice.
  if (reinterpret_cast<void*>(c.open) == reinterpret_cast<void*>(g_native.open) ||
      reinterpret_cast<void*>(c.stat) == reinterpret_cast<void*>(g_native.stat) ||
      reinterpret_cast<void*>(c.lstat) == reinterpret_cast<void*>(g_native.lstat)) {
    fprintf(stderr, "%s does not export its own interposers\n", path);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  void* libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
  if (libc == nullptr || !take_all(libc, g_native)) {
    fprintf(stderr, "cannot reach the C library's functions\n");
    return 1;
  }
  // QEL_BENCH_LIB names another build of the library to time in place of
  // this tree's, so that two builds can be compared run by run.
  const char* lib_path = getenv("QEL_BENCH_LIB");
  if (lib_path == nullptr || *lib_path == '\0') lib_path = QEL_BUILD_DIR "/lib/qellib.so";
  if (!load_calls(lib_path, g_lib) ||
      !load_calls(QEL_BUILD_DIR "/lib/bench_forward_module.so", g_bare))
    return 1;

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
    Op op;
  };
  const Entry kEntries[] = {{"open+close", op_open_close},
                            {"stat", op_stat},
                            {"lstat", op_lstat},
                            {"statx", op_statx},
                            {"fopen+fclose", op_fopen_fclose}};
  for (const Entry& e : kEntries) {
    benchmark::RegisterBenchmark((std::string(e.name) + "/native").c_str(), BM_Call, e.op, &g_native)
        ->Unit(benchmark::kNanosecond);
    benchmark::RegisterBenchmark((std::string(e.name) + "/bare").c_str(), BM_Call, e.op, &g_bare)
        ->Unit(benchmark::kNanosecond);
    benchmark::RegisterBenchmark((std::string(e.name) + "/qellib").c_str(), BM_Call, e.op, &g_lib)
        ->Unit(benchmark::kNanosecond);
  }

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  printf("\n%-14s %10s %10s %10s %8s %10s   %s\n", "call", "native ns", "bare ns", "qellib ns", "ratio",
         "-bare ns", "| interleaved: native, bare, qellib ns, ratio, qellib-bare ns");
  for (const Entry& e : kEntries) {
    double native = 1e9 * reporter.seconds(std::string(e.name) + "/native");
    double bare = 1e9 * reporter.seconds(std::string(e.name) + "/bare");
    double with_lib = 1e9 * reporter.seconds(std::string(e.name) + "/qellib");
    if (native <= 0 || bare <= 0 || with_lib <= 0) continue;
    Interleaved i = interleaved_ns(e.op);
    printf("%-14s %10.1f %10.1f %10.1f %7.3fx %10.1f   | %8.1f %8.1f %8.1f %7.3fx %8.1f\n", e.name, native,
           bare, with_lib, with_lib / native, with_lib - bare, i.native, i.bare, i.lib, i.lib / i.native,
           i.lib - i.bare);
  }
  unlink(tmpl);
  return 0;
}
