// Costs of the syscall instrumentation, in one run:
//  - the site scan of the C library's executable segment against a bare
//    Zydis decode loop over the same bytes (the least any scan must do);
//  - a getppid through a trampoline against the same raw call unpatched.
// Both ratios are printed after the table, and again from the fastest of
// interleaved blocks, which a loaded machine disturbs least.
#include <Zydis/Zydis.h>
#include <benchmark/benchmark.h>
#include <link.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench_util.h"
#include "systrace/internal.h"

extern "C" const uint8_t qelbench_code_start[], qelbench_code_end[], qelbench_raw3[];

// raw3(nr, a, b, c) with a 3-byte mov before its syscall: one site.
__asm__(
    ".pushsection .rodata.qelbench_code, \"a\"\n"
    "qelbench_code_start:\n"
    "qelbench_raw3:\n"
    "  mov %rdi, %rax\n"
    "  mov %rsi, %rdi\n"
    "  mov %rdx, %rsi\n"
    "  mov %rcx, %rdx\n"
    "  syscall\n"
    "  ret\n"
    "qelbench_code_end:\n"
    ".popsection\n");

namespace {

using qel::trace::Mapping;
using qel::trace::RecordSet;
using qel::trace::TextBuffer;
using Raw3 = long (*)(long, long, long, long);

const uint8_t* g_text;
size_t g_text_size;

int find_libc_text(struct dl_phdr_info* info, size_t, void*) {
  if (info->dlpi_name == nullptr || strstr(info->dlpi_name, "libc.so.6") == nullptr) return 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X) != 0) {
      g_text = reinterpret_cast<const uint8_t*>(info->dlpi_addr + ph.p_vaddr);
      g_text_size = ph.p_filesz;
      return 1;
    }
  }
  return 0;
}

std::string read_maps() {
  std::string out;
  FILE* f = fopen("/proc/self/maps", "r");
  char buf[4096];
  size_t n;
  while (f != nullptr && (n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  if (f != nullptr) fclose(f);
  return out;
}

// A copy of the code in a mapping of its own, patched when asked.
Raw3 copy_code(bool patch) {
  size_t len = static_cast<size_t>(qelbench_code_end - qelbench_code_start);
  auto* mem = static_cast<uint8_t*>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (mem == MAP_FAILED) return nullptr;
  memcpy(mem, qelbench_code_start, len);
  if (mprotect(mem, 4096, PROT_READ | PROT_EXEC) != 0) return nullptr;
  Raw3 fn = reinterpret_cast<Raw3>(mem + (qelbench_raw3 - qelbench_code_start));
  if (!patch) return fn;
  auto base = reinterpret_cast<uint64_t>(mem);
  TextBuffer text;
  RecordSet rs;
  if (!qel::trace::scan_section(mem, len, base, &text, nullptr) || qel::trace::parse_records(text.view(), &rs) != 0 ||
      rs.nsites != 1)
    return nullptr;
  std::vector<Mapping> maps(65536);
  long n = qel::trace::parse_maps(read_maps(), maps.data(), maps.size());
  const char* why = nullptr;
  auto* site = reinterpret_cast<const uint8_t*>(rs.sites[0].addr);
  int rc = n < 0 ? -1 : qel::trace::gate_setup();
  if (rc == 0) rc = qel::trace::install_sites(rs, 0, maps.data(), static_cast<size_t>(n), &why);
  rs.release();
  if (rc != 0) {
    fprintf(stderr, "install failed: %s\n", why != nullptr ? why : "?");
    return nullptr;
  }
  return site[0] == 0xE9 ? fn : nullptr;
}

void BM_ScanSites(benchmark::State& state) {
  uint32_t sites = 0;
  for (auto _ : state) {
    TextBuffer out;
    qel::trace::ScanStats stats;
    if (!qel::trace::scan_section(g_text, g_text_size, 0x1000, &out, &stats)) state.SkipWithError("scan failed");
    sites = stats.sites;
    benchmark::DoNotOptimize(out.size());
  }
  state.counters["sites"] = sites;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_text_size));
}

// The bare loop: decode every instruction, count the syscalls.
size_t bare_syscall_count(const ZydisDecoder& dec) {
  ZydisDecodedInstruction in;
  size_t off = 0, n = 0;
  while (off < g_text_size) {
    if (!ZYAN_SUCCESS(ZydisDecoderDecodeInstruction(&dec, nullptr, g_text + off, g_text_size - off, &in))) {
      ++off;
      continue;
    }
    n += in.mnemonic == ZYDIS_MNEMONIC_SYSCALL;
    off += in.length;
  }
  return n;
}

