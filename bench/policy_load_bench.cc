// How loading grows with the size of a runtime policy. For 10,000 and
// 300,000 names spread over every kind of list a policy holds, it measures
// one load pass (against a plain cJSON parse of the same document, in the
// same run) and a whole program start of /usr/bin/true under qelrun with
// the library (less the same start without it), both in processor time,
// which other work on a busy machine inflates far less than real time.
// Prints the cost per name at each size and how much it grows from the
// small policy to the large one: about 1 when loading is linear, the size
// ratio (30) when quadratic.
//
//   policy_load_bench [google benchmark flags] [--starts=N]
#include <benchmark/benchmark.h>
#include <cjson/cJSON.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench_util.h"
#include "context/internal.h"
#include "core/context.h"
#include "policy/internal.h"
#include "tools/common/mode_files.h"

namespace {

constexpr int kSizes[] = {10000, 300000};

// The lists a large real policy carries, with their share of the names (in
// parts of 20). Rule lists become the policy's rule array, the block lists
// its hash tables and the process and user lists its string lists.
struct List {
  const char* key;
  int parts;
  const char* prefix;
  bool digests;  // every fourth member carries a digest
} constexpr kLists[] = {
    {"allow_executables", 5, "/opt/bench/bin/tool", true},
    {"block_executables", 2, "/opt/bench/sbin/bad", false},
    {"readonly_files", 3, "/opt/bench/conf.d/file", false},
    {"monitored_files", 3, "/opt/bench/data/item", false},
    {"block_files", 3, "/opt/bench/secret/key", false},
    {"exceptional_block_files", 1, "/opt/bench/secret/public", false},
    {"block_files_processes", 1, "/opt/bench/reader", false},
    {"readonly_files_users", 1, "user", false},
    {"reverse_shell_proc_white_list", 1, "/opt/bench/shell", false},
};

std::string make_document(int names) {
  int parts = 0;
  for (const List& l : kLists) parts += l.parts;
  std::ostringstream o;
  o << "{\"name\":\"bench\",\"enforce\":true,\"block_reverse_shell\":true,";
  int left = names;
  for (size_t k = 0; k < sizeof kLists / sizeof kLists[0]; ++k) {
    const List& l = kLists[k];
    int n = k + 1 == sizeof kLists / sizeof kLists[0] ? left : names / parts * l.parts;
    left -= n;
    o << "\"" << l.key << "\":[";
    // The allow list names the program the start measure runs.
    if (strcmp(l.key, "allow_executables") == 0) o << "\"/usr/bin/true\",";
    for (int i = 0; i < n; ++i) {
      o << (i ? "," : "") << "\"" << l.prefix << i;
      if (l.digests && i % 4 == 0) o << "@SHA256:" << std::string(64, 'a');
      o << "\"";
    }
    o << "],";
  }
  o << "\"monitored_files_read\":true}";
  return o.str();
}

struct Fixture {
  std::string root;
  std::string document;
};

void write_file(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary);
  f << data;
}

// A runtime directory holding one runtime policy of `names` names, made once
// per size and removed at the end of the run.
Fixture& fixture(int names) {
  static std::map<int, Fixture> fixtures;
  auto it = fixtures.find(names);
  if (it != fixtures.end()) return it->second;
  Fixture x;
  char tmpl[] = "/tmp/qel-load-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) abort();
  x.root = tmpl;
  x.document = make_document(names);
  mkdir((x.root + "/rtpol").c_str(), 0755);
  mkdir((x.root + "/cont").c_str(), 0755);
  mkdir((x.root + "/mode").c_str(), 0755);
  write_file(x.root + "/rtpol/bench.json", x.document);
  write_file(x.root + "/cont/cont.info", "contname=bench\ncontid=bench\nrt_policies='bench'\n");
  write_file(x.root + "/mode/mode.dat", qeltools::mode_record_bytes({}));
  return fixtures.emplace(names, std::move(x)).first->second;
}

void BM_LoadPass(benchmark::State& state) {
  const int names = static_cast<int>(state.range(0));
  Fixture& f = fixture(names);
  if (qel::read_cont_info_file_at(f.root.c_str()) != 0) {
    state.SkipWithError("container information not read");
    return;
  }
  for (auto _ : state) {
    qel::load_policies_at(f.root.c_str());
    if (qellib_policies_number() != 1) state.SkipWithError("policy not loaded");
  }
  state.counters["names"] = names;
  state.counters["bytes"] = static_cast<double>(f.document.size());
}

