// Cost of starting a program under the library: fork + exec + exit of
// /usr/bin/true, many times, by a worker that runs under qelrun with an
// ordinary runtime policy, once without the library and once with it, in
// alternating rounds of the same run. Prints the time per start of each and
// their ratio.
//
//   exec_bench [starts-per-round] [rounds]
//
// Under the library every start runs the full exec decision in the parent
// (policy reload, the exec checks, the child environment) and the start-up
// judgement in the child.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_util.h"
#include "tools/common/mode_files.h"

namespace {

using qelbench::median;

// The worker: n starts of /usr/bin/true; prints the mean nanoseconds per start.
int worker(int n) {
  double ns = qelbench::start_true_ns(n);
  if (ns < 0) return 1;
  printf("%.0f\n", ns);
  return 0;
}

// Runs the worker through qelrun; the mean per start in nanoseconds, or -1.
double run_round(const std::string& qelrun, const std::string& self, const std::string& policy,
                 bool library, int n) {
  std::string cmd = "'" + qelrun + "' --quiet --policy '" + policy + "'" +
                    (library ? "" : " --no-library") + " -- '" + self + "' --worker " +
                    std::to_string(n);
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return -1;
  char line[64] = {0};
  bool got = fgets(line, sizeof line, p) != nullptr;
  int st = pclose(p);
  if (!got || st != 0) return -1;
  return atof(line);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && strcmp(argv[1], "--worker") == 0) return worker(atoi(argv[2]));
  int n = argc >= 2 ? atoi(argv[1]) : 500;
  int rounds = argc >= 3 ? atoi(argv[2]) : 5;
  if (n < 1 || rounds < 1) {
    fprintf(stderr, "usage: %s [starts-per-round] [rounds]\n", argv[0]);
    return 2;
  }
  const std::string qelrun = QEL_BUILD_DIR "/bin/qelrun";
  const std::string self = qelbench::self_exe();
  if (self.empty()) return 1;

  // An ordinary runtime policy: protection on, a block list the workload
  // does not touch.
  char tmpl[] = "/tmp/exec_bench.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;
  std::filesystem::create_directories(dir + "/cont");
  std::filesystem::create_directories(dir + "/rtpol");
  std::filesystem::create_directories(dir + "/mode");
  std::ofstream(dir + "/cont/cont.info") << "contname=bench\ncontid=bench\nrt_policies='rt'\n";
  std::ofstream(dir + "/rtpol/rt.json")
      << R"({"name": "ordinary", "block_executables": ["/usr/bin/nc", "/usr/bin/ncat"]})";
  std::ofstream(dir + "/mode/mode.dat") << qeltools::mode_record_bytes({});

  std::vector<double> native, library;
  for (int r = 0; r < rounds; ++r) {
    double a = run_round(qelrun, self, dir, false, n);
    double b = run_round(qelrun, self, dir, true, n);
    if (a <= 0 || b <= 0) {
      fprintf(stderr, "exec_bench: a round failed\n");
      std::filesystem::remove_all(dir);
      return 1;
    }
    native.push_back(a);
    library.push_back(b);
  }
  std::filesystem::remove_all(dir);
  double mn = median(native), ml = median(library);
  printf("fork+exec+exit of /usr/bin/true, %d starts x %d rounds (median of rounds)\n", n, rounds);
  printf("  without library: %8.1f us per start\n", mn / 1000);
  printf("  with library:    %8.1f us per start\n", ml / 1000);
  printf("  ratio:           %8.2f\n", ml / mn);
  return 0;
}
