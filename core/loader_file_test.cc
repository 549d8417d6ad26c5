// The dynamic loader is recognised by its file, under any name.
#include "core/loader_file.h"

#include <elf.h>
#include <stddef.h>
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "qellib/core.h"
#include "support/test_util.h"

namespace {

using qel::elf_is_loader;
using qeltest::TempDir;

constexpr const char* kLoader = "/lib64/ld-linux-x86-64.so.2";

std::string copy_of(const TempDir& dir, const char* from, const char* name) {
  std::string to = dir.path() + "/" + name;
  EXPECT_EQ(qeltest::run_command({"/bin/cp", from, to}).status, 0);
  return to;
}

TEST(LoaderFile, KnownUnderAnyNameOtherFilesAreNot) {
  TempDir dir;
  const std::string copy = copy_of(dir, kLoader, "runner");
  const std::string link = dir.path() + "/go";
  ASSERT_EQ(symlink(kLoader, link.c_str()), 0);
  struct Case {
    std::string path;
    int loader;
  } cases[] = {
      {kLoader, 1},
      {link, 1},  // a link without "ld" or ".so" in its name
      {copy, 1},  // another inode with the loader's bytes
      // A shared library that runs no interpreter but is not a loader.
      {copy_of(dir, "/lib/x86_64-linux-gnu/libm.so.6", "libm"), 0},
      // A program, which asks for an interpreter.
      {copy_of(dir, "/usr/bin/true", "ld-true.so"), 0},
      {dir.write("ld-text.so", "not an ELF file\n"), 0},
      {dir.path(), 0},  // a directory
      {dir.path() + "/missing", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(qellib_is_path_ld(c.path.c_str()), c.loader);
  }
  EXPECT_EQ(qellib_is_path_ld(nullptr), 0);
}

// An in-memory file for elf_is_loader.
struct Bytes {
  std::string data;
  static bool read(void* ctx, uint64_t off, void* buf, size_t n) {
    auto* b = static_cast<Bytes*>(ctx);
    if (off > b->data.size() || n > b->data.size() - off) return false;
    memcpy(buf, b->data.data() + off, n);
    return true;
  }
};

TEST(LoaderFile, DamagedLoaderBytesAreNotALoader) {
  Bytes whole{qeltest::read_file(kLoader)};
  ASSERT_GT(whole.data.size(), 4096u);
  ASSERT_TRUE(elf_is_loader(Bytes::read, &whole));
  const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(whole.data.data());
  struct Case {
    const char* what;
    size_t cut;  // keep this many bytes (0: all)
    size_t at;   // then overwrite here ...
    std::string with;
  } cases[] = {
      {"header only", sizeof(Elf64_Ehdr), 0, ""},
      {"half the program headers", eh->e_phoff + eh->e_phnum * sizeof(Elf64_Phdr) / 2, 0, ""},
      {"no dynamic section", 4096, 0, ""},
      {"32-bit class", 0, EI_CLASS, std::string(1, ELFCLASS32)},
      {"bad magic", 0, 1, "X"},
      {"too many program headers", 0, offsetof(Elf64_Ehdr, e_phnum), std::string("\xff\xff", 2)},
      {"an executable", 0, offsetof(Elf64_Ehdr, e_type), std::string("\x02\x00", 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes b{c.cut != 0 ? whole.data.substr(0, c.cut) : whole.data};
    if (!c.with.empty()) b.data.replace(c.at, c.with.size(), c.with);
    EXPECT_FALSE(elf_is_loader(Bytes::read, &b));
  }
  // Another name in DT_SONAME: the loader's bytes under a library's identity.
  Bytes renamed{whole.data};
  size_t at = renamed.data.find(std::string("ld-linux-x86-64.so.2\0", 21));
  ASSERT_NE(at, std::string::npos);
  renamed.data[at] = 'x';
  EXPECT_FALSE(elf_is_loader(Bytes::read, &renamed));
}

}  // namespace
