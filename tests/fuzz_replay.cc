// A libFuzzer target's entry point run without libFuzzer, so that the normal
// (gcc) suite exercises it: every file of the given corpus directories, then
// a bounded number of inputs made by mutating them with a fixed seed. Any
// oracle failure in the target aborts, which fails the test.
//
//   <target>_replay [--mutations N] [--seed S] DIR|FILE...
#include <dirent.h>
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
// A target's one-time set-up, when it has one (libFuzzer calls it first too).
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

bool read_whole(const std::string& path, std::string* out) {
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
  bool ok = !ferror(f);
  fclose(f);
  return ok;
}

bool collect(const std::string& path, std::vector<std::string>* inputs) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    fprintf(stderr, "replay: %s: %s\n", path.c_str(), strerror(errno));
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    std::string data;
    if (!read_whole(path, &data)) return false;
    inputs->push_back(std::move(data));
    return true;
  }
  DIR* d = opendir(path.c_str());
  if (d == nullptr) return false;
  std::vector<std::string> names;
  for (struct dirent* e = readdir(d); e != nullptr; e = readdir(d))
    if (e->d_name[0] != '.') names.push_back(e->d_name);
  closedir(d);
  for (const std::string& n : names)
    if (!collect(path + "/" + n, inputs)) return false;
  return true;
}

// One to four edits of the kinds that matter to byte parsers: a changed,
// inserted or removed byte, a repeated piece, a cut.
std::string mutate(std::string s, std::mt19937_64& rng) {
  static const char kInteresting[] = "=A/+\0\xff\x7f\x80{}%.";
  int edits = 1 + static_cast<int>(rng() % 4);
  for (int e = 0; e < edits; ++e) {
    size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 6) {
      case 0:
        if (at < s.size()) s[at] = static_cast<char>(rng());
        break;
      case 1:
        s.insert(at, 1, kInteresting[rng() % (sizeof kInteresting - 1)]);
        break;
      case 2:
        if (at < s.size()) s.erase(at, 1 + rng() % 4);
        break;
      case 3:
        if (!s.empty() && at < s.size()) s.insert(at, s.substr(at, 1 + rng() % 16));
        break;
      case 4:
        s.resize(at);
        break;
      default:
        if (at < s.size()) s[at] = static_cast<char>(s[at] ^ (1u << (rng() % 8)));
        break;
    }
  }
  return s;
}

void run(const std::string& input) {
  // A buffer of exactly the input's size, as libFuzzer passes it.
  std::unique_ptr<uint8_t[]> copy(new uint8_t[input.size() + (input.empty() ? 1 : 0)]);
  if (!input.empty()) memcpy(copy.get(), input.data(), input.size());
  LLVMFuzzerTestOneInput(copy.get(), input.size());
}

}  // namespace

int main(int argc, char** argv) {
  long mutations = 0;
  unsigned long seed = 1;
  std::vector<std::string> inputs;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--mutations") == 0 && i + 1 < argc) {
      mutations = strtol(argv[++i], nullptr, 10);
    } else if (strcmp(argv[i], "--seed") == 0 && i + 1 < argc) {
      seed = strtoul(argv[++i], nullptr, 10);
    } else if (!collect(argv[i], &inputs)) {
      return 2;
    }
  }
  if (inputs.empty()) {
    fprintf(stderr, "replay: no inputs\n");
    return 2;
  }
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
  for (const std::string& in : inputs) run(in);
  std::mt19937_64 rng(seed);
  for (long m = 0; m < mutations; ++m) run(mutate(inputs[rng() % inputs.size()], rng));
  printf("replay: %zu corpus inputs and %ld mutations, no failure\n", inputs.size(), mutations);
  return 0;
}
