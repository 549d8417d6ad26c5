// The static-executable test on made-up headers, scripts and odd files.
#include <elf.h>
#include <string.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "support/test_util.h"
#include "systrace/internal.h"

namespace qel::trace {
namespace {

// An ELF header of `type` with program headers of the given types.
std::string elf(uint16_t type, std::initializer_list<uint32_t> phdrs, uint16_t phentsize = sizeof(Elf64_Phdr)) {
  // Zeroed first, so fields not set below, such as e_entry, read as 0.
  Elf64_Ehdr eh{};
  memcpy(eh.e_ident, ELFMAG, SELFMAG);
  eh.e_ident[EI_CLASS] = ELFCLASS64;
  eh.e_ident[EI_DATA] = ELFDATA2LSB;
  eh.e_type = type;
  eh.e_machine = EM_X86_64;
  // The table starts right behind the 64-byte header, so a file with one entry is 64 + 56 = 120
  // bytes long.
  eh.e_phoff = sizeof eh;
  // Only the header's claim changes with phentsize; the entries appended below keep their full
  // size. A claim of 40 is therefore refused for the mismatch alone.
  eh.e_phentsize = phentsize;
  eh.e_phnum = static_cast<uint16_t>(phdrs.size());
  std::string out(reinterpret_cast<const char*>(&eh), sizeof eh);
  for (uint32_t t : phdrs) {
    Elf64_Phdr ph{};
    ph.p_type = t;
    out.append(reinterpret_cast<const char*>(&ph), sizeof ph);
  }
  return out;
}

TEST(StaticExecutable, ClassifiesHeaders) {
  struct Case {
    const char* name;
    std::string head;
    // A positive delta stands for a file of which only the start was read. For "headers cut", 100
    // bytes are given of a file of 1100: the table ends at 64 + 2 * 56 = 176, inside the file but
    // past the bytes at hand.
    int64_t size_delta;  // file size minus head size
    ImageKind kind;
    const char* interp;
  } kCases[] = {
      {"static exec", elf(ET_EXEC, {PT_LOAD}), 0, ImageKind::kStatic, ""},
      {"dynamic exec", elf(ET_EXEC, {PT_PHDR, PT_INTERP, PT_LOAD, PT_DYNAMIC}), 0, ImageKind::kDynamic, ""},
      // static-pie: position independent, dynamic section, no interpreter.
      {"static pie", elf(ET_DYN, {PT_LOAD, PT_DYNAMIC}), 0, ImageKind::kStatic, ""},
      {"pie", elf(ET_DYN, {PT_PHDR, PT_INTERP, PT_LOAD}), 0, ImageKind::kDynamic, ""},
      {"object file", elf(ET_REL, {PT_LOAD}), 0, ImageKind::kOther, ""},
      {"core file", elf(ET_CORE, {PT_LOAD}), 0, ImageKind::kOther, ""},
      {"nothing to load", elf(ET_EXEC, {PT_NOTE}), 0, ImageKind::kOther, ""},
      {"no program headers", elf(ET_EXEC, {}), 0, ImageKind::kOther, ""},
      {"odd header size", elf(ET_EXEC, {PT_LOAD}, 40), 0, ImageKind::kOther, ""},
      // Headers past what was read, or past the file's end.
      {"headers cut", elf(ET_EXEC, {PT_LOAD, PT_INTERP}).substr(0, 100), 1000, ImageKind::kOther, ""},
      {"file shorter", elf(ET_EXEC, {PT_LOAD}), -1, ImageKind::kOther, ""},
      {"elf header cut", elf(ET_EXEC, {PT_LOAD}).substr(0, 20), 0, ImageKind::kOther, ""},
      {"script", "#!/bin/sh\necho\n", 0, ImageKind::kScript, "/bin/sh"},
      {"script with option", "#! /bin/sh -e\n", 0, ImageKind::kScript, "/bin/sh"},
      {"script with tab and spaces", "#!\t/usr/bin/env  python3  \n", 0, ImageKind::kScript, "/usr/bin/env"},
      {"empty interpreter", "#!   \n/bin/sh\n", 0, ImageKind::kOther, ""},
      {"bare #!", "#!", 0, ImageKind::kOther, ""},
      {"text", "hello\n", 0, ImageKind::kOther, ""},
      {"empty", "", 0, ImageKind::kOther, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    char interp[128] = "";
    // Added as signed numbers so that a delta of -1 works: 120 bytes of head then claim a file of
    // 119, which is refused before any header is read.
    uint64_t size = static_cast<uint64_t>(static_cast<int64_t>(c.head.size()) + c.size_delta);
    EXPECT_EQ(classify_image(c.head, size, interp, sizeof interp), c.kind);
    // The buffer is filled only for a script, so other kinds have no interpreter to compare.
    if (c.kind == ImageKind::kScript) {
      EXPECT_STREQ(interp, c.interp);
    }
  }
}

TEST(StaticExecutable, ReadsAtMostOneLineOf128Bytes) {
  char out[256];
  // The scan stops at index 127, still inside the run of 'a', so the name may be cut and is
  // refused rather than taken for another file.
  std::string longline = "#!/" + std::string(200, 'a') + "\n";
  EXPECT_FALSE(read_shebang(longline, out, sizeof out)) << "an interpreter cut at 127 bytes must not count";
  // A missing newline is fine when the text ends before the limit.
  EXPECT_TRUE(read_shebang("#!/bin/sh", out, sizeof out));
  EXPECT_STREQ(out, "/bin/sh");
  // "/bin/sh" needs 8 bytes with its terminating NUL.
  EXPECT_FALSE(read_shebang("#!/bin/sh", out, 4)) << "does not fit the output";
}

TEST(StaticExecutable, FollowsScriptsOnDisk) {
  qeltest::TempDir dir;
  // These files hold just headers; they are read and classified, never run.
  std::string fake_static = dir.write("static", elf(ET_EXEC, {PT_LOAD}));
  std::string fake_dynamic = dir.write("dynamic", elf(ET_DYN, {PT_INTERP, PT_LOAD}));
  // A chain of scripts: s1 -> s2 -> ... -> the static file.
  std::string prev = fake_static;
  std::string chain[7];
  for (int i = 0; i < 7; ++i) {
    // Script i names script i - 1, and s0 names the static file. The " -x" must be cut off at the
    // blank, or the next open would fail. The directory's path has to be short enough for the "#!"
    // line to end its interpreter before byte 127.
    chain[i] = dir.write("s" + std::to_string(i), "#!" + prev + " -x\n");
    prev = chain[i];
  }
  std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::string path;
    // 1 is static, 0 is dynamic, and -1 means no verdict. The last case expects 0, so it holds
    // only while the test program itself is linked dynamically.
    int want;
  } kCases[] = {
      {"static file", fake_static, 1},
      {"dynamic file", fake_dynamic, 0},
      {"script of a static interpreter", chain[0], 1},
      // Six files in all are followed: five scripts and the interpreter.
      {"five scripts deep", chain[4], 1},
      {"six scripts deep", chain[5], -1},
      {"script of a dynamic interpreter", dir.write("sh", "#!" + fake_dynamic + "\n"), 0},
      {"missing", dir.path() + "/none", -1},
      {"directory", dir.path(), -1},
      // Opened without blocking and refused: not a regular file.
      {"fifo", fifo, -1},
      {"this test program", "/proc/self/exe", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(static_executable(c.path.c_str()), c.want);
  }
}

}  // namespace
}  // namespace qel::trace
