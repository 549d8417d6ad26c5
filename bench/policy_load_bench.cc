// One load pass for a runtime policy of 10,000 rules against a plain cJSON
// parse of the same document, measured in the same run; prints the ratio.
#include <benchmark/benchmark.h>
#include <cjson/cJSON.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "context/internal.h"
#include "core/context.h"
#include "policy/internal.h"

namespace {

constexpr int kRules = 10000;

struct Fixture {
  std::string root;
  std::string document;
};

std::string make_document() {
  std::ostringstream o;
  o << "{\"name\":\"bench\",\"enforce\":true,\"block_reverse_shell\":true,";
  // The rule lists in the proportions of a large real policy.
  struct List {
    const char* key;
    int n;
    const char* prefix;
  } lists[] = {{"allow_executables", 4000, "/usr/bin/tool"},
               {"block_executables", 1000, "/usr/local/bin/bad"},
               {"readonly_files", 2500, "/etc/app/conf.d/file"},
               {"monitored_files", 2500, "/var/lib/app/data"}};
  int total = 0;
  for (const List& l : lists) {
    o << "\"" << l.key << "\":[";
    for (int i = 0; i < l.n; ++i) {
      o << (i ? "," : "") << "\"" << l.prefix << i;
      if (i % 4 == 0 && l.key[0] == 'a') o << "@SHA256:" << std::string(64, 'a');
      o << "\"";
    }
    o << "],";
    total += l.n;
  }
  o << "\"monitored_files_read\":true}";
  if (total != kRules) abort();
  return o.str();
}

Fixture& fixture() {
  static Fixture f = [] {
    Fixture x;
    char tmpl[] = "/tmp/qel-bench-XXXXXX";
    x.root = mkdtemp(tmpl);
    x.document = make_document();
    mkdir((x.root + "/rtpol").c_str(), 0755);
    mkdir((x.root + "/cont").c_str(), 0755);
    std::ofstream(x.root + "/rtpol/bench.json") << x.document;
    std::ofstream(x.root + "/cont/cont.info") << "rt_policies='bench'\n";
    if (qel::read_cont_info_file_at(x.root.c_str()) != 0) abort();
    return x;
  }();
  return f;
}

double g_load_ns = 0;
double g_parse_ns = 0;

void BM_LoadPass(benchmark::State& state) {
  Fixture& f = fixture();
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    qel::load_policies_at(f.root.c_str());
    if (qellib_policies_number() != 1) state.SkipWithError("policy not loaded");
  }
  auto t1 = std::chrono::steady_clock::now();
  g_load_ns = std::chrono::duration<double, std::nano>(t1 - t0).count() / static_cast<double>(state.iterations());
  state.counters["rules"] = kRules;
}
BENCHMARK(BM_LoadPass)->Unit(benchmark::kMillisecond);

void BM_CjsonParse(benchmark::State& state) {
  Fixture& f = fixture();
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    cJSON* doc = cJSON_ParseWithLength(f.document.data(), f.document.size());
    benchmark::DoNotOptimize(doc);
    cJSON_Delete(doc);
  }
  auto t1 = std::chrono::steady_clock::now();
  g_parse_ns = std::chrono::duration<double, std::nano>(t1 - t0).count() / static_cast<double>(state.iterations());
}
BENCHMARK(BM_CjsonParse)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_load_ns > 0 && g_parse_ns > 0)
    printf("load pass / cJSON parse of the same %d-rule document: %.2f ms / %.2f ms = %.1fx\n", kRules,
           g_load_ns / 1e6, g_parse_ns / 1e6, g_load_ns / g_parse_ns);
  qel::release_policy_state();
  std::string cmd = "rm -rf " + fixture().root;
  return system(cmd.c_str()) == 0 ? 0 : 1;
}
