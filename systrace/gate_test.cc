// Trampolines installed over code of the test's own: the calls the gate
// lets through, the calls the handler refuses or changes, the registers
// and extended state it keeps, and many threads entering at once.
//
// The code is copied into a mapping of its own, because patching changes
// the protection of the whole mapping that holds a site, and the test's own
// text must stay executable meanwhile.
#include <errno.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "systrace/internal.h"

// The private stacks' tops, set by gate_setup.
extern "C" uint64_t qel_gate_tops[qel::trace::kGateStacks];

extern "C" const uint8_t qeltest_code_start[], qeltest_code_end[], qeltest_raw3[], qeltest_raw3_site[],
    qeltest_xmm[], qeltest_xmm_site[];

// Position-independent code with no rip-relative reference: it runs the
// same wherever it is copied.
__asm__(
    ".pushsection .rodata.qeltest_code, \"a\"\n"
    ".globl qeltest_code_start\n"
    "qeltest_code_start:\n"
    // raw3(nr, a, b, c): any call with up to three arguments.
    "qeltest_raw3:\n"
    "  mov %rdi, %rax\n"
    "  mov %rsi, %rdi\n"
    "  mov %rdx, %rsi\n"
    "qeltest_raw3_site:\n"
    "  mov %rcx, %rdx\n"
    "  syscall\n"
    "  ret\n"
    // xmm(nr): puts a pattern in xmm0 and xmm15 and r8 to r10 and rbx
    // around the call; the result is the call's, or -999 when any changed.
    "qeltest_xmm:\n"
    "  push %rbx\n"
    "  movabs $0x1122334455667788, %r8\n"
    "  movq %r8, %xmm0\n"
    "  movq %r8, %xmm15\n"
    "  mov %r8, %r9\n"
    "  mov %r8, %r10\n"
    "  mov %r8, %rbx\n"
    "  mov %rdi, %rax\n"
    "qeltest_xmm_site:\n"
    "  mov %r8, %rdi\n"
    "  syscall\n"
    "  movq %xmm0, %rdx\n"
    "  cmp %r8, %rdx\n"
    "  jne 1f\n"
    "  movq %xmm15, %rdx\n"
    "  cmp %r8, %rdx\n"
    "  jne 1f\n"
    "  cmp %r8, %r9\n"
    "  jne 1f\n"
    "  cmp %r8, %r10\n"
    "  jne 1f\n"
    "  cmp %r8, %rbx\n"
    "  jne 1f\n"
    "  cmp %r8, %rdi\n"
    "  jne 1f\n"
    "  pop %rbx\n"
    "  ret\n"
    "1:\n"
    "  mov $-999, %rax\n"
    "  pop %rbx\n"
    "  ret\n"
    ".globl qeltest_code_end\n"
    "qeltest_code_end:\n"
    ".popsection\n");

extern "C" {
extern uint64_t qel_gate_tops[];
}

namespace qel::trace {

// The test's own decisions (the library's come from the interposer layer,
// which the unit tests do not link): fork is refused, exec refused,
// execveat turned into getpid, clone let through unchanged.
std::atomic<int> g_judged{0};
std::atomic<int> g_inside{0};
std::atomic<int> g_most_inside{0};
std::atomic<bool> g_wait_for_company{false};
std::atomic<bool> g_on_private_stack{true};

int judge_syscall(uint32_t nr, GateRegs* regs) {
  g_judged.fetch_add(1);
  int now = g_inside.fetch_add(1) + 1;
  for (int m = g_most_inside.load(); now > m && !g_most_inside.compare_exchange_weak(m, now);) {
  }
  // The handler runs on one of the private stacks.
  char here;
  auto at = reinterpret_cast<uint64_t>(&here);
  bool found = false;
  for (unsigned i = 0; i < kGateStacks; ++i)
    found = found || (at < qel_gate_tops[i] && at >= qel_gate_tops[i] - kGateStackSize);
  if (!found) g_on_private_stack = false;
  // Overwrite vector state the program kept in its registers.
  __asm__ volatile("pxor %%xmm0, %%xmm0\n\tpxor %%xmm15, %%xmm15" ::: "xmm0", "xmm15");
  // Long enough that threads overlap inside; until two have met here, wait a
  // while for company, so that even on two cores the overlap really happens.
  for (int i = 0; i < 2000; ++i) __asm__ volatile("");
  for (long i = 0; g_wait_for_company.load() && i < 20000000 && g_most_inside.load() < 2; ++i)
    __builtin_ia32_pause();
  int rc = 0;
  if (nr == SYS_fork) rc = -EAGAIN;
  if (nr == SYS_execve) rc = -EACCES;
  if (nr == SYS_execveat) regs->rax = SYS_getpid;
  g_inside.fetch_sub(1);
  return rc;
}

}  // namespace qel::trace

