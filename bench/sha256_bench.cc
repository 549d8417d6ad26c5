// SHA-256 throughput of the library's SHA-extension path, its portable path
// and OpenSSL's digest on the same buffers, with the ratios between them.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "qellib/digest.h"
#include "util/internal.h"

#include "bench_util.h"

namespace {

// MiB/s of a benchmark over `bytes` per iteration, or a negative value.
double mib_per_s(const qelbench::CollectingReporter& reporter, const std::string& name, size_t bytes) {
  // The reporter's figure is the time of one iteration, which hashes the buffer prefix once, so
  // 1048576 bytes in 0.0005 s give 2000 MiB/s. A negative time comes back as -1.0 and not as a
  // rate.
  double seconds = reporter.seconds(name);
  return seconds < 0 ? -1.0 : static_cast<double>(bytes) / seconds / (1024.0 * 1024.0);
}

// Keep the largest size last: buffer() takes its length from the final element, and each benchmark
// reads the first n bytes of that one buffer.
constexpr size_t kSizes[] = {4096, 65536, 1 << 20};

// Filled on the first call and shared afterwards. The fixed seed gives the same bytes on every
// run, so all implementations hash identical input.
std::vector<uint8_t>& buffer() {
  static std::vector<uint8_t> buf = [] {
    std::vector<uint8_t> b(kSizes[std::size(kSizes) - 1]);
    std::mt19937 rng(5);
    for (auto& c : b) c = static_cast<uint8_t>(rng());
    return b;
  }();
  return buf;
}

void BM_Ours(benchmark::State& state, qel::Sha256Impl impl) {
  // SHA256_blob takes no implementation argument, so the choice is forced beforehand, outside the
  // timed loop. A refusal skips this benchmark and lets the others run.
  if (!qel::sha256_force_impl(impl)) {
    state.SkipWithError("implementation not available on this processor");
    return;
  }
  const size_t n = static_cast<size_t>(state.range(0));
  const uint8_t* data = buffer().data();
  uint8_t out[32];
  for (auto _ : state) {
    SHA256_blob(data, n, out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  // Returns to automatic selection, so the forced choice does not outlast this benchmark.
  qel::sha256_force_impl(qel::Sha256Impl::kAuto);
}

void BM_OpenSsl(benchmark::State& state) {
  // A fetched digest and a reused context: OpenSSL at its cheapest per call.
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (md == nullptr || ctx == nullptr) {
    state.SkipWithError("OpenSSL has no SHA-256");
    return;
  }
  const size_t n = static_cast<size_t>(state.range(0));
  const uint8_t* data = buffer().data();
  uint8_t out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  for (auto _ : state) {
    // Finalising ends the digest, so the reused context has to be initialised again for each
    // message; that cost is part of the timing.
    EVP_DigestInit_ex(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, data, n);
    EVP_DigestFinal_ex(ctx, out, &len);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
}

}  // namespace

int main(int argc, char** argv) {
  buffer();
  for (size_t n : kSizes) {
    const auto arg = static_cast<int64_t>(n);
    benchmark::RegisterBenchmark("sha256/sha-ni", BM_Ours, qel::Sha256Impl::kShaNi)
        ->Arg(arg)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("sha256/portable", BM_Ours, qel::Sha256Impl::kPortable)
        ->Arg(arg)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("sha256/openssl", BM_OpenSsl)->Arg(arg)->Unit(benchmark::kMicrosecond);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  qelbench::CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  printf("\n%-8s %12s %12s %12s %14s %14s\n", "bytes", "sha-ni MiB/s", "portable", "openssl",
         "sha-ni/portable", "sha-ni/openssl");
  for (size_t n : kSizes) {
    // The benchmark library appends the argument to the registered name, as in
    // "sha256/portable/4096", and the lookups must match that exactly.
    const std::string arg = "/" + std::to_string(n);
    double ni = mib_per_s(reporter, "sha256/sha-ni" + arg, n);
    double portable = mib_per_s(reporter, "sha256/portable" + arg, n);
    double ossl = mib_per_s(reporter, "sha256/openssl" + arg, n);
    printf("%-8zu %12.1f %12.1f %12.1f", n, ni, portable, ossl);
    // A ratio needs both rates to be positive: 1500 against 300 MiB/s prints 5.00x, while a rate
    // of -1.0 stays in its column and its ratio is left out.
    if (ni > 0 && portable > 0) printf(" %13.2fx", ni / portable);
    if (ni > 0 && ossl > 0) printf(" %13.2fx", ni / ossl);
    printf("\n");
  }
  return 0;
}
