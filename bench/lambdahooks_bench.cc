// Cost of bringing the library into a running python3 the serverless way:
// the time from ctypes.CDLL of lambdahooks.so to its return (the hook
// library's constructor: the environment, loading the library with its own
// start-up and first policy load, and the rewriting of every loaded
// module's slots), against ctypes.CDLL of a small plain library in the same
// process. Each round is a fresh python3 under qelrun's serverless mode (a
// private /tmp, a function directory with an enforcing function policy), as
// the hook library's work happens once per process.
//
//   lambdahooks_bench [rounds]
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_util.h"

namespace {

using qelbench::median;

constexpr const char* kScript = R"(
import ctypes, time
t0 = time.perf_counter_ns()
ctypes.CDLL('/tmp/qelfn/plain.so')
t1 = time.perf_counter_ns()
ctypes.CDLL('/tmp/qelfn/lambdahooks.so')
t2 = time.perf_counter_ns()
print(t1 - t0, t2 - t1)
)";

struct Sample {
  double plain_ns;
  double hooks_ns;
};

// One python3 under qelrun; false when the round failed.
bool run_round(const std::string& fn_dir, Sample* out) {
  std::string cmd = std::string("'" QEL_BUILD_DIR "/bin/qelrun' --quiet --function '") + fn_dir +
                    "' -- /usr/bin/python3 -c \"" + kScript + "\"";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return false;
  char line[128] = {0};
  bool got = fgets(line, sizeof line, p) != nullptr;
  int st = pclose(p);
  if (!got || st != 0) return false;
  return sscanf(line, "%lf %lf", &out->plain_ns, &out->hooks_ns) == 2;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc >= 2 ? atoi(argv[1]) : 30;
  if (rounds < 1) {
    fprintf(stderr, "usage: %s [rounds]\n", argv[0]);
    return 2;
  }
  char tmpl[] = "/tmp/lambdahooks_bench.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;
  // A function policy as a deployment would have it: enforcing, with block
  // lists and a tripwire in the environment and in the credentials file.
  std::ofstream(dir + "/policy.json")
      << R"({"name":"bench","type":"function","enforce":true,"block_files":["/etc/shadow"],)"
      << R"("block_executables":["/usr/bin/nc.openbsd"],)"
      << R"("tripwire":{"user_id":"AKIABENCH","user_password":"bench-decoy","apply_on":["env","file"]}})";
  std::filesystem::copy_file(QEL_BUILD_DIR "/lib/bench_plain_module.so", dir + "/plain.so");

  std::vector<double> plain, hooks;
  for (int r = 0; r < rounds; ++r) {
    Sample s{};
    if (!run_round(dir, &s)) {
      fprintf(stderr, "lambdahooks_bench: round %d failed\n", r);
      std::filesystem::remove_all(dir);
      return 1;
    }
    plain.push_back(s.plain_ns);
    hooks.push_back(s.hooks_ns);
  }
  std::filesystem::remove_all(dir);
  double mp = median(plain), mh = median(hooks);
  printf("python3 ctypes.CDLL, %d fresh processes (median)\n", rounds);
  printf("  plain small library: %9.1f us\n", mp / 1000);
  printf("  lambdahooks.so:      %9.1f us\n", mh / 1000);
  printf("  ratio:               %9.1f\n", mh / mp);
  return 0;
}