namespace qel::trace {
namespace {

using Raw3 = long (*)(long, long, long, long);
using Xmm = long (*)(long);

// The code copied into a mapping of its own, with its two sites patched.
class PatchedCode {
 public:
  PatchedCode() {
    size_t len = static_cast<size_t>(qeltest_code_end - qeltest_code_start);
    mem_ = static_cast<uint8_t*>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (mem_ == MAP_FAILED) return;
    memcpy(mem_, qeltest_code_start, len);
    if (mprotect(mem_, 4096, PROT_READ | PROT_EXEC) != 0) return;
    ready_ = true;
  }
  ~PatchedCode() {
    if (mem_ != MAP_FAILED) munmap(mem_, 4096);
  }
  uint8_t* at(const uint8_t* label) const { return mem_ + (label - qeltest_code_start); }
  Raw3 raw3() const { return reinterpret_cast<Raw3>(at(qeltest_raw3)); }
  Xmm xmm() const { return reinterpret_cast<Xmm>(at(qeltest_xmm)); }

  // Scans, checks and installs as the instrumentation does. 0 or an errno.
  int install(size_t* sites) {
    if (!ready_) return -ENOMEM;
    size_t len = static_cast<size_t>(qeltest_code_end - qeltest_code_start);
    auto base = reinterpret_cast<uint64_t>(mem_);
    TextBuffer text;
    if (!scan_section(mem_, len, base, &text, nullptr)) return -ENOMEM;
    RecordSet rs;
    if (int rc = parse_records(text.view(), &rs); rc != 0) return rc;
    *sites = rs.nsites;
    std::vector<Mapping> maps(65536);
    std::string t = read_maps();
    long n = parse_maps(t, maps.data(), maps.size());
    Section real{base, len};
    const char* why = nullptr;
    int rc = n < 0 ? -EINVAL : check_records(rs, 0, &real, 1, maps.data(), static_cast<size_t>(n), &why);
    if (rc == 0) rc = gate_setup();
    if (rc == 0) rc = install_sites(rs, 0, maps.data(), static_cast<size_t>(n), &why);
    rs.release();
    return rc;
  }

