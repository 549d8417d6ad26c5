// qelsites: prepares the syscall-site store for an image. It scans
// executables the way the library scans a running program and writes their
// site records into the store file under each executable's key; `show`
// prints what a store holds, and `put` stores a record text as given (for
// an agent that computed it elsewhere, and for tests of bad records).
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "qellib/digest.h"
#include "systrace/internal.h"
#include "tools/cli/cli.h"

namespace {

using qel::trace::TextBuffer;

// Above every character code, so this long-only option cannot collide with a short option letter.
enum : int { kVersion = 256 };

constexpr cli::OptionSpec kOptions[] = {
    {"help", 'h', nullptr, "print this help and exit"},
    {"version", kVersion, nullptr, "print the version and exit"},
};

void usage(FILE* to) {
  fputs(
      "usage: qelsites [options] COMMAND ARGS\n"
      "  scan STORE EXE...       scan each executable and write its site records into\n"
      "                          the store file STORE (created or updated; other\n"
      "                          entries are kept)\n"
      "  put STORE EXE FILE      write the record text in FILE (-: standard input)\n"
      "                          under EXE's key, unchecked\n"
      "  show STORE              print every key of STORE and its records\n"
      "  records EXE             print the records a scan of EXE gives\n"
      "The key of an executable is the first 50 characters of its SHA-256 digest.\n"
      "Options:\n",
      to);
  cli::print_option_help(kOptions, to);
  fputs("Exit status: 0 done, 1 failed, 2 usage.\n", to);
}

// A file mapped read-only for the scan.
class Mapped {
 public:
  // data_ is set only once mmap has succeeded, so a failed open leaves nothing to unmap.
  ~Mapped() {
    if (data_ != nullptr) munmap(data_, size_);
  }
  // False (with the reason on standard error) when path is not a readable
  // regular file.
  bool open(const char* path) {
    // With O_NONBLOCK, opening a FIFO that has no writer returns at once instead of hanging; the
    // S_ISREG test then refuses it.
    int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return say(path, strerror(errno));
    struct stat st;
    // The minimum size lets scan_file copy the ELF header without a check of its own, and rules
    // out an empty file, which mmap would reject.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < static_cast<off_t>(sizeof(Elf64_Ehdr))) {
      close(fd);
      return say(path, "not an executable file");
    }
    size_ = static_cast<size_t>(st.st_size);
    void* p = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
    // The mapping stays valid after its descriptor is closed.
    close(fd);
    if (p == MAP_FAILED) return say(path, strerror(errno));
    data_ = static_cast<uint8_t*>(p);
    return true;
  }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  // Returns false so that open can report and fail in one statement.
  static bool say(const char* path, const char* why) {
    fprintf(stderr, "qelsites: %s: %s\n", path, why);
    return false;
  }
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// Scans the executable sections of the ELF file at path as the library
// scans them in memory (same sections, link-time addresses). False after a
// message on standard error.
bool scan_file(const char* path, TextBuffer* out) {
  Mapped f;
  if (!f.open(path)) return false;
  const uint8_t* d = f.data();
  Elf64_Ehdr eh;
  memcpy(&eh, d, sizeof eh);
  // e_shoff is compared with the file size first, so the subtraction cannot wrap, whereas e_shoff
  // plus the table size could. For 30 headers of 64 bytes, at least 1920 bytes must follow
  // e_shoff.
  if (memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
      eh.e_machine != EM_X86_64 || eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shoff > f.size() ||
      static_cast<uint64_t>(eh.e_shnum) * sizeof(Elf64_Shdr) > f.size() - eh.e_shoff) {
    fprintf(stderr, "qelsites: %s: not an x86-64 ELF file with section headers\n", path);
    return false;
  }
  qel::trace::ScanStats stats;
  // Section 0 is the reserved null entry in ELF.
  for (size_t i = 1; i < eh.e_shnum; ++i) {
    Elf64_Shdr sh;
    // Copied out because e_shoff comes from the file and need not be aligned for an Elf64_Shdr.
    memcpy(&sh, d + eh.e_shoff + i * sizeof sh, sizeof sh);
    // Keeps code that has bytes in the file and an address at run time; ELF gives address 0 to
    // sections that are not part of the memory image.
    if (sh.sh_type != SHT_PROGBITS || (sh.sh_flags & SHF_EXECINSTR) == 0 || sh.sh_addr == 0 || sh.sh_size == 0)
      continue;
    // Again offset before size, so that the subtraction cannot wrap and scan_section stays within
    // the mapping.
    if (sh.sh_offset > f.size() || sh.sh_size > f.size() - sh.sh_offset) {
      fprintf(stderr, "qelsites: %s: section %zu lies outside the file\n", path, i);
      return false;
    }
    if (!qel::trace::scan_section(d + sh.sh_offset, sh.sh_size, sh.sh_addr, out, &stats)) {
      fprintf(stderr, "qelsites: %s: out of memory\n", path);
      return false;
    }
  }
  // Goes to standard error, so that the output of "records" holds nothing but records.
  fprintf(stderr, "qelsites: %s: %u syscall instructions, %u sites\n", path, stats.syscalls, stats.sites);
  return true;
}

// The store key of the executable at path, or empty after a message.
std::string key_of(const char* path) {
  char* digest = qellib_file_sha256(path);
  // The null test must precede strlen; free accepts null, so both cases share one exit.
  if (digest == nullptr || strlen(digest) < qel::trace::kKeyLen) {
    free(digest);
    fprintf(stderr, "qelsites: %s: cannot compute its digest\n", path);
    return {};
  }
  std::string key(digest, qel::trace::kKeyLen);
  free(digest);
  return key;
}

// store_put's result is used as 0 or a negated errno value, hence strerror(-rc). When it gives no
// reason, the message says "write".
bool put(const char* store, const std::string& key, std::string_view value) {
  const char* why = nullptr;
  int rc = qel::trace::store_put(store, key, value, &why);
  if (rc != 0) {
    fprintf(stderr, "qelsites: %s: %s: %s\n", store, why != nullptr ? why : "write", strerror(-rc));
    return false;
  }
  return true;
}

bool read_all(const char* path, std::string* out) {
  FILE* f = strcmp(path, "-") == 0 ? stdin : fopen(path, "rb");
  if (f == nullptr) {
    fprintf(stderr, "qelsites: %s: %s\n", path, strerror(errno));
    return false;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
  // The error flag has to be read before fclose, after which f is no longer valid.
  bool ok = !ferror(f);
  if (f != stdin) fclose(f);
  return ok;
}

// Callback for store_each. The views carry their own lengths and need no terminating NUL, hence
// %.*s. A line feed is added where a value lacks one, so the next key starts on its own line.
void print_entry(std::string_view key, std::string_view value, void*) {
  printf("key %.*s\n%.*s", static_cast<int>(key.size()), key.data(), static_cast<int>(value.size()), value.data());
  if (!value.empty() && value.back() != '\n') putchar('\n');
}

// Needs at least the command in args, which main ensures. Each command is matched together with
// its argument count, so a known command with the wrong count also ends at the usage text and
// status 2.
int run(const std::vector<std::string>& args) {
  const std::string& cmd = args[0];
  if (cmd == "scan" && args.size() >= 3) {
    for (size_t i = 2; i < args.size(); ++i) {
      TextBuffer records;
      std::string key = key_of(args[i].c_str());
      // The order matters: the store is touched only after the key and the whole scan have
      // succeeded. The first failure ends the run, and entries already written for earlier
      // executables stay.
      if (key.empty() || !scan_file(args[i].c_str(), &records) || !put(args[1].c_str(), key, records.view()))
        return 1;
    }
    return 0;
  }
  if (cmd == "put" && args.size() == 4) {
    std::string key = key_of(args[2].c_str());
    std::string text;
    if (key.empty() || !read_all(args[3].c_str(), &text)) return 1;
    return put(args[1].c_str(), key, text) ? 0 : 1;
  }
  if (cmd == "show" && args.size() == 2) {
    int rc = qel::trace::store_each(args[1].c_str(), print_entry, nullptr);
    if (rc != 0) {
      fprintf(stderr, "qelsites: %s: %s\n", args[1].c_str(), strerror(-rc));
      return 1;
    }
    return 0;
  }
  if (cmd == "records" && args.size() == 2) {
    TextBuffer records;
    if (!scan_file(args[1].c_str(), &records)) return 1;
    fwrite(records.view().data(), 1, records.size(), stdout);
    return 0;
  }
  usage(stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<option> longs = cli::long_options(kOptions);
  // '+' stops option parsing at the command, so a later argument that begins with '-' reaches run
  // unchanged.
  std::string shorts = cli::short_options(kOptions, "+:");
  // Silences getopt's own messages, as the default case prints one.
  opterr = 0;
  for (;;) {
    int c = getopt_long(argc, argv, shorts.c_str(), longs.data(), nullptr);
    if (c == -1) break;
    switch (c) {
      case 'h':
        usage(stdout);
        return 0;
      case kVersion:
        cli::print_version("qelsites", stdout);
        return 0;
      default:
        fprintf(stderr, "qelsites: bad argument: %s\n", argv[optind - 1]);
        usage(stderr);
        return 2;
    }
  }
  if (optind >= argc) {
    usage(stderr);
    return 2;
  }
  return run(std::vector<std::string>(argv + optind, argv + argc));
}
