// Cost of allowed file calls under the library with a realistic policy
// (blocked files, read-only directories, monitored files) against the C
// library's own functions, in one process: open+close for reading and for
// writing, stat and fopen+fclose of a path the decision cache holds, and a
// first open that the checks judge. Run it plainly: it writes the policy and starts itself again
// under qelrun, where the library is preloaded; the native functions are
// taken from the C library by name.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench_util.h"
#include "tools/common/mode_files.h"

namespace {

using qelbench::median;
using qelbench::take;
using qelbench::take_native;

struct Calls {
  int (*open)(const char*, int, ...);
  int (*close)(int);
  int (*stat)(const char*, struct stat*);
  FILE* (*fopen)(const char*, const char*);
  int (*fclose)(FILE*);
};

Calls g_native;
Calls g_lib;
int (*g_clear)(void);
std::string g_path;

// The interposers, as the program's own calls reach them.
bool take_lib(Calls& c) {
  return take(RTLD_DEFAULT, "open", c.open) && take(RTLD_DEFAULT, "close", c.close) &&
         take(RTLD_DEFAULT, "stat", c.stat) && take(RTLD_DEFAULT, "fopen", c.fopen) &&
         take(RTLD_DEFAULT, "fclose", c.fclose);
}

bool take_native_all(Calls& c) {
  return take_native("open", c.open) && take_native("close", c.close) && take_native("stat", c.stat) &&
         take_native("fopen", c.fopen) && take_native("fclose", c.fclose);
}

bool open_close(const Calls* c, int flags) {
  int fd = c->open(g_path.c_str(), flags);
  if (fd < 0) return false;
  c->close(fd);
  return true;
}

bool op_open_close(const Calls* c) { return open_close(c, O_RDONLY); }

// A write open of an existing file (no truncation, so the file stays as it is).
bool op_open_write_close(const Calls* c) { return open_close(c, O_WRONLY | O_APPEND); }

bool op_stat(const Calls* c) {
  struct stat st;
  return c->stat(g_path.c_str(), &st) == 0;
}

bool op_fopen_fclose(const Calls* c) {
  FILE* f = c->fopen(g_path.c_str(), "r");
  if (f == nullptr) return false;
  c->fclose(f);
  return true;
}

// The road a cached read stream takes under the library, made natively:
// the name opened as a descriptor and handed to fdopen, which asks the
// kernel for the descriptor's flags. The native side here goes that way,
// so that the ratio shows what the rest costs.
bool op_fopen_by_fdopen(const Calls* c) {
  FILE* f;
  if (c == &g_native) {
    int fd = c->open(g_path.c_str(), O_RDONLY);
    f = fd >= 0 ? fdopen(fd, "r") : nullptr;
  } else {
    f = c->fopen(g_path.c_str(), "r");
  }
  if (f == nullptr) return false;
  c->fclose(f);
  return true;
}

// A first open: the library's side forgets its decisions before each call.
bool op_first_open(const Calls* c) {
  if (c == &g_lib) g_clear();
  return op_open_close(c);
}

// The forgetting alone, which the first open's library side also pays: its
// cost is taken off that figure, which is about judging an open.
bool op_clear(const Calls* c) {
  if (c == &g_lib) g_clear();
  return true;
}

// The question a write open asks the kernel before it reads the caller's
// name (can the page be read?), asked here the way the library asks it:
// a signal-mask change with an invalid "how", refused after the kernel
// copied the mask. Its cost alone, on the library's side, is taken off the
// cached write open to show what the rest of that road costs.
bool op_probe(const Calls* c) {
  if (c == &g_lib) syscall(SYS_rt_sigprocmask, 0x7fff, g_path.c_str(), nullptr, 8);
  return true;
}

using Op = bool (*)(const Calls*);

double block_ns(Op op, const Calls* c, int calls, bool* ok) {
  struct timespec a, b;
  clock_gettime(CLOCK_MONOTONIC, &a);
  for (int i = 0; i < calls; ++i) *ok = op(c) && *ok;
  clock_gettime(CLOCK_MONOTONIC, &b);
  return (static_cast<double>(b.tv_sec - a.tv_sec) * 1e9 + static_cast<double>(b.tv_nsec - a.tv_nsec)) / calls;
}

// Alternates blocks of native and library calls, so both see the same load
// drift, and returns the median block of each.
bool interleaved(Op op, double* native, double* lib) {
  constexpr int kRounds = 400, kCalls = 50;
  std::vector<double> n, l;
  bool ok = true;
  for (int r = 0; r < kRounds; ++r) {
    n.push_back(block_ns(op, &g_native, kCalls, &ok));
    l.push_back(block_ns(op, &g_lib, kCalls, &ok));
  }
  *native = median(n);
  *lib = median(l);
  return ok;
}

// A policy of the size a workload carries: exact and pattern block-file
// entries, read-only system directories with exceptions, monitored files.
std::string policy_json(const std::string& dir) {
  std::string blocks;
  for (int i = 0; i < 60; ++i) blocks += "\"" + dir + "/secret" + std::to_string(i) + ".key\", ";
  blocks += "\"/etc/shadow\", \"/etc/gshadow\", \"*.pem@certs\", \"id_rsa*\", \"/root/.ssh/*\"";
  return "{\"name\": \"bench\", \"enforce\": true,\n"
         " \"block_files\": [" + blocks + "],\n"
         " \"readonly_files\": [\"/etc/\", \"/usr/\", \"/bin/\", \"/sbin/\", \"/lib/\", \"" + dir + "/ro/\"],\n"
         " \"exceptional_readonly_files\": [\"/etc/hosts\", \"/etc/resolv.conf\"],\n"
         " \"monitored_files\": [\"/etc/passwd\", \"" + dir + "/audit/\"],\n"
         " \"monitored_files_read\": true, \"monitored_files_modify\": true,\n"
         " \"block_files_users\": [\"root\", \"app\"]}\n";
}

bool write_file(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
  return fclose(f) == 0 && ok;
}

// Writes the policy into a new directory and runs this program again under
// qelrun with it, passing `only` along; returns that run's status.
int relaunch(char** argv, const char* only) {
  char tmpl[] = "/tmp/qel-file-bench.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  std::string dir = tmpl;
  std::string pol = dir + "/policy";
  for (const char* sub : {"/policy", "/policy/cont", "/policy/rtpol", "/policy/mode", "/data"})
    mkdir((dir + sub).c_str(), 0755);
  bool ok = write_file(pol + "/cont/cont.info", "contname=bench\nrt_policies='bench'\n") &&
            write_file(pol + "/mode/mode.dat", qeltools::mode_record_bytes({})) &&
            write_file(pol + "/rtpol/bench.json", policy_json(dir + "/data")) &&
            write_file(dir + "/data/file.txt", "bench\n");
  if (!ok) return 1;
  std::string cmd = std::string(QEL_BUILD_DIR "/bin/qelrun --quiet --policy ") + pol + " -- " + argv[0] +
                    " --measure " + dir + "/data/file.txt" +
                    (only != nullptr ? std::string(" '") + only + "'" : std::string());
  int rc = system(cmd.c_str());
  std::string rm = "rm -rf " + dir;
  if (system(rm.c_str()) != 0) fprintf(stderr, "could not remove %s\n", dir.c_str());
  return rc == 0 ? 0 : 1;
}

}  // namespace