 private:
  static std::string read_maps() {
    std::string out;
    FILE* f = fopen("/proc/self/maps", "r");
    char buf[4096];
    size_t n;
    while (f != nullptr && (n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    if (f != nullptr) fclose(f);
    return out;
  }

  uint8_t* mem_ = static_cast<uint8_t*>(MAP_FAILED);
  bool ready_ = false;
};

// Protection of the mapping that holds addr, from /proc/self/maps.
std::string perms_of(const void* addr) {
  FILE* f = fopen("/proc/self/maps", "r");
  char line[512];
  std::string out;
  auto a = reinterpret_cast<uint64_t>(addr);
  while (f != nullptr && fgets(line, sizeof line, f) != nullptr) {
    unsigned long lo, hi;
    char perms[8];
    if (sscanf(line, "%lx-%lx %7s", &lo, &hi, perms) == 3 && lo <= a && a < hi) out = perms;
  }
  if (f != nullptr) fclose(f);
  return out;
}

class GateTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    code_ = new PatchedCode;
    rc_ = code_->install(&sites_);
  }
  static void TearDownTestSuite() {
    // The trampolines jump back into this code: it stays mapped.
  }
  static PatchedCode* code_;
  static int rc_;
  static size_t sites_;
};
PatchedCode* GateTest::code_;
int GateTest::rc_;
size_t GateTest::sites_;

TEST_F(GateTest, SitesArePatchedAndNothingIsWritableAndExecutable) {
  ASSERT_EQ(rc_, 0);
  EXPECT_EQ(sites_, 2u);
  for (const uint8_t* label : {qeltest_raw3_site, qeltest_xmm_site}) {
    const uint8_t* site = code_->at(label);
    EXPECT_EQ(site[0], 0xE9);
    // The bytes after the jump stay as they were; only the jump runs.
    EXPECT_EQ(site[5], label[5]);
    int32_t disp;
    memcpy(&disp, site + 1, 4);
    const uint8_t* stub = site + 5 + disp;
    EXPECT_EQ(perms_of(stub).substr(0, 3), "r-x");
  }
  EXPECT_EQ(perms_of(code_->at(qeltest_raw3)).substr(0, 3), "r-x") << "the protection comes back";
  // Each private stack is read-write, not executable, with an inaccessible
  // page right below it that an overflow runs into.
  for (unsigned i = 0; i < kGateStacks; ++i) {
    SCOPED_TRACE(i);
    ASSERT_NE(qel_gate_tops[i], 0u);
    auto* top = reinterpret_cast<const uint8_t*>(qel_gate_tops[i]);
    EXPECT_EQ(perms_of(top - 1).substr(0, 3), "rw-");
    EXPECT_EQ(perms_of(top - kGateStackSize).substr(0, 3), "rw-");
    EXPECT_EQ(perms_of(top - kGateStackSize - 1).substr(0, 3), "---");
  }
  FILE* f = fopen("/proc/self/maps", "r");
  char line[512];
  while (f != nullptr && fgets(line, sizeof line, f) != nullptr) {
    char perms[8];
    if (sscanf(line, "%*s %7s", perms) == 1) {
      EXPECT_FALSE(perms[1] == 'w' && perms[2] == 'x') << line;
    }
  }
  if (f != nullptr) fclose(f);
}

TEST_F(GateTest, CallsPassAreRefusedOrChangedAsTheHandlerSays) {
  ASSERT_EQ(rc_, 0);
  Raw3 raw3 = code_->raw3();
  int before = g_judged.load();
  struct Case {
    const char* name;
    long nr;
    long want;
    bool judged;
  } kCases[] = {
      // Not process creation: straight to the kernel, no handler.
      {"getpid", SYS_getpid, static_cast<long>(getpid()), false},
      {"getppid", SYS_getppid, static_cast<long>(getppid()), false},
      {"bad number", 100000, -ENOSYS, false},
      // Refused: the handler's errno and no system call.
      {"fork", SYS_fork, -EAGAIN, true},
      {"execve", SYS_execve, -EACCES, true},
      // Changed: the handler turned it into getpid.
      {"execveat", SYS_execveat, static_cast<long>(getpid()), true},
      // High bits of rax are ignored by the kernel, so by the gate too.
      {"fork with high bits", static_cast<long>(0x100000000L | SYS_fork), -EAGAIN, true},
      // The x32 numbering is refused whatever it asks.
      {"x32 fork", 0x40000000L | SYS_fork, -EAGAIN, false},
      {"x32 execve", 0x40000000L | 520, -EACCES, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    int n = g_judged.load();
    EXPECT_EQ(raw3(c.nr, 0, 0, 0), c.want);
    EXPECT_EQ(g_judged.load() - n, c.judged ? 1 : 0);
  }
  EXPECT_TRUE(g_on_private_stack.load());
  EXPECT_GT(g_judged.load(), before);
  EXPECT_EQ(gate_stacks_busy(), 0u);
}

TEST_F(GateTest, RegistersAndVectorStateSurviveTheHandler) {
  ASSERT_EQ(rc_, 0);
  Xmm xmm = code_->xmm();
  // Through the handler (which clears xmm0 and xmm15) and straight through.
  EXPECT_EQ(xmm(SYS_fork), -EAGAIN);
  EXPECT_EQ(xmm(SYS_getpid), static_cast<long>(getpid()));
}

TEST_F(GateTest, ManyThreadsAtOnce) {
  ASSERT_EQ(rc_, 0);
  Raw3 raw3 = code_->raw3();
  // More threads than private stacks: some wait for a stack to come back.
  constexpr int kThreads = kGateStacks + 8;
  std::atomic<int> wrong{0};
  std::atomic<int> go{0};
  const long ppid = getppid();
  g_most_inside = 0;
  g_wait_for_company = true;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      go.fetch_add(1);
      while (go.load() < kThreads) {
      }
      for (int i = 0; i < 300; ++i) {
        if (raw3(SYS_fork, 0, 0, 0) != -EAGAIN) wrong.fetch_add(1);
        if (raw3(SYS_getppid, 0, 0, 0) != ppid) wrong.fetch_add(1);
        if (code_->xmm()(SYS_execve) != -EACCES) wrong.fetch_add(1);
      }
    });
  for (auto& t : threads) t.join();
  g_wait_for_company = false;
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(g_most_inside.load(), static_cast<int>(kGateStacks));
  EXPECT_GT(g_most_inside.load(), 1) << "the threads never overlapped inside the handler";
  EXPECT_EQ(gate_stacks_busy(), 0u);
  EXPECT_TRUE(g_on_private_stack.load());
}

TEST(Stub, ReachAndShape) {
  uint8_t stub[kStubSize];
  const uint8_t displaced[] = {0xb8, 0x27, 0, 0, 0};
  // Within reach: built; the site end is too far from the stub: refused.
  EXPECT_TRUE(build_stub(stub, 0x10000000, displaced, sizeof displaced, 0x10001000, 0x7f0000000000));
  EXPECT_EQ(memcmp(stub, displaced, sizeof displaced), 0);
  EXPECT_FALSE(build_stub(stub, 0x10000000, displaced, sizeof displaced, 0x10000000 + (1ull << 32), 0));
  uint8_t big[kMaxDisplaced + 1] = {};
  EXPECT_FALSE(build_stub(stub, 0x10000000, big, sizeof big, 0x10001000, 0));
  uint8_t jump[5];
  EXPECT_TRUE(build_jump(jump, 0x1000, 0x1000 + 5 + uint64_t{INT32_MAX}));
  EXPECT_FALSE(build_jump(jump, 0x1000, 0x1000 + 6 + static_cast<uint64_t>(INT32_MAX)));
}

TEST(Maps, ParseTable) {
  Mapping m[4];
  EXPECT_EQ(parse_maps("400000-401000 r-xp 00000000 08:01 1 /bin/x\n7f00-8f00 rw-p 0 0:0 0\n", m, 4), 2);
  EXPECT_EQ(m[0].start, 0x400000u);
  EXPECT_EQ(m[0].prot, PROT_READ | PROT_EXEC);
  EXPECT_EQ(m[1].prot, PROT_READ | PROT_WRITE);
  EXPECT_EQ(parse_maps("400000 r-xp\n", m, 4), -1);
  EXPECT_EQ(parse_maps("401000-400000 r-xp 0 0 0\n", m, 4), -1);
  EXPECT_EQ(parse_maps("1-2 r-xp\n3-4 r-xp\n", m, 1), -1) << "more lines than room";
}

}  // namespace
}  // namespace qel::trace