void BM_CjsonParse(benchmark::State& state) {
  Fixture& f = fixture(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    cJSON* doc = cJSON_ParseWithLength(f.document.data(), f.document.size());
    benchmark::DoNotOptimize(doc);
    cJSON_Delete(doc);
  }
}

void sizes(benchmark::internal::Benchmark* b) {
  for (int n : kSizes) b->Arg(n);
}
BENCHMARK(BM_LoadPass)->Apply(sizes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CjsonParse)->Apply(sizes)->Unit(benchmark::kMillisecond);

// Processor seconds (user and system) of the children waited for so far.
double children_cpu_s() {
  struct rusage ru;
  if (getrusage(RUSAGE_CHILDREN, &ru) != 0) return 0;
  auto s = [](const struct timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

// Processor seconds of one `qelrun -- /usr/bin/true` with the policy of
// root (qelrun, the agent and the program), with or without the library;
// the median of `starts` runs, or -1 when one fails.
double start_seconds(const std::string& root, bool library, int starts) {
  const std::string cmd = "'" QEL_BUILD_DIR "/bin/qelrun' --quiet --policy '" + root + "'" +
                          (library ? "" : " --no-library") + " -- /usr/bin/true";
  std::vector<double> runs;
  for (int i = 0; i < starts; ++i) {
    double t0 = children_cpu_s();
    if (system(cmd.c_str()) != 0) return -1;
    runs.push_back(children_cpu_s() - t0);
  }
  return qelbench::median(runs);
}

}  // namespace

int main(int argc, char** argv) {
  int starts = 5;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (strncmp(argv[i], "--starts=", 9) == 0)
      starts = atoi(argv[i] + 9);
    else
      args.push_back(argv[i]);
  }
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  qelbench::CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  qel::release_policy_state();

  const int small = kSizes[0], large = kSizes[1];
  auto per_name = [](double seconds, int names) { return seconds / names * 1e9; };
  // Processor time: the machine may be busy with other work.
  auto pass = [&](int names) { return reporter.cpu_seconds("BM_LoadPass/" + std::to_string(names)); };
  auto parse = [&](int names) { return reporter.cpu_seconds("BM_CjsonParse/" + std::to_string(names)); };
  int rc = 0;
  if (pass(small) > 0 && pass(large) > 0 && parse(small) > 0 && parse(large) > 0) {
    printf("\nload pass, processor time per name (cJSON parse alone in brackets):\n");
    for (int s : kSizes)
      printf("  %6d names, %8zu bytes: %7.1f ns (%5.1f ns), pass/parse %.1fx\n", s, fixture(s).document.size(),
             per_name(pass(s), s), per_name(parse(s), s), pass(s) / parse(s));
    printf("  growth of the cost per name from %d to %d names: %.2f (linear 1, quadratic %d)\n", small, large,
           per_name(pass(large), large) / per_name(pass(small), small), large / small);
  }
  if (starts > 0) {
    printf("\nprocessor time of a program start under the library less the same start without it,\n"
           "median of %d:\n", starts);
    double extra[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
      const int s = kSizes[i];
      double with = start_seconds(fixture(s).root, true, starts);
      double without = start_seconds(fixture(s).root, false, starts);
      if (with < 0 || without < 0) {
        fprintf(stderr, "policy_load_bench: a start with %d names failed\n", s);
        rc = 1;
        break;
      }
      extra[i] = with - without;
      printf("  %6d names: %8.2f ms per start, %7.1f ns per name\n", s, extra[i] * 1e3, per_name(extra[i], s));
    }
    if (extra[0] > 0 && extra[1] > 0)
      printf("  growth of the cost per name from %d to %d names: %.2f (linear 1, quadratic %d)\n", small, large,
             per_name(extra[1], large) / per_name(extra[0], small), large / small);
  }
  for (int s : kSizes) {
    std::string cmd = "rm -rf '" + fixture(s).root + "'";
    if (system(cmd.c_str()) != 0) rc = 1;
  }
  return rc;
}
