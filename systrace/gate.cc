// The gate's data (private stacks, busy mask, extended-state save size and
// mask), the C side of the gate, and the bytes of one trampoline.
#include <cpuid.h>
#include <errno.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

#include "core/internal.h"
#include "systrace/internal.h"

using namespace qel::trace;

extern "C" {
// Read by gate.S; hidden, so no other object can see or replace them.
__attribute__((visibility("hidden"))) uint32_t qel_gate_busy;
__attribute__((visibility("hidden"))) uint64_t qel_gate_tops[kGateStacks];
__attribute__((visibility("hidden"))) uint64_t qel_gate_xsave_size;
__attribute__((visibility("hidden"))) uint64_t qel_gate_xmask;
}

namespace qel::trace {
namespace {

constexpr size_t kGuard = 4096;
// Largest extended state the private stacks are sized for.
constexpr uint64_t kMaxXsave = 64 * 1024;

uint64_t xgetbv0() {
  uint32_t lo, hi;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (static_cast<uint64_t>(hi) << 32) | lo;
}

}  // namespace

int gate_setup() {
  if (qel_gate_tops[0] != 0) return 0;
  unsigned a, b, c, d;
  // xsave needs the processor's support and the kernel's (OSXSAVE).
  if (!__get_cpuid(1, &a, &b, &c, &d) || (c & (1u << 27)) == 0) return -ENOTSUP;
  if (__get_cpuid_max(0, nullptr) < 0xD) return -ENOTSUP;
  __cpuid_count(0xD, 0, a, b, c, d);
  if (b < 576 || b > kMaxXsave) return -ENOTSUP;
  // Tile data is left out: no code of ours touches it, and restoring it
  // traps while the program has not asked the kernel for it.
  uint64_t mask = xgetbv0() & ~((uint64_t{1} << 17) | (uint64_t{1} << 18));

  size_t per = kGateStackSize + kGuard;
  size_t total = per * kGateStacks;
  // Read-write, never executable; a guard page below each stack.
  void* area = mmap(nullptr, total, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (area == MAP_FAILED) return -errno;
  auto* base = static_cast<uint8_t*>(area);
  for (unsigned i = 0; i < kGateStacks; ++i) {
    uint8_t* stack = base + i * per + kGuard;
    if (mprotect(stack, kGateStackSize, PROT_READ | PROT_WRITE) != 0) {
      int e = errno;
      munmap(area, total);
      return -e;
    }
  }
  qel_gate_xsave_size = b;
  qel_gate_xmask = mask;
  for (unsigned i = 0; i < kGateStacks; ++i)
    qel_gate_tops[i] = reinterpret_cast<uint64_t>(base + i * per + kGuard + kGateStackSize);
  return 0;
}

unsigned gate_stacks_busy() { return static_cast<unsigned>(__builtin_popcount(__atomic_load_n(&qel_gate_busy, __ATOMIC_ACQUIRE))); }

bool build_jump(uint8_t* jump, uint64_t at, uint64_t to) {
  int64_t disp = static_cast<int64_t>(to - (at + 5));
  if (disp < INT32_MIN || disp > INT32_MAX) return false;
  int32_t d32 = static_cast<int32_t>(disp);
  jump[0] = 0xE9;
  memcpy(jump + 1, &d32, 4);
  return true;
}

bool build_stub(uint8_t* stub, uint64_t stub_at, const uint8_t* displaced, size_t displaced_len,
                uint64_t site_end, uint64_t gate) {
  if (displaced_len > kMaxDisplaced) return false;
  static const uint8_t kBelowRedZone[] = {0x48, 0x8D, 0x64, 0x24, 0x80};  // lea -128(%rsp),%rsp
  static const uint8_t kBack[] = {0x48, 0x8D, 0xA4, 0x24, 0x80, 0, 0, 0};  // lea 128(%rsp),%rsp
  static const uint8_t kCallR11[] = {0x41, 0xFF, 0xD3};                    // call *%r11
  uint8_t* p = stub;
  memset(stub, 0xCC, kStubSize);
  memcpy(p, displaced, displaced_len);
  p += displaced_len;
  memcpy(p, kBelowRedZone, sizeof kBelowRedZone);
  p += sizeof kBelowRedZone;
  *p++ = 0x49;  // movabs $gate,%r11
  *p++ = 0xBB;
  memcpy(p, &gate, 8);
  p += 8;
  memcpy(p, kCallR11, sizeof kCallR11);
  p += sizeof kCallR11;
  uint8_t* ret_at = p;
  memcpy(p, kBack, sizeof kBack);
  p += sizeof kBack;
  *p++ = 0x0F;  // syscall
  *p++ = 0x05;
  if (!build_jump(p, stub_at + static_cast<uint64_t>(p - stub), site_end)) return false;
  p += 5;
  // Where the gate returns when the call is not made.
  if (p - ret_at != kSkipOffset) return false;
  memcpy(p, kBack, sizeof kBack);
  p += sizeof kBack;
  if (!build_jump(p, stub_at + static_cast<uint64_t>(p - stub), site_end)) return false;
  p += 5;
  return p - stub <= static_cast<ptrdiff_t>(kStubSize);
}

// Weak stand-in for the process-creation decisions: without them every call
// goes on. The interposer layer provides the real one.
__attribute__((weak, visibility("hidden"))) int judge_syscall(uint32_t, GateRegs*) { return 0; }

}  // namespace qel::trace

extern "C" __attribute__((visibility("hidden"))) int qel_handle_syscall(GateRegs* regs) {
#if defined(__SANITIZE_THREAD__)
  // The register block lives on a private stack that the trampolines claim
  // and give back in assembly the thread sanitizer cannot see: tell it that
  // one thread's use of the block ends before the next thread's begins.
  __tsan_acquire(regs);
#endif
  int saved = errno;
  uint32_t nr = static_cast<uint32_t>(regs->rax);
  int rc;
  if (nr == 520 || nr == 545) {
    rc = 0;  // no such 64-bit call: the kernel answers
  } else if ((nr & 0x40000000u) != 0) {
    // The x32 numbering from a 64-bit program: nothing legitimate does this,
    // and its pointers are not what the decisions read.
    uint32_t base = nr & ~0x40000000u;
    rc = (base == 520 || base == 545 || base == 59 || base == 322) ? -EACCES : -EAGAIN;
  } else {
    rc = judge_syscall(nr, regs);
  }
  errno = saved;
  if (rc < 0) regs->rax = static_cast<uint64_t>(static_cast<int64_t>(rc));
#if defined(__SANITIZE_THREAD__)
  __tsan_release(regs);
#endif
  return rc < 0 ? 1 : 0;
}
