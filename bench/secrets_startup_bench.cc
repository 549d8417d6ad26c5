// Cost of the secret store at start-up: fork + exec + exit of /usr/bin/true,
// many times, by a worker that runs without the library, or under qelrun
// with the library and a runtime directory that has no secrets directory,
// or one holding 0, 10 or 1000 secrets, in alternating rounds of the same
// run. Prints the time per start of each and its ratios to the run without
// the library and to the run without a secrets directory.
//
//   secrets_startup_bench [starts-per-round] [rounds]
//   secrets_startup_bench --instructions
//
// The second form counts instead the instructions of one start of each
// (valgrind's callgrind, user space only, the program's and the library's
// together): the same count on every run, however loaded the machine is,
// where the times above vary with the load.
//
// Every start under the library builds the store from the directory and
// substitutes the environment's references (ten of them, all naming
// secrets that exist when there are secrets): children get the references
// back and do the same.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_util.h"
#include "tools/common/mode_files.h"

namespace {

using qelbench::median;

constexpr int kReferences = 10;

// The worker: n starts of /usr/bin/true; prints the mean nanoseconds per
// start. It first checks that the substitution happened where it should.
int worker(int n, bool expect_values) {
  const char* v = getenv("SECRET_0");
  bool substituted = v != nullptr && strncmp(v, "value-", 6) == 0;
  if (substituted != expect_values) {
    fprintf(stderr, "worker: SECRET_0=%s, substitution %s\n", v != nullptr ? v : "(unset)",
            expect_values ? "expected" : "not expected");
    return 1;
  }
  double ns = qelbench::start_true_ns(n);
  if (ns < 0) return 1;
  printf("%.0f\n", ns);
  return 0;
}

struct Variant {
  const char* label;
  bool library;
  int secrets;  // -1: no secrets directory
  std::string dir;
  std::vector<double> ns;
};

// A runtime directory with an ordinary runtime policy and, for secrets >= 0,
// a complete secrets directory of that many files.
bool make_runtime(Variant* v) {
  char tmpl[] = "/tmp/secrets_bench.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return false;
  v->dir = tmpl;
  namespace fs = std::filesystem;
  fs::create_directories(v->dir + "/cont");
  fs::create_directories(v->dir + "/rtpol");
  fs::create_directories(v->dir + "/mode");
  std::ofstream(v->dir + "/cont/cont.info") << "contname=bench\ncontid=bench\nrt_policies='rt'\n";
  std::ofstream(v->dir + "/rtpol/rt.json")
      << R"({"name": "ordinary", "block_executables": ["/usr/bin/nc", "/usr/bin/ncat"]})";
  std::ofstream(v->dir + "/mode/mode.dat") << qeltools::mode_record_bytes({});
  if (v->secrets < 0) return true;
  std::string s = v->dir + "/secrets";
  fs::create_directories(s);
  for (int i = 0; i < v->secrets; ++i) {
    std::ofstream f(s + "/secret_" + std::to_string(i));
    f << "value-" << i << "-" << std::string(40, static_cast<char>('a' + i % 26));
    if (!f) return false;
  }
  std::ofstream(s + "/.secrets_ready_flag");
  return true;
}

// The command line of a variant up to the program to run: qelrun, or env
// without the library, with the same references in the environment.
std::string qelrun_command(const std::string& qelrun, const Variant& v) {
  if (!v.library) {
    std::string cmd = "env";
    for (int i = 0; i < kReferences; ++i)
      cmd += " SECRET_" + std::to_string(i) + "='{secret_" + std::to_string(i) + "}'";
    return cmd;
  }
  std::string cmd = "'" + qelrun + "' --quiet --policy '" + v.dir + "'";
  for (int i = 0; i < kReferences; ++i)
    cmd += " --env SECRET_" + std::to_string(i) + "='{secret_" + std::to_string(i) + "}'";
  // The switch that makes start-up wait for the agent's ready flag belongs to
  // workloads that have secrets.
  if (v.secrets >= 0) cmd += " --env TAVIK_SECRETS=1";
  return cmd;
}

// Runs the worker through qelrun; the mean per start in nanoseconds, or -1.
double run_round(const std::string& qelrun, const std::string& self, const Variant& v, int n) {
  std::string cmd = qelrun_command(qelrun, v);
  bool expect = v.secrets > 0;
  cmd += std::string(v.library ? " -- '" : " '") + self + "' --worker " + std::to_string(n) +
         (expect ? " 1" : " 0");
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return -1;
  char line[64] = {0};
  bool got = fgets(line, sizeof line, p) != nullptr;
  int st = pclose(p);
  if (!got || st != 0) return -1;
  return atof(line);
}

// Instructions of one start of printenv SECRET_0 under callgrind, with the
// library (valgrind passes the preload on to the program); -1 on failure,
// or when the program did not print what the variant should give.
long long count_instructions(const std::string& qelrun, const Variant& v) {
  char tmpl[] = "/tmp/secrets_bench_cg.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return -1;
  const std::string out = std::string(tmpl) + "/cg.out";
  std::string cmd = qelrun_command(qelrun, v) + (v.library ? " --" : "") +
                    " valgrind -q --tool=callgrind --callgrind-out-file='" + out +
                    "' /usr/bin/printenv SECRET_0 2>/dev/null";
  long long total = -1;
  FILE* p = popen(cmd.c_str(), "r");
  if (p != nullptr) {
    char line[256] = {0};
    bool got = fgets(line, sizeof line, p) != nullptr;
    int st = pclose(p);
    bool substituted = got && strncmp(line, "value-", 6) == 0;
    if (st == 0 && got && substituted == (v.secrets > 0)) {
      std::ifstream f(out);
      std::string l;
      while (std::getline(f, l))
        if (l.rfind("summary:", 0) == 0) total = atoll(l.c_str() + 8);
    } else {
      fprintf(stderr, "secrets_startup_bench: \"%s\" under callgrind: status %d, printed %s", v.label,
              st, got ? line : "nothing\n");
    }
  }
  std::filesystem::remove_all(tmpl);
  return total;
}

int count_all(const std::string& qelrun, std::vector<Variant>& variants) {
  long long native = -1, base = -1;
  printf("instructions of one start of printenv under the library, %d references in\n"
         "the environment (callgrind, user space)\n",
         kReferences);
  for (const Variant& v : variants) {
    long long n = count_instructions(qelrun, v);
    if (n <= 0) return 1;
    if (!v.library) native = n;
    if (v.library && base < 0) base = n;
    if (!v.library) {
      printf("  %-22s %10lld\n", v.label, n);
      continue;
    }
    printf("  %-22s %10lld   %+9lld   vs native %5.2f   vs no secrets dir %5.2f", v.label, n,
           n - base, static_cast<double>(n) / static_cast<double>(native),
           static_cast<double>(n) / static_cast<double>(base));
    if (v.secrets > 0) printf("   %+lld per secret", (n - base) / v.secrets);
    printf("\n");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && strcmp(argv[1], "--worker") == 0)
    return worker(atoi(argv[2]), strcmp(argv[3], "1") == 0);
  bool instructions = argc >= 2 && strcmp(argv[1], "--instructions") == 0;
  int n = argc >= 2 && !instructions ? atoi(argv[1]) : 300;
  int rounds = argc >= 3 ? atoi(argv[2]) : 5;
  if (n < 1 || rounds < 1) {
    fprintf(stderr, "usage: %s [starts-per-round] [rounds] | --instructions\n", argv[0]);
    return 2;
  }
  const std::string qelrun = QEL_BUILD_DIR "/bin/qelrun";
  const std::string self = qelbench::self_exe();
  if (self.empty()) return 1;

  std::vector<Variant> variants = {{"without the library", false, -1, "", {}},
                                   {"no secrets directory", true, -1, "", {}},
                                   {"0 secrets", true, 0, "", {}},
                                   {"10 secrets", true, 10, "", {}},
                                   {"1000 secrets", true, 1000, "", {}}};
  int rc = 0;
  for (Variant& v : variants)
    if (v.library && !make_runtime(&v)) {
      fprintf(stderr, "secrets_startup_bench: cannot write %s\n", v.dir.c_str());
      rc = 1;
    }
  if (instructions && rc == 0) rc = count_all(qelrun, variants);
  for (int r = 0; r < rounds && rc == 0 && !instructions; ++r) {
    for (Variant& v : variants) {
      double t = run_round(qelrun, self, v, n);
      if (t <= 0) {
        fprintf(stderr, "secrets_startup_bench: a round of \"%s\" failed\n", v.label);
        rc = 1;
        break;
      }
      v.ns.push_back(t);
    }
  }
  for (Variant& v : variants)
    if (!v.dir.empty()) std::filesystem::remove_all(v.dir);
  if (rc != 0 || instructions) return rc;
  double native = median(variants[0].ns);
  double base = median(variants[1].ns);
  printf("fork+exec+exit of /usr/bin/true, %d references in the environment,\n"
         "%d starts x %d rounds (median of rounds)\n",
         kReferences, n, rounds);
  for (const Variant& v : variants) {
    double m = median(v.ns);
    printf("  %-22s %8.1f us per start   vs native %5.2f", v.label, m / 1000, m / native);
    if (v.library) printf("   vs no secrets dir %5.2f", m / base);
    printf("\n");
  }
  return 0;
}
