// The site scan over hand-assembled code, and the re-check of one site.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "systrace/internal.h"

namespace qel::trace {
namespace {

using Bytes = std::vector<uint8_t>;

// Instruction bytes used below.
const Bytes kMovImm = {0xb8, 0x27, 0x00, 0x00, 0x00};         // mov $39,%eax
const Bytes kPush = {0x53};                                   // push %rbx
const Bytes kMovReg = {0x48, 0x89, 0xf8};                     // mov %rdi,%rax
const Bytes kMovReg2 = {0x89, 0xf8};                          // mov %edi,%eax
const Bytes kLeaRip = {0x48, 0x8d, 0x0d, 0x10, 0x00, 0x00, 0x00};  // lea 0x10(%rip),%rcx
const Bytes kMovRip = {0x8b, 0x05, 0x10, 0x00, 0x00, 0x00};   // mov 0x10(%rip),%eax
const Bytes kNop3 = {0x0f, 0x1f, 0x00};                       // nopl (%rax)
const Bytes kXor = {0x31, 0xc0};                              // xor %eax,%eax
const Bytes kMovStack = {0x48, 0x8b, 0x7c, 0x24, 0x08};       // mov 0x8(%rsp),%rdi
const Bytes kRet = {0xc3};
const Bytes kSyscall = {0x0f, 0x05};
const Bytes kBad = {0x06};  // push %es: not an instruction in 64-bit mode

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A short jump (eb rel8) from offset `at` to offset `to`.
Bytes jump(int at, int to) { return {0xeb, static_cast<uint8_t>(to - (at + 2))}; }

constexpr uint64_t kAddr = 4096;

std::string section(size_t size) { return "section:4096:" + std::to_string(size) + "\n"; }

TEST(SiteScan, ShapesGiveTheExpectedRecords) {
  struct Case {
    const char* name;
    Bytes code;
    std::string records;  // without the section line
    uint32_t syscalls;
  } kCases[] = {
      // A 5-byte mov of an immediate, then syscall: one 7-byte site.
      {"mov imm", cat({kMovImm, kSyscall, kRet}), "4096:7\n", 1},
      // A lone 1-byte push is too short.
      {"push alone", cat({kPush, kSyscall}), "", 1},
      // A 3-byte mov before the push: all three instructions move.
      {"mov push", cat({kMovReg, kPush, kSyscall}), "4096:6\n", 1},
      // 2-byte xor with a 5-byte stack load before it: 9 bytes.
      {"load xor", cat({kMovStack, kXor, kSyscall}), "4096:9\n", 1},
      // A rip-relative lea or mov right before the syscall stops it.
      {"lea rip", cat({kMovImm, kLeaRip, kSyscall}), "", 1},
      {"mov rip", cat({kMovRip, kSyscall}), "", 1},
      // An entry after a return and padding: the padding is not taken.
      {"after padding", cat({kRet, kNop3, kMovReg2, kSyscall}), "", 1},
      // Padding straight before the syscall is not taken either.
      {"padding", cat({kNop3, kNop3, kSyscall}), "", 1},
      // A jump that lands on the syscall forbids the site before it.
      {"target inside", cat({kMovImm, kSyscall, jump(7, 5)}), "", 1},
      // A jump to the site's first byte is fine.
      {"target at start", cat({kMovImm, kSyscall, jump(7, 0)}), "4096:7\n", 1},
      // Two sites in one section, one section line.
      {"two", cat({kMovImm, kSyscall, kMovReg, kPush, kSyscall}), "4096:7\n4103:6\n", 2},
      // A byte that is no instruction: decoding picks up after it.
      {"after bad byte", cat({kBad, kMovImm, kSyscall}), "4097:7\n", 1},
      // No syscall: nothing at all, not even the section line.
      {"none", cat({kMovImm, kRet}), "", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TextBuffer out;
    ScanStats stats;
    ASSERT_TRUE(scan_section(c.code.data(), c.code.size(), kAddr, &out, &stats));
    std::string want = c.syscalls == 0 ? "" : section(c.code.size()) + c.records;
    EXPECT_EQ(std::string(out.view()), want);
    EXPECT_EQ(stats.syscalls, c.syscalls);
    // Every site the scan records passes the re-check of stored records.
    RecordSet rs;
    if (c.syscalls != 0) {
      ASSERT_EQ(parse_records(out.view(), &rs), 0);
      for (size_t i = 0; i < rs.nsites; ++i)
        EXPECT_TRUE(site_decodes(c.code.data() + (rs.sites[i].addr - kAddr), rs.sites[i].len));
      rs.release();
    }
  }
}

TEST(SiteScan, ReCheckRefusesWhatCannotMove) {
  struct Case {
    const char* name;
    Bytes code;
    bool ok;
  } kCases[] = {
      {"mov imm", cat({kMovImm, kSyscall}), true},
      {"mov push", cat({kMovReg, kPush, kSyscall}), true},
      // Does not end in a syscall.
      {"no syscall", cat({kMovImm, kPush, kPush}), false},
      // The syscall is not at the end: the range is cut wrong.
      {"syscall early", cat({kSyscall, kMovImm}), false},
      // A rip-relative instruction would read elsewhere once moved.
      {"rip relative", cat({kLeaRip, kSyscall}), false},
      // Padding is never moved.
      {"padding", cat({kNop3, kSyscall}), false},
      // Shorter than the jump.
      {"too short", cat({kMovReg2, kSyscall}), false},
      // Starts inside an instruction.
      {"misaligned", cat({{0x27, 0x00, 0x00, 0x00}, kSyscall}), false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(site_decodes(c.code.data(), c.code.size()), c.ok);
  }
}

}  // namespace
}  // namespace qel::trace
