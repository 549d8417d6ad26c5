// Turns checked site records into trampolines: a code area near the
// program, one trampoline per site, and the 5-byte jump written over each
// site's first bytes.
//
// Order keeps every mapping writable or executable, never both: the
// trampolines are written while the area is read-write, the area becomes
// read-and-execute before the first site is touched, each patched mapping is
// read-write (not executable) only while its jumps are written, with signals
// blocked, and gets its own protection back on every path.
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>

#include "core/internal.h"
#include "qellib/core.h"
#include "systrace/internal.h"

namespace qel::trace {
namespace {

constexpr uint64_t kPage = 4096;
constexpr int64_t kReach = INT32_MAX;

uint64_t page_down(uint64_t a) { return a & ~(kPage - 1); }
uint64_t page_up(uint64_t a) { return (a + kPage - 1) & ~(kPage - 1); }

const Mapping* mapping_of(uint64_t start, uint64_t end, const Mapping* maps, size_t nmaps) {
  for (size_t i = 0; i < nmaps; ++i)
    if (maps[i].start <= start && end <= maps[i].end) return &maps[i];
  return nullptr;
}

// True when an area [a, a + size) lets every site [lo, hi) reach it and be
// reached from it with a 32-bit displacement.
bool reachable(uint64_t a, uint64_t size, uint64_t lo, uint64_t hi) {
  return static_cast<int64_t>(hi - a) < kReach - 16 && static_cast<int64_t>(a + size - lo) < kReach - 16 &&
         a + size >= a;
}

// Maps size bytes read-write within reach of [lo, hi), in a gap of the
// address space (maps, ascending) as close below lo as there is one, else
// above hi. Returns the address or 0.
uint64_t map_area(uint64_t size, uint64_t lo, uint64_t hi, const Mapping* maps, size_t nmaps) {
  // Candidates: the top of each gap below the sites, the bottom of each gap
  // above them; one page is left free on each side of the area.
  uint64_t best_below = 0, best_above = 0;
  uint64_t prev_end = 0x10000;  // below this the kernel refuses mappings
  for (size_t i = 0; i <= nmaps; ++i) {
    uint64_t next_start = i < nmaps ? maps[i].start : 0x7ffffffff000ull;
    if (next_start > prev_end && next_start - prev_end >= size + 2 * kPage) {
      uint64_t top = next_start - kPage - size;
      uint64_t bottom = prev_end + kPage;
      if (top + size <= lo && reachable(top, size, lo, hi)) best_below = top;
      if (bottom >= hi && best_above == 0 && reachable(bottom, size, lo, hi)) best_above = bottom;
    }
    if (i < nmaps && maps[i].end > prev_end) prev_end = maps[i].end;
  }
  for (uint64_t want : {best_below, best_above}) {
    if (want == 0) continue;
    void* got = mmap(reinterpret_cast<void*>(want), size, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (got == MAP_FAILED) continue;
    if (reinterpret_cast<uint64_t>(got) == want) return want;
    munmap(got, size);  // a kernel that took the address as a hint only
  }
  return 0;
}

// Blocks every signal for the lifetime of the object: a handler of the
// program must not run while its code is not executable.
class SignalsBlocked {
 public:
  SignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old_);
  }
  ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

 private:
  sigset_t old_;
};

}  // namespace

int install_sites(const RecordSet& rs, uint64_t bias, const Mapping* maps, size_t nmaps, const char** why) {
  auto fail = [&](const char* step, int rc) {
    if (why != nullptr) *why = step;
    return rc;
  };
  if (rs.nsites == 0) return fail("no sites", -ENOENT);
  uint64_t lo = rs.sites[0].addr + bias;
  uint64_t hi = rs.sites[rs.nsites - 1].addr + bias + rs.sites[rs.nsites - 1].len;
  uint64_t size = page_up(rs.nsites * kStubSize);
  uint64_t area = map_area(size, lo, hi, maps, nmaps);
  if (area == 0) return fail("no room for the code area near the program", -ENOMEM);
  qellib_debug("qellibtrace: code area at 0x%llx (%llu bytes)", static_cast<unsigned long long>(area),
               static_cast<unsigned long long>(size));

  // Every trampoline and every jump is built before anything is patched.
  auto* jumps = static_cast<uint8_t*>(malloc(rs.nsites * 5));
  if (jumps == nullptr) {
    munmap(reinterpret_cast<void*>(area), size);
    return fail("memory", -ENOMEM);
  }
  const uint64_t gate = reinterpret_cast<uint64_t>(&qel_syscall_gate);
  for (size_t i = 0; i < rs.nsites; ++i) {
    uint64_t at = rs.sites[i].addr + bias;
    uint64_t stub_at = area + i * kStubSize;
    if (!build_stub(reinterpret_cast<uint8_t*>(stub_at), stub_at, reinterpret_cast<const uint8_t*>(at),
                    rs.sites[i].len - 2, at + rs.sites[i].len, gate) ||
        !build_jump(jumps + i * 5, at, stub_at)) {
      free(jumps);
      munmap(reinterpret_cast<void*>(area), size);
      return fail("a site is out of reach of the code area", -ERANGE);
    }
  }
  if (mprotect(reinterpret_cast<void*>(area), size, PROT_READ | PROT_EXEC) != 0) {
    int e = errno;
    free(jumps);
    munmap(reinterpret_cast<void*>(area), size);
    return fail("mprotect of the code area", -e);
  }

  // Patch mapping by mapping: the whole mapping changes protection, so the
  // kernel never has to split it (a split can fail for want of memory).
  int rc = 0;
  SignalsBlocked quiet;
  size_t i = 0;
  while (i < rs.nsites && rc == 0) {
    uint64_t at = rs.sites[i].addr + bias;
    const Mapping* m = mapping_of(page_down(at), at + rs.sites[i].len, maps, nmaps);
    if (m == nullptr || (m->prot & PROT_WRITE) != 0) {
      rc = fail("a site outside the program's code", -EINVAL);
      break;
    }
    if (mprotect(reinterpret_cast<void*>(m->start), m->end - m->start, PROT_READ | PROT_WRITE) != 0) {
      rc = fail("mprotect of the program's code", -errno);
      break;
    }
    for (; i < rs.nsites; ++i) {
      uint64_t s = rs.sites[i].addr + bias;
      if (s < m->start || s + rs.sites[i].len > m->end) break;
      memcpy(reinterpret_cast<void*>(s), jumps + i * 5, 5);
    }
    if (mprotect(reinterpret_cast<void*>(m->start), m->end - m->start, m->prot) != 0) {
      // Not expected for a whole mapping; retried once, then reported loudly.
      if (mprotect(reinterpret_cast<void*>(m->start), m->end - m->start, m->prot) != 0)
        qellib_debug("qellibtrace: failed in mprotect restoring 0x%llx",
                     static_cast<unsigned long long>(m->start));
      rc = fail("mprotect restoring the program's code", -EIO);
    }
  }
  free(jumps);
  return rc;
}

}  // namespace qel::trace