// file_bench [CALL]: every call of the table, or only the one named CALL
// (its full name, e.g. "stat (cached)"), which then runs on the library's
// side alone for ten seconds, for a profiler to watch.
int main(int argc, char** argv) {
  if (argc < 3 || strcmp(argv[1], "--measure") != 0) return relaunch(argv, argc >= 2 ? argv[1] : nullptr);
  g_path = argv[2];
  const char* only = argc >= 4 ? argv[3] : nullptr;
  auto initialized = reinterpret_cast<int (*)(void)>(dlsym(RTLD_DEFAULT, "qellib_initialized"));
  g_clear = reinterpret_cast<int (*)(void)>(dlsym(RTLD_DEFAULT, "qellib_path_auth_cache_clear"));
  auto npolicies = reinterpret_cast<int (*)(void)>(dlsym(RTLD_DEFAULT, "qellib_policies_number"));
  if (initialized == nullptr || g_clear == nullptr || npolicies == nullptr || !initialized()) {
    fprintf(stderr, "the library is not loaded\n");
    return 1;
  }
  if (npolicies() < 1) {
    fprintf(stderr, "the bench policy was not loaded\n");
    return 1;
  }
  if (!take_native_all(g_native) || !take_lib(g_lib)) return 1;
  if (reinterpret_cast<void*>(g_lib.open) == reinterpret_cast<void*>(g_native.open)) {
    fprintf(stderr, "open is not interposed\n");
    return 1;
  }
  struct Entry {
    const char* name;
    Op op;
  } kEntries[] = {{"open+close (cached)", op_open_close},
                  {"open write+close (cached)", op_open_write_close},
                  {"stat (cached)", op_stat},
                  {"fopen+fclose (cached)", op_fopen_fclose},
                  {"fopen vs native fdopen", op_fopen_by_fdopen},
                  {"open+close (first)", op_first_open},
                  {"cache clear (alone)", op_clear},
                  {"name probe (alone)", op_probe}};
  if (only != nullptr) {
    for (const Entry& e : kEntries) {
      if (strcmp(e.name, only) != 0) continue;
      struct timespec a, b;
      clock_gettime(CLOCK_MONOTONIC, &a);
      long calls = 0;
      bool ok = true;
      do {
        for (int i = 0; i < 1000; ++i) ok = e.op(&g_lib) && ok;
        calls += 1000;
        clock_gettime(CLOCK_MONOTONIC, &b);
      } while (ok && b.tv_sec - a.tv_sec < 10);
      printf("%s: %ld calls on the library's side%s\n", e.name, calls, ok ? "" : ", some failed");
      return ok ? 0 : 1;
    }
    fprintf(stderr, "no call named %s\n", only);
    return 2;
  }
  printf("%-26s %12s %12s %8s\n", "call", "native ns", "qellib ns", "ratio");
  double first_native = 0, first_lib = 0, write_native = 0, write_lib = 0;
  for (const Entry& e : kEntries) {
    double n = 0, l = 0;
    if (!interleaved(e.op, &n, &l)) {
      fprintf(stderr, "%s failed\n", e.name);
      return 1;
    }
    if (e.op == op_clear) {
      printf("%-26s %12s %12.1f\n", e.name, "-", l);
      printf("%-26s %12.1f %12.1f %7.3fx\n", "open+close (first) - clear", first_native, first_lib - l,
             (first_lib - l) / first_native);
      continue;
    }
    if (e.op == op_probe) {
      printf("%-26s %12s %12.1f\n", e.name, "-", l);
      printf("%-26s %12.1f %12.1f %7.3fx\n", "open write+close - probe", write_native, write_lib - l,
             (write_lib - l) / write_native);
      continue;
    }
    if (e.op == op_open_write_close) {
      write_native = n;
      write_lib = l;
    }
    if (e.op == op_first_open) {
      first_native = n;
      first_lib = l;
    }
    printf("%-26s %12.1f %12.1f %7.3fx\n", e.name, n, l, l / n);
  }
  return 0;
}
