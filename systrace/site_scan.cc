// Finds the syscall instructions of a code section and, for each, the byte
// range a 5-byte jump may replace: the syscall itself and the one or two
// instructions right before it, when those behave the same at any address.
//
// A range is only taken when no code can enter it anywhere but at its first
// byte: no direct jump or call lands inside it, and it does not reach back
// over an instruction that ends a block (a return, a jump, a trap) or over
// padding, whose next instruction is where some jump lands. An indirect jump
// into the middle of a site cannot be seen here; the first rule keeps that
// to instructions that follow one another without a label between them.
#include <Zydis/Zydis.h>
#include <stdlib.h>
#include <string.h>

#include "core/internal.h"
#include "core/lazy_library.h"
#include "qellib/core.h"
#include "systrace/internal.h"

namespace qel::trace {
namespace {

// The decoder's functions: only a program that is instrumented, and the
// site tool, need them, so the library is opened on first use.
#define QEL_DECODER_FUNCTIONS(X)                                                              \
  X(ZydisDecoderInit) X(ZydisDecoderEnableMode) X(ZydisDecoderDecodeInstruction) X(ZydisDecoderDecodeFull) \
  X(ZydisFormatterInit) X(ZydisFormatterFormatInstruction)

QEL_LAZY_LIBRARY(DecoderLibrary, QEL_ZYDIS_SONAME, "the syscall-site scan", QEL_DECODER_FUNCTIONS);
#undef QEL_DECODER_FUNCTIONS

using Decoder = LazyLibrary<DecoderLibrary>::Table;

const Decoder* decoder() { return LazyLibrary<DecoderLibrary>::get(); }

// Sections larger than this are not scanned (nothing real comes close).
constexpr size_t kMaxSection = size_t{1} << 30;

void init_decoder(const Decoder& z, ZydisDecoder* d) {
  z.ZydisDecoderInit(d, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
  // Mnemonic, length, the relative attribute and the raw immediates are all
  // the scan reads; the minimal mode leaves out the operand analysis.
  z.ZydisDecoderEnableMode(d, ZYDIS_DECODER_MODE_MINIMAL, ZYAN_TRUE);
}

// True for an instruction that can be moved: a data move, push, pop,
// subtraction or exclusive or that does not address relative to rip. A nop
// is not one: padding precedes a place that jumps land on.
bool relocatable(const ZydisDecodedInstruction& in) {
  if ((in.attributes & ZYDIS_ATTRIB_IS_RELATIVE) != 0) return false;
  switch (in.mnemonic) {
    case ZYDIS_MNEMONIC_MOV:
    case ZYDIS_MNEMONIC_MOVSXD:
    case ZYDIS_MNEMONIC_POP:
    case ZYDIS_MNEMONIC_PUSH:
    case ZYDIS_MNEMONIC_SUB:
    case ZYDIS_MNEMONIC_XOR:
      return true;
    default:
      return false;
  }
}

// True when the next instruction can only be reached by a jump: after an
// unconditional transfer, a trap, or padding.
bool ends_block(const ZydisDecodedInstruction& in) {
  switch (in.mnemonic) {
    case ZYDIS_MNEMONIC_JMP:
    case ZYDIS_MNEMONIC_RET:
    case ZYDIS_MNEMONIC_UD0:
    case ZYDIS_MNEMONIC_UD1:
    case ZYDIS_MNEMONIC_UD2:
    case ZYDIS_MNEMONIC_HLT:
    case ZYDIS_MNEMONIC_INT3:
    case ZYDIS_MNEMONIC_NOP:
      return true;
    default:
      return false;
  }
}

bool is_syscall(const ZydisDecodedInstruction& in, const uint8_t* at) {
  return in.mnemonic == ZYDIS_MNEMONIC_SYSCALL && in.length == 2 && at[0] == 0x0F && at[1] == 0x05;
}

// One decoded instruction as the scan remembers it.
struct Seen {
  uint32_t off = 0;
  uint8_t len = 0;
  bool valid = false;
  bool reloc = false;
  bool block_start = false;  // reached only by a jump
};

struct Candidate {
  uint32_t start, end;
};

// AT&T text of the instruction at code (for the diagnostic log).
void log_instruction(const Decoder& z, const uint8_t* code, size_t avail, uint64_t at, const char* why) {
  if (g_ctx.debug_level == 0) return;
  ZydisDecoder d;
  z.ZydisDecoderInit(&d, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
  ZydisDecodedInstruction in;
  ZydisDecodedOperand ops[ZYDIS_MAX_OPERAND_COUNT];
  char text[128] = "?";
  if (ZYAN_SUCCESS(z.ZydisDecoderDecodeFull(&d, code, avail, &in, ops))) {
    ZydisFormatter f;
    if (ZYAN_SUCCESS(z.ZydisFormatterInit(&f, ZYDIS_FORMATTER_STYLE_ATT)))
      z.ZydisFormatterFormatInstruction(&f, &in, ops, in.operand_count_visible, text, sizeof text, at,
                                        nullptr);
  }
  qellib_debug("qellibtrace: %llx: %s: %s", static_cast<unsigned long long>(at), text, why);
}

}  // namespace

bool decoder_ready() { return decoder() != nullptr; }

bool scan_section(const uint8_t* code, size_t size, uint64_t addr, TextBuffer* out, ScanStats* stats) {
  ScanStats local;
  qellib_debug("qellibtrace: Scanning vaddr: %lx, size: %lx", static_cast<unsigned long>(addr),
               static_cast<unsigned long>(size));
  if (size > kMaxSection) return false;
  const Decoder* z = decoder();
  if (z == nullptr) return false;
  // One bit per byte: where direct jumps and calls land.
  uint8_t* targets = static_cast<uint8_t*>(calloc(size / 8 + 1, 1));
  if (targets == nullptr) return false;
  Candidate* cands = nullptr;
  size_t ncands = 0, cap = 0;
  bool ok = true;

  ZydisDecoder dec;
  init_decoder(*z, &dec);
  ZydisDecodedInstruction in;
  Seen p1, p2;
  bool next_block = true;
  size_t off = 0;
  while (off < size) {
    if (!ZYAN_SUCCESS(z->ZydisDecoderDecodeInstruction(&dec, nullptr, code + off, size - off, &in))) {
      // Not code: whatever follows starts afresh.
      ++off;
      p1 = p2 = Seen{};
      next_block = true;
      continue;
    }
    Seen cur{static_cast<uint32_t>(off), in.length, true, relocatable(in), next_block};
    if (in.raw.imm[0].is_relative) {
      int64_t t = static_cast<int64_t>(off + in.length) + in.raw.imm[0].value.s;
      if (t >= 0 && static_cast<uint64_t>(t) < size) targets[t / 8] |= static_cast<uint8_t>(1u << (t % 8));
    }
    if (is_syscall(in, code + off)) {
      if (local.syscalls++ == 0) {
        ok = out->append("section:", 8) && out->append_number(addr) && out->append(":", 1) &&
             out->append_number(size) && out->append("\n", 1);
        if (!ok) break;
      }
      uint32_t start = cur.off, end = cur.off + cur.len;
      if (p1.valid && p1.reloc && !cur.block_start && p1.off + p1.len == cur.off) {
        start = p1.off;
        if (end - start < kMinSite && p2.valid && p2.reloc && !p1.block_start &&
            p2.off + p2.len == p1.off)
          start = p2.off;
      }
      if (end - start < kMinSite) {
        log_instruction(*z, code + off, size - off, addr + off, "not enough bytes found");
        qellib_debug("qellibtrace: %llx - %llx (%llx bytes)", static_cast<unsigned long long>(start),
                     static_cast<unsigned long long>(end), static_cast<unsigned long long>(end - start));
      } else {
        if (ncands == cap) {
          size_t want = cap == 0 ? 64 : cap * 2;
          auto* grown = static_cast<Candidate*>(realloc(cands, want * sizeof(Candidate)));
          if (grown == nullptr) {
            ok = false;
            break;
          }
          cands = grown;
          cap = want;
        }
        cands[ncands++] = Candidate{start, end};
      }
    }
    next_block = ends_block(in);
    p2 = p1;
    p1 = cur;
    off += in.length;
  }

  for (size_t i = 0; ok && i < ncands; ++i) {
    const Candidate& c = cands[i];
    bool entered = false;
    for (uint32_t b = c.start + 1; b < c.end; ++b)
      if ((targets[b / 8] >> (b % 8)) & 1u) entered = true;
    if (entered) {
      log_instruction(*z, code + c.start, size - c.start, addr + c.start, "a jump lands inside, not patched");
      continue;
    }
    ok = out->append_number(addr + c.start) && out->append(":", 1) && out->append_number(c.end - c.start) &&
         out->append("\n", 1);
    if (ok) ++local.sites;
  }
  free(cands);
  free(targets);
  qellib_debug("qellibtrace: Total syscalls found: %u", local.syscalls);
  if (stats != nullptr) {
    stats->syscalls += local.syscalls;
    stats->sites += local.sites;
  }
  return ok;
}

bool site_decodes(const uint8_t* code, size_t len) {
  if (len < kMinSite || len > kMaxSite) return false;
  const Decoder* z = decoder();
  if (z == nullptr) return false;
  ZydisDecoder dec;
  init_decoder(*z, &dec);
  ZydisDecodedInstruction in;
  size_t off = 0;
  bool after_block = false;
  while (off < len) {
    if (!ZYAN_SUCCESS(z->ZydisDecoderDecodeInstruction(&dec, nullptr, code + off, len - off, &in))) return false;
    if (off + in.length == len) return !after_block && is_syscall(in, code + off);
    if (!relocatable(in)) return false;
    after_block = ends_block(in);
    off += in.length;
  }
  return false;
}

}  // namespace qel::trace
