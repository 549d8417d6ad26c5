// Cost of the wildcard matcher on misses, by text length: a pattern whose
// star must be moved along the whole text before the match fails. The time
// per call grows in step with the text (linear), not with its square.
#include <string>

#include <benchmark/benchmark.h>

#include "qellib/cache.h"

namespace {

void BM_MatchMiss(benchmark::State& state) {
  std::string text = "/" + std::string(static_cast<size_t>(state.range(0)), 'a');
  for (auto _ : state) {
    benchmark::DoNotOptimize(UTLS_match(text.c_str(), "*a*.pem"));
    benchmark::DoNotOptimize(UTLS_match(text.c_str(), "*aab"));
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_MatchMiss)->RangeMultiplier(8)->Range(64, 4096)->Complexity();

// The same misses when the text ends as the pattern does, so that the
// check of the last characters cannot answer and the star is moved along
// the whole text.
void BM_MatchMissWithTheEndInPlace(benchmark::State& state) {
  std::string text = "/" + std::string(static_cast<size_t>(state.range(0)), 'a') + ".pem";
  for (auto _ : state) {
    benchmark::DoNotOptimize(UTLS_match(text.c_str(), "*b*.pem"));
    benchmark::DoNotOptimize(UTLS_match(text.c_str(), "*aab*m"));
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_MatchMissWithTheEndInPlace)->RangeMultiplier(8)->Range(64, 4096)->Complexity();

}  // namespace

BENCHMARK_MAIN();
