// Cost of an allowed connection through the embedded enforcer's network
// interposers against the C library's own calls, in one run:
//   connect  a connect to a loopback listener that a realistic firewall
//            allows (no agent exchange), with the socket set-up, the
//            listener's accept and the closes around it on both sides;
//   accept   an accept of a client the network decision cache already
//            holds, with the client's connect and the closes around it.
// The library must judge as it does in a workload, so the program re-runs
// itself under qelrun in a private mount and network namespace whose
// runtime directory holds that firewall, without preloading the library.
// There qellib.so is opened with RTLD_LOCAL (it interposes nothing in this
// process) and its connect and accept entries are called by name, as the
// dynamic linker would bind a program's calls under LD_PRELOAD.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_util.h"

namespace {

using qelbench::median;
using qelbench::take;

constexpr const char* kInside = "QEL_NET_BENCH_INSIDE";
constexpr uint16_t kPort = 8080;
// Calls of each benchmark run, the same on both sides; the four runs take a
// few seconds in all.
constexpr int kIterations = 10000;

struct Calls {
  int (*connect)(int, const struct sockaddr*, socklen_t);
  int (*accept)(int, struct sockaddr*, socklen_t*);
};

Calls g_native;
Calls g_lib;
int g_listener = -1;
struct sockaddr_in g_server;
struct sockaddr_in g_client;  // the one client address of the accept runs

// A firewall as an operator would write one: a few policies of rules for
// other networks and ports ahead of the rule that allows the benchmark's
// destination, so the walk has work to do before it allows.
std::string firewall() {
  std::string out = "[";
  for (int p = 0; p < 3; ++p) {
    out += p == 0 ? "" : ",";
    out += "{\"name\":\"fw" + std::to_string(p) + "\",\"type\":\"access.control\",\"inbound_networks\":[";
    for (int i = 0; i < 12; ++i)
      out += (i == 0 ? "" : ",") + std::string("{\"allow\":1,\"resource\":\"10.") + std::to_string(p) + "." +
             std::to_string(i) + ".0/24\",\"port_range\":\"" + std::to_string(1000 + i) + "-" +
             std::to_string(2000 + i) + "\"}";
    if (p == 2) out += ",{\"allow\":1,\"resource\":\"127.0.0.0/8\",\"port_range\":\"8080\"}";
    out += "],\"outbound_networks\":[";
    for (int i = 0; i < 12; ++i)
      out += (i == 0 ? "" : ",") + std::string("{\"allow\":") + (i % 3 == 0 ? "0" : "1") + ",\"resource\":\"172.16." +
             std::to_string(p * 16 + i) + ".0/24\",\"port_range\":\"" + std::to_string(443 + i) + "\"}";
    if (p == 2) out += ",{\"allow\":1,\"resource\":\"127.0.0.1\",\"port_range\":\"8080\"}";
    out += "]}";
  }
  return out + "]";
}

void write_file(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Runs this program again under qelrun with the runtime directory; returns
// its exit status.
int rerun_inside(char** argv) {
  char tmpl[] = "/tmp/qel-net-bench.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    perror("mkdtemp");
    return 1;
  }
  std::string dir = tmpl;
  // The agent's layout: the embedded enforcer's directory with its reload
  // marker, which the library looks at once per tick of the coarse clock.
  write_file(dir + "/boxwarden/.reload", "");
  write_file(dir + "/mode/mode_bw.txt", "1");
  write_file(dir + "/cont/cont.info", "contname=bench\ncontid=net-bench\n");
  write_file(dir + "/policy/policy.json", R"({"name":"prof","enforce":1})");
  write_file(dir + "/policy/firewall.json", firewall());
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::vector<std::string> args = {QEL_BUILD_DIR "/bin/qelrun", "--quiet", "--net", "--no-library",
                                   "--policy", dir, "--env", std::string(kInside) + "=1", "--", self};
  for (char** a = argv + 1; *a != nullptr; ++a) args.emplace_back(*a);
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    execv(argp[0], argp.data());
    perror("qelrun");
    _exit(127);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  std::filesystem::remove_all(dir);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 1;
}

// Closing with a reset leaves no TIME_WAIT behind, so that the runs never
// run out of local ports.
void close_reset(int fd) {
  struct linger l = {1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd);
}

// One allowed outgoing connection: socket, connect, the listener's accept,
// closes. False when a call failed.
bool op_connect(const Calls* c) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = c->connect(fd, reinterpret_cast<const struct sockaddr*>(&g_server), sizeof g_server) == 0;
  int peer = ok ? accept4(g_listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
  if (peer >= 0) close(peer);
  close_reset(fd);
  return ok && peer >= 0;
}

// One accepted client from the same address: its connect, accept, closes.
bool op_accept(const Calls* c) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  bool ok = bind(fd, reinterpret_cast<const struct sockaddr*>(&g_client), sizeof g_client) == 0 &&
            g_native.connect(fd, reinterpret_cast<const struct sockaddr*>(&g_server), sizeof g_server) == 0;
  // A server asks for the client's address, as most do.
  struct sockaddr_storage from;
  socklen_t from_len = sizeof from;
  int peer = ok ? c->accept(g_listener, reinterpret_cast<struct sockaddr*>(&from), &from_len) : -1;
  if (peer >= 0) close(peer);
  close_reset(fd);
  return ok && peer >= 0;
}