// The bare loop over the whole text, per iteration.
void BM_BareDecode(benchmark::State& state) {
  ZydisDecoder dec;
  ZydisDecoderInit(&dec, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
  ZydisDecoderEnableMode(&dec, ZYDIS_DECODER_MODE_MINIMAL, ZYAN_TRUE);
  for (auto _ : state) {
    benchmark::DoNotOptimize(bare_syscall_count(dec));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_text_size));
}

void BM_Getppid(benchmark::State& state, Raw3 fn) {
  long want = getppid();
  for (auto _ : state) {
    long got = fn(110, 0, 0, 0);
    if (got != want) state.SkipWithError("wrong result");
    benchmark::DoNotOptimize(got);
  }
}

// Nanoseconds per call of the fastest of `blocks` blocks of `calls` calls,
// raw and traced blocks taking turns: on a loaded machine the fastest block
// is the one least disturbed, and taking turns gives both the same chances.
void interleaved_getppid(Raw3 raw, Raw3 traced, int blocks, int calls, double* raw_ns, double* traced_ns) {
  *raw_ns = *traced_ns = 1e30;
  for (int b = 0; b < blocks; ++b) {
    for (int which = 0; which < 2; ++which) {
      Raw3 fn = which == 0 ? raw : traced;
      double start = qelbench::now_ns();
      for (int i = 0; i < calls; ++i) benchmark::DoNotOptimize(fn(110, 0, 0, 0));
      double per = (qelbench::now_ns() - start) / calls;
      double* best = which == 0 ? raw_ns : traced_ns;
      if (per < *best) *best = per;
    }
  }
}

// The same for the scan and the bare decode loop over the C library's text:
// milliseconds of the fastest of `rounds` runs each.
void interleaved_scan(int rounds, double* scan_ms, double* bare_ms) {
  *scan_ms = *bare_ms = 1e30;
  ZydisDecoder dec;
  ZydisDecoderInit(&dec, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
  ZydisDecoderEnableMode(&dec, ZYDIS_DECODER_MODE_MINIMAL, ZYAN_TRUE);
  for (int r = 0; r < rounds; ++r) {
    double start = qelbench::now_ns();
    TextBuffer out;
    if (qel::trace::scan_section(g_text, g_text_size, 0x1000, &out, nullptr)) benchmark::DoNotOptimize(out.size());
    *scan_ms = std::min(*scan_ms, (qelbench::now_ns() - start) / 1e6);
    start = qelbench::now_ns();
    benchmark::DoNotOptimize(bare_syscall_count(dec));
    *bare_ms = std::min(*bare_ms, (qelbench::now_ns() - start) / 1e6);
  }
}

}  // namespace

int main(int argc, char** argv) {
  dl_iterate_phdr(find_libc_text, nullptr);
  Raw3 raw = copy_code(false);
  Raw3 traced = copy_code(true);
  if (g_text == nullptr || raw == nullptr || traced == nullptr) {
    fprintf(stderr, "cannot set up: libc text %p, raw %p, trampoline %p\n", static_cast<const void*>(g_text),
            reinterpret_cast<void*>(raw), reinterpret_cast<void*>(traced));
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RegisterBenchmark("scan/sites", BM_ScanSites)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("scan/bare_zydis", BM_BareDecode)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("getppid/raw", BM_Getppid, raw);
  benchmark::RegisterBenchmark("getppid/trampoline", BM_Getppid, traced);
  qelbench::CollectingReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  double scan = rep.seconds("scan/sites"), bare = rep.seconds("scan/bare_zydis");
  double r = rep.seconds("getppid/raw"), t = rep.seconds("getppid/trampoline");
  printf("\nC library text: %zu bytes\n", g_text_size);
  if (scan > 0 && bare > 0)
    printf("site scan speed / bare decode speed: %.3f  (scan %.2f ms, bare %.2f ms)\n", bare / scan, scan * 1e3,
           bare * 1e3);
  if (r > 0 && t > 0)
    printf("getppid: raw %.1f ns, through a trampoline %.1f ns, cost %.1f ns\n", r * 1e9, t * 1e9, (t - r) * 1e9);
  double raw_ns, traced_ns, scan_ms, bare_ms;
  interleaved_getppid(raw, traced, 2000, 1000, &raw_ns, &traced_ns);
  interleaved_scan(20, &scan_ms, &bare_ms);
  printf("fastest of interleaved blocks: site scan speed / bare decode speed %.3f (scan %.2f ms, bare %.2f ms)\n",
         bare_ms / scan_ms, scan_ms, bare_ms);
  printf("fastest of interleaved blocks: getppid raw %.1f ns, through a trampoline %.1f ns, cost %.1f ns\n", raw_ns,
         traced_ns, traced_ns - raw_ns);
  return 0;
}
