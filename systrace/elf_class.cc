// Tells a statically linked executable from a dynamically linked one: a
// program without a program interpreter cannot load this library, so the
// tracer has to be told before it runs.
#include <elf.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>

#include "core/internal.h"
#include "qellib/core.h"
#include "systrace/internal.h"

namespace qel::trace {
namespace {

// Most interpreter files a query follows, the first file included.
constexpr int kMaxChain = 6;
// Bytes of a "#!" line that are looked at.
constexpr size_t kShebangBytes = 128;
// Bytes from the file's start to the end of its program header table
// that are read.
constexpr uint64_t kMaxHeaderBytes = 4096;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

template <typename T>
T load(const char* p) {
  T v;
  memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

bool read_shebang(std::string_view head, char* out, size_t out_size) {
  if (head.size() < 2 || head[0] != '#' || head[1] != '!' || out_size == 0) return false;
  size_t end = head.size() < kShebangBytes - 1 ? head.size() : kShebangBytes - 1;
  size_t nl = head.find('\n');
  if (nl != std::string_view::npos && nl < end) end = nl;
  size_t i = 2;
  while (i < end && is_blank(head[i])) ++i;
  size_t j = i;
  while (j < end && !is_blank(head[j]) && head[j] != '\r' && head[j] != '\0') ++j;
  if (j == i || j - i >= out_size) return false;
  // An interpreter that runs into the byte limit may be cut: another file.
  if (j == kShebangBytes - 1) return false;
  memcpy(out, head.data() + i, j - i);
  out[j - i] = '\0';
  return true;
}

ImageKind classify_image(std::string_view head, uint64_t file_size, char* interp, size_t interp_size) {
  if (head.size() > file_size) return ImageKind::kOther;
  if (head.size() >= 4 && memcmp(head.data(), ELFMAG, SELFMAG) == 0) {
    if (head.size() < sizeof(Elf64_Ehdr)) return ImageKind::kOther;
    const char* h = head.data();
    if (h[EI_CLASS] != ELFCLASS64 || h[EI_DATA] != ELFDATA2LSB) return ImageKind::kOther;
    uint16_t type = load<uint16_t>(h + offsetof(Elf64_Ehdr, e_type));
    if (type != ET_EXEC && type != ET_DYN) return ImageKind::kOther;
    uint64_t phoff = load<uint64_t>(h + offsetof(Elf64_Ehdr, e_phoff));
    uint16_t phentsize = load<uint16_t>(h + offsetof(Elf64_Ehdr, e_phentsize));
    uint16_t phnum = load<uint16_t>(h + offsetof(Elf64_Ehdr, e_phnum));
    // An executable without program headers cannot be loaded at all.
    if (phnum == 0 || phentsize != sizeof(Elf64_Phdr)) return ImageKind::kOther;
    uint64_t table = static_cast<uint64_t>(phnum) * phentsize;
    if (phoff > file_size || table > file_size - phoff || phoff > head.size() ||
        table > head.size() - phoff)
      return ImageKind::kOther;
    bool has_interp = false;
    bool loadable = false;
    for (uint16_t i = 0; i < phnum; ++i) {
      uint32_t pt = load<uint32_t>(h + phoff + static_cast<uint64_t>(i) * phentsize);
      if (pt == PT_INTERP) has_interp = true;
      if (pt == PT_LOAD) loadable = true;
    }
    if (!loadable) return ImageKind::kOther;
    // A position-independent program without an interpreter (static-pie)
    // relocates itself and never loads this library either.
    return has_interp ? ImageKind::kDynamic : ImageKind::kStatic;
  }
  if (interp != nullptr && read_shebang(head, interp, interp_size)) return ImageKind::kScript;
  return ImageKind::kOther;
}

namespace {

// Reads the bytes classify_image needs from path: the ELF header and the
// program header table, or the first line. Returns the kind.
ImageKind classify_file(const char* path, char* interp, size_t interp_size) {
  int raw = qellib_internal_open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0);
  if (raw < 0) return ImageKind::kOther;
  UniqueFd fd(raw);
  struct stat st;
  // Only a regular file is read: a FIFO or a device must never hold an exec.
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return ImageKind::kOther;
  uint64_t size = static_cast<uint64_t>(st.st_size);
  char first[sizeof(Elf64_Ehdr) > kShebangBytes ? sizeof(Elf64_Ehdr) : kShebangBytes];
  uint64_t want = size < sizeof first ? size : sizeof first;
  ssize_t n = pread(fd.get(), first, want, 0);
  if (n < 0 || static_cast<uint64_t>(n) != want) return ImageKind::kOther;
  std::string_view head(first, want);
  if (want < sizeof(Elf64_Ehdr) || memcmp(first, ELFMAG, SELFMAG) != 0)
    return classify_image(head, size, interp, interp_size);
  uint64_t phoff = load<uint64_t>(first + offsetof(Elf64_Ehdr, e_phoff));
  uint64_t table = static_cast<uint64_t>(load<uint16_t>(first + offsetof(Elf64_Ehdr, e_phnum))) *
                   load<uint16_t>(first + offsetof(Elf64_Ehdr, e_phentsize));
  if (phoff > size || table > size - phoff) return ImageKind::kOther;
  // On the stack: the test runs in children that share their parent's
  // memory, where nothing may be allocated. Real tables are a few hundred
  // bytes right after the ELF header; a larger one is not judged.
  char buf[kMaxHeaderBytes];
  uint64_t need = phoff + table > want ? phoff + table : want;
  if (need > sizeof buf) return ImageKind::kOther;
  n = pread(fd.get(), buf, need, 0);
  ImageKind kind = n >= 0 && static_cast<uint64_t>(n) == need
                       ? classify_image(std::string_view(buf, need), size, interp, interp_size)
                       : ImageKind::kOther;
  return kind;
}

}  // namespace

int static_executable(const char* path) {
  if (path == nullptr || *path == '\0') return -1;
  char names[2][kShebangBytes];
  if (!copy_bounded(names[0], sizeof names[0], path)) {
    // Longer names than a "#!" line can hold are judged as they are.
    ImageKind k = classify_file(path, nullptr, 0);
    return k == ImageKind::kStatic ? 1 : k == ImageKind::kDynamic ? 0 : -1;
  }
  for (int depth = 0; depth < kMaxChain; ++depth) {
    char* cur = names[depth % 2];
    char* next = names[(depth + 1) % 2];
    switch (classify_file(cur, next, kShebangBytes)) {
      case ImageKind::kStatic: return 1;
      case ImageKind::kDynamic: return 0;
      case ImageKind::kScript: continue;
      case ImageKind::kOther: return -1;
    }
  }
  return -1;
}

}  // namespace qel::trace