using Op = qelbench::Op<Calls>;
using qelbench::block_ns;
constexpr auto BM_Call = qelbench::BM_Call<Calls>;

struct Interleaved {
  double native_ns;  // median block
  double lib_ns;     // median block
  double ratio;      // median of each round's library block over its native one
};

// Alternating blocks of native and library calls of the same size: both
// sides see the same drift of a busy machine. Which side goes first
// changes every round, so neither always runs right after the other; a
// first round warms both and is not counted. The ratio is taken round by
// round, then the median, so that a burst of load elsewhere that lands on
// a few rounds does not move it.
Interleaved interleaved(Op op) {
  constexpr int kRounds = 300, kCalls = 20;
  block_ns(op, &g_native, kCalls);
  block_ns(op, &g_lib, kCalls);
  std::vector<double> native, with_lib, ratio;
  for (int r = 0; r < kRounds; ++r) {
    double n, l;
    if (r % 2 == 0) {
      n = block_ns(op, &g_native, kCalls);
      l = block_ns(op, &g_lib, kCalls);
    } else {
      l = block_ns(op, &g_lib, kCalls);
      n = block_ns(op, &g_native, kCalls);
    }
    native.push_back(n);
    with_lib.push_back(l);
    ratio.push_back(l / n);
  }
  return {median(native), median(with_lib), median(ratio)};
}

}  // namespace

int main(int argc, char** argv) {
  if (getenv(kInside) == nullptr) return rerun_inside(argv);

  void* libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
  if (libc == nullptr || !take(libc, "connect", g_native.connect) || !take(libc, "accept", g_native.accept)) return 1;
  const char* lib_path = QEL_BUILD_DIR "/lib/qellib.so";
  void* lib = dlopen(lib_path, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    fprintf(stderr, "cannot load %s: %s\n", lib_path, dlerror());
    return 1;
  }
  if (!take(lib, "connect", g_lib.connect) || !take(lib, "accept", g_lib.accept)) return 1;
  auto* is_boxwarden = reinterpret_cast<unsigned (*)()>(dlsym(lib, "qellib_is_boxwarden"));
  if (is_boxwarden == nullptr || is_boxwarden() == 0) {
    fprintf(stderr, "the library did not start as the embedded enforcer\n");
    return 1;
  }

  g_server.sin_family = AF_INET;
  g_server.sin_port = htons(kPort);
  inet_pton(AF_INET, "127.0.0.1", &g_server.sin_addr);
  g_client.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.2", &g_client.sin_addr);
  g_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(g_listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(g_listener, reinterpret_cast<struct sockaddr*>(&g_server), sizeof g_server) != 0 ||
      listen(g_listener, 64) != 0) {
    perror("listener");
    return 1;
  }
  // The library's verdicts must be allow, or the figures time refusals.
  if (!op_connect(&g_lib) || !op_accept(&g_lib)) {
    fprintf(stderr, "the library refused the benchmark's connections\n");
    return 1;
  }

  struct Entry {
    const char* name;
    Op op;
  };
  const Entry kEntries[] = {{"connect", op_connect}, {"accept", op_accept}};
  for (const Entry& e : kEntries) {
    // Both sides do the same number of calls.
    benchmark::RegisterBenchmark((std::string(e.name) + "/native").c_str(), BM_Call, e.op, &g_native)
        ->Unit(benchmark::kMicrosecond)
        ->Iterations(kIterations);
    benchmark::RegisterBenchmark((std::string(e.name) + "/qellib").c_str(), BM_Call, e.op, &g_lib)
        ->Unit(benchmark::kMicrosecond)
        ->Iterations(kIterations);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  qelbench::CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  printf("\n%-10s %12s %12s %8s   %s\n", "call", "native us", "qellib us", "ratio",
         "| interleaved: native us, qellib us, ratio");
  for (const Entry& e : kEntries) {
    // A fixed iteration count is part of each run's name.
    const std::string runs = "/iterations:" + std::to_string(kIterations);
    double native = 1e6 * reporter.seconds(std::string(e.name) + "/native" + runs);
    double with_lib = 1e6 * reporter.seconds(std::string(e.name) + "/qellib" + runs);
    if (native <= 0 || with_lib <= 0) continue;
    Interleaved i = interleaved(e.op);
    printf("%-10s %12.2f %12.2f %7.3fx   | %10.2f %10.2f %7.3fx\n", e.name, native, with_lib, with_lib / native,
           i.native_ns / 1e3, i.lib_ns / 1e3, i.ratio);
  }
  return 0;
}
