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
  int (*lstat)(const char*, struct stat*);
  int (*statx)(int, const char*, int, unsigned, struct statx*);
  FILE* (*fopen)(const char*, const char*);
  int (*fclose)(FILE*);
};

Calls g_native;
Calls g_lib;
std::string g_path;

bool take_all(void* handle, Calls& c) {
  return take(handle, "open", c.open) && take(handle, "close", c.close) &&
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

// Alternates short blocks of native and library calls and returns the
// median block of each: on a busy machine the load drifts between the
// benchmarks above, and alternation exposes both sides to the same drift.
std::pair<double, double> interleaved_ns(Op op) {
  constexpr int kRounds = 300, kCalls = 50;
  std::vector<double> native, with_lib;
  for (int r = 0; r < kRounds; ++r) {
    native.push_back(block_ns(op, &g_native, kCalls));
    with_lib.push_back(block_ns(op, &g_lib, kCalls));
  }
  return {median(native), median(with_lib)};
}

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
    Op op;
  };
  const Entry kEntries[] = {{"open+close", op_open_close},
                            {"lstat", op_lstat},
                            {"statx", op_statx},
                            {"fopen+fclose", op_fopen_fclose}};
  for (const Entry& e : kEntries) {
    benchmark::RegisterBenchmark((std::string(e.name) + "/native").c_str(), BM_Call, e.op, &g_native)
        ->Unit(benchmark::kNanosecond);
    benchmark::RegisterBenchmark((std::string(e.name) + "/qellib").c_str(), BM_Call, e.op, &g_lib)
        ->Unit(benchmark::kNanosecond);
  }

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  printf("\n%-14s %12s %12s %8s   %s\n", "call", "native ns", "qellib ns", "ratio",
         "| interleaved: native ns, qellib ns, ratio");
  for (const Entry& e : kEntries) {
    double native = 1e9 * reporter.seconds(std::string(e.name) + "/native");
    double with_lib = 1e9 * reporter.seconds(std::string(e.name) + "/qellib");
    if (native <= 0 || with_lib <= 0) continue;
    auto [inative, ilib] = interleaved_ns(e.op);
    printf("%-14s %12.1f %12.1f %7.3fx   | %10.1f %10.1f %7.3fx\n", e.name, native, with_lib,
           with_lib / native, inative, ilib, ilib / inative);
  }
  unlink(tmpl);
  return 0;
}
