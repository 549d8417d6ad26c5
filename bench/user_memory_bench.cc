// Cost of the check that an argument's memory is readable, which every
// judged call makes before reading a name, against the calls it guards: a
// native stat and open+close of the same name, in the same process.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/user_memory.h"

extern char** environ;

namespace {

const char* const kName = "/usr/lib/x86_64-linux-gnu/libc.so.6";

void BM_ProbeName(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(qel::unreadable_text(kName));
}
BENCHMARK(BM_ProbeName);

void BM_ProbeEnvironment(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(qel::unreadable_vector(environ));
}
BENCHMARK(BM_ProbeEnvironment);

void BM_NativeStat(benchmark::State& state) {
  struct stat st;
  for (auto _ : state) benchmark::DoNotOptimize(stat(kName, &st));
}
BENCHMARK(BM_NativeStat);

void BM_NativeOpenClose(benchmark::State& state) {
  for (auto _ : state) close(open(kName, O_RDONLY));
}
BENCHMARK(BM_NativeOpenClose);

}  // namespace

BENCHMARK_MAIN();
