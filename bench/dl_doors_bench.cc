// Cost of the library's dlopen and dlsym entries against the dynamic
// linker's own, in the same process: loading and unloading a small module
// (with and without RTLD_DEEPBIND, which the library's dlopen drops),
// opening an object that is already loaded, and looking up a name the
// library does not interpose, one it does from the C library's handle, and
// one it does as the next definition after the caller.
//
// qellib.so is opened with RTLD_LOCAL, so it interposes nothing here: its
// entries are taken by name and called directly, which is what a program's
// calls bind to under LD_PRELOAD. The entries find their caller by the return
// address, which is this program in both cases.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <stdio.h>

#include <string>
#include <utility>
#include <vector>

#include "bench_util.h"

namespace {

using qelbench::CollectingReporter;
using qelbench::median;
using qelbench::take;

struct Calls {
  void* (*dlopen)(const char*, int);
  int (*dlclose)(void*);
  void* (*dlsym)(void*, const char*);
};

Calls g_native;
Calls g_lib;
void* g_libc;
const char* const kModule = QEL_BUILD_DIR "/lib/bench_plain_module.so";

bool op_load(const Calls* c, int mode) {
  void* h = c->dlopen(kModule, mode);
  if (h == nullptr) return false;
  return c->dlclose(h) == 0;
}
bool op_load_now(const Calls* c) { return op_load(c, RTLD_NOW); }
bool op_load_deep(const Calls* c) { return op_load(c, RTLD_NOW | RTLD_DEEPBIND); }

bool op_reopen(const Calls* c) {
  void* h = c->dlopen("libc.so.6", RTLD_NOW);
  if (h == nullptr) return false;
  return c->dlclose(h) == 0;
}

bool op_reopen_deep(const Calls* c) {
  void* h = c->dlopen("libc.so.6", RTLD_NOW | RTLD_DEEPBIND);
  if (h == nullptr) return false;
  return c->dlclose(h) == 0;
}

bool op_sym_other(const Calls* c) { return c->dlsym(g_libc, "qsort") != nullptr; }
bool op_sym_door(const Calls* c) { return c->dlsym(g_libc, "open") != nullptr; }
bool op_sym_next(const Calls* c) { return c->dlsym(RTLD_NEXT, "open") != nullptr; }

using Op = qelbench::Op<Calls>;
using qelbench::block_ns;
constexpr auto BM_Call = qelbench::BM_Call<Calls>;

// Median blocks of native and library calls, alternated so that both see
// the same drift of a busy machine.
std::pair<double, double> interleaved_ns(Op op) {
  constexpr int kRounds = 200, kCalls = 20;
  std::vector<double> native, with_lib;
  for (int r = 0; r < kRounds; ++r) {
    native.push_back(block_ns(op, &g_native, kCalls));
    with_lib.push_back(block_ns(op, &g_lib, kCalls));
  }
  return {median(native), median(with_lib)};
}

bool take_all(void* handle, Calls& c) {
  return take(handle, "dlopen", c.dlopen) && take(handle, "dlclose", c.dlclose) &&
         take(handle, "dlsym", c.dlsym);
}

}  // namespace

int main(int argc, char** argv) {
  g_libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
  if (g_libc == nullptr || !take_all(g_libc, g_native)) {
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
  // dlclose is not the library's; dlopen and dlsym must be, or both columns
  // would time the linker.
  if (reinterpret_cast<void*>(g_lib.dlopen) == reinterpret_cast<void*>(g_native.dlopen) ||
      reinterpret_cast<void*>(g_lib.dlsym) == reinterpret_cast<void*>(g_native.dlsym)) {
    fprintf(stderr, "%s does not export its own dlopen and dlsym\n", lib_path);
    return 1;
  }

  struct Entry {
    const char* name;
    Op op;
  };
  const Entry kEntries[] = {
      {"load+unload", op_load_now},           // a module not otherwise loaded
      {"load+unload/deep", op_load_deep},     // the same with RTLD_DEEPBIND
      {"reopen", op_reopen},                  // an object already loaded
      {"reopen/deep", op_reopen_deep},        //
      {"dlsym other", op_sym_other},          // a name not interposed
      {"dlsym interposed", op_sym_door},      // open from the C library's handle
      {"dlsym next", op_sym_next},            // open as the next definition
  };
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

  printf("\n%-18s %12s %12s %8s   %s\n", "call", "native ns", "qellib ns", "ratio",
         "| interleaved: native ns, qellib ns, ratio");
  for (const Entry& e : kEntries) {
    double native = 1e9 * reporter.seconds(std::string(e.name) + "/native");
    double with_lib = 1e9 * reporter.seconds(std::string(e.name) + "/qellib");
    if (native <= 0 || with_lib <= 0) continue;
    auto [inative, ilib] = interleaved_ns(e.op);
    printf("%-18s %12.1f %12.1f %7.3fx   | %10.1f %10.1f %7.3fx\n", e.name, native, with_lib,
           with_lib / native, inative, ilib, ilib / inative);
  }
  return 0;
}
