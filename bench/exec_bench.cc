// Cost of starting a program under the library: fork + exec + exit of
// /usr/bin/true, many times, by a worker that runs under qelrun with an
// ordinary runtime policy, once without the library and once with it, in
// alternating rounds of the same run. Prints the time per start of each and
// their ratio, and the resident memory of a small program (cat reading its
// own /proc/self/status) with and without the library.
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

// Resident memory of a small program at its exit, in KiB, as its own status
// file reports it.
struct Resident {
  double peak = -1;  // VmHWM
  double rss = -1;   // VmRSS
  double anon = -1;  // RssAnon: the part no other process shares
};

// The kibibytes after key in a status text, or -1.
double status_kib(const std::string& text, const char* key) {
  size_t at = text.find(key);
  return at == std::string::npos ? -1 : atof(text.c_str() + at + strlen(key));
}

// Runs /usr/bin/cat on its own status file and reads what it printed.
Resident small_program_resident() {
  Resident r;
  int fds[2];
  if (pipe(fds) != 0) return r;
  pid_t pid = fork();
  if (pid < 0) return r;
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    char* args[] = {const_cast<char*>("cat"), const_cast<char*>("/proc/self/status"), nullptr};
    execv("/usr/bin/cat", args);
    _exit(127);
  }
  close(fds[1]);
  std::string text;
  char buf[4096];
  ssize_t got;
  while ((got = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(got));
  close(fds[0]);
  int st = 0;
  if (waitpid(pid, &st, 0) != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 0) return r;
  r.peak = status_kib(text, "VmHWM:");
  r.rss = status_kib(text, "VmRSS:");
  r.anon = status_kib(text, "RssAnon:");
  return r;
}

// The worker: n starts of /usr/bin/true; prints the mean nanoseconds per
// start, then the small program's peak, resident and private KiB.
int worker(int n) {
  double ns = qelbench::start_true_ns(n);
  if (ns < 0) return 1;
  Resident r = small_program_resident();
  if (r.peak < 0 || r.rss < 0 || r.anon < 0) {
    fprintf(stderr, "cannot read the small program's resident memory\n");
    return 1;
  }
  printf("%.0f %.0f %.0f %.0f\n", ns, r.peak, r.rss, r.anon);
  return 0;
}

// One round's figures: the mean per start in nanoseconds (-1 when the round
// failed) and the small program's memory.
struct Round {
  double ns = -1;
  Resident mem;
};

// Runs the worker through qelrun.
Round run_round(const std::string& qelrun, const std::string& self, const std::string& policy,
                bool library, int n) {
  std::string cmd = "'" + qelrun + "' --quiet --policy '" + policy + "'" +
                    (library ? "" : " --no-library") + " -- '" + self + "' --worker " +
                    std::to_string(n);
  Round r;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char line[128] = {0};
  bool got = fgets(line, sizeof line, p) != nullptr;
  int st = pclose(p);
  if (!got || st != 0 ||
      sscanf(line, "%lf %lf %lf %lf", &r.ns, &r.mem.peak, &r.mem.rss, &r.mem.anon) != 4)
    r.ns = -1;
  return r;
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
  std::vector<double> peak[2], rss[2], anon[2];
  for (int r = 0; r < rounds; ++r) {
    Round a = run_round(qelrun, self, dir, false, n);
    Round b = run_round(qelrun, self, dir, true, n);
    if (a.ns <= 0 || b.ns <= 0) {
      fprintf(stderr, "exec_bench: a round failed\n");
      std::filesystem::remove_all(dir);
      return 1;
    }
    native.push_back(a.ns);
    library.push_back(b.ns);
    for (int side = 0; side < 2; ++side) {
      const Resident& m = side == 0 ? a.mem : b.mem;
      peak[side].push_back(m.peak);
      rss[side].push_back(m.rss);
      anon[side].push_back(m.anon);
    }
  }
  std::filesystem::remove_all(dir);
  double mn = median(native), ml = median(library);
  printf("fork+exec+exit of /usr/bin/true, %d starts x %d rounds (median of rounds)\n", n, rounds);
  printf("  without library: %8.1f us per start\n", mn / 1000);
  printf("  with library:    %8.1f us per start\n", ml / 1000);
  printf("  ratio:           %8.2f\n", ml / mn);
  printf("resident memory of cat /proc/self/status at exit, KiB (median of rounds)\n");
  printf("  %-8s %10s %10s %10s\n", "", "without", "with", "added");
  const char* names[] = {"VmHWM", "VmRSS", "RssAnon"};
  std::vector<double>* figures[] = {peak, rss, anon};
  for (int k = 0; k < 3; ++k) {
    double w = median(figures[k][0]), l = median(figures[k][1]);
    printf("  %-8s %10.0f %10.0f %10.0f\n", names[k], w, l, l - w);
  }
  return 0;
}
