// Instruments the running program's own syscall instructions, once, from
// the constructor: finds the executable sections, takes the site records
// from the store or from a scan, checks them against the loaded program and
// installs the trampolines.
//
// Anything unexpected ends the work before the first byte of the program
// changes, with the reason in the diagnostic log: a second thread, a shadow
// stack, a processor without xsave, records that do not match the program.
#include <dirent.h>
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include "core/internal.h"
#include "core/runtime_dir.h"
#include "qellib/core.h"
#include "qellib/digest.h"
#include "qellib/systrace.h"
#include "systrace/internal.h"

namespace qel::trace {
namespace {

// Control enters at qellib_instrument_syscalls, which runs instrument() once and leaves the
// outcome in g_result for last_instrument_result. Section and site records carry link-time
// addresses, while the mappings from parse_maps carry run-time ones; the bias from load_bias joins
// the two. Stored and scanned records are the same text and go through the same parse_records and
// check_records, so the store saves the scan but skips no check. Private stacks are set up after
// that, and patching comes last.
constexpr size_t kMaxSections = 4096;
constexpr size_t kMaxMaps = 65536;
// 16 MiB of text; read_proc_text gives up with -ENOMEM beyond it instead of handing on a cut
// table.
constexpr size_t kMaxMapsText = 16u << 20;
constexpr size_t kMaxSites = 8192;

InstrumentResult g_result;
bool g_done;

// Accepts exactly 64 lower-case hex digits; null, another length or an upper-case digit fails, and
// the caller then computes the digest itself.
bool hex_digest(const char* d) {
  if (d == nullptr || strlen(d) != 64) return false;
  for (const char* p = d; *p; ++p)
    if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f'))) return false;
  return true;
}

// Number of threads of this process (1 normally at start-up), or -1.
int thread_count() {
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return -1;
  int n = 0;
  while (struct dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

// True when the kernel keeps a shadow stack for this thread: the gate's
// return past the system call would then be a mismatched return.
bool shadow_stack_on() {
  // A kernel that does not know this request fails the call, which counts as no shadow stack.
  unsigned long features = 0;
  constexpr int kShstkStatus = 0x5005;
  return syscall(SYS_arch_prctl, kShstkStatus, &features) == 0 && (features & 1u) != 0;
}

// Reads a whole /proc text into out (bounded).
int read_proc_text(const char* path, TextBuffer* out) {
  int raw = qellib_internal_open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0);
  if (raw < 0) return -errno;
  UniqueFd fd(raw);
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -errno;
    if (n == 0) return 0;
    // The bound is tested before appending, so out never grows past kMaxMapsText.
    if (out->size() + static_cast<size_t>(n) > kMaxMapsText || !out->append(buf, static_cast<size_t>(n)))
      return -ENOMEM;
  }
}

// The executable sections of the running program's file, link-time.
int read_exec_sections(Section* out, size_t cap, size_t* n) {
  *n = 0;
  int raw = qellib_internal_open("/proc/self/exe", O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0);
  if (raw < 0) return -errno;
  UniqueFd fd(raw);
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return -EINVAL;
  uint64_t size = static_cast<uint64_t>(st.st_size);
  Elf64_Ehdr eh;
  if (pread(fd.get(), &eh, sizeof eh, 0) != static_cast<ssize_t>(sizeof eh) ||
      memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
      eh.e_machine != EM_X86_64) {
    qellib_debug("qellibtrace: failed reading elf header");
    return -EINVAL;
  }
  // Testing e_shoff against size first keeps size - e_shoff from wrapping below zero. The count is
  // bounded too, so the table allocated below is at most 4096 * 64 bytes, 256 KiB.
  if (eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shnum == 0 || eh.e_shnum > kMaxSections ||
      eh.e_shoff > size || static_cast<uint64_t>(eh.e_shnum) * sizeof(Elf64_Shdr) > size - eh.e_shoff) {
    qellib_debug("qellibtrace: failed reading section headers");
    return -EINVAL;
  }
  size_t bytes = static_cast<size_t>(eh.e_shnum) * sizeof(Elf64_Shdr);
  auto* sh = static_cast<Elf64_Shdr*>(malloc(bytes));
  if (sh == nullptr) {
    qellib_debug("qellibtrace: failed allocating memory for section headers");
    return -ENOMEM;
  }
  if (pread(fd.get(), sh, bytes, static_cast<off_t>(eh.e_shoff)) != static_cast<ssize_t>(bytes)) {
    free(sh);
    qellib_debug("qellibtrace: failed reading section headers");
    return -EIO;
  }
  // Entry 0 of an ELF section table is reserved, so the walk starts at 1. Sections with address 0
  // are not loaded and are left out. With cap at kMaxSections nothing is cut off, because e_shnum
  // was held to the same limit.
  for (size_t i = 1; i < eh.e_shnum && *n < cap; ++i)
    if (sh[i].sh_type == SHT_PROGBITS && (sh[i].sh_flags & SHF_EXECINSTR) != 0 && sh[i].sh_addr != 0 &&
        sh[i].sh_size != 0)
      out[(*n)++] = Section{sh[i].sh_addr, sh[i].sh_size};
  free(sh);
  return 0;
}

// Load bias of the running program: run-time minus link-time addresses.
bool load_bias(uint64_t* bias) {
  // The kernel passes the run-time address of the program headers, and PT_PHDR holds their
  // link-time address. Headers at 0x555555554040 with p_vaddr 0x40 give a bias of 0x555555554000;
  // a program loaded at its link-time addresses gives 0.
  auto* ph = reinterpret_cast<const Elf64_Phdr*>(getauxval(AT_PHDR));
  unsigned long n = getauxval(AT_PHNUM);
  if (ph == nullptr || n == 0) return false;
  for (unsigned long i = 0; i < n; ++i)
    if (ph[i].p_type == PT_PHDR) {
      *bias = reinterpret_cast<uint64_t>(ph) - ph[i].p_vaddr;
      return true;
    }
  // Every program with an interpreter has PT_PHDR; without it the base
  // cannot be told for sure.
  return false;
}

}  // namespace

// Takes the text line by line; a last line without a line feed still counts, and empty lines are
// skipped. "400000-401000 r-xp ..." becomes start 0x400000, end 0x401000 and PROT_READ |
// PROT_EXEC. A single bad line fails the whole parse.
long parse_maps(std::string_view text, Mapping* out, size_t cap) {
  size_t n = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.empty()) continue;
    uint64_t v[2] = {0, 0};
    size_t i = 0;
    // The first pass must stop at '-', the second at a space; i then stands on the first
    // protection letter.
    for (int k = 0; k < 2; ++k) {
      size_t digits = 0;
      for (; i < line.size(); ++i, ++digits) {
        char c = line[i];
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (d < 0) break;
        // Sixteen hex digits fill 64 bits; a seventeenth would shift the top digit out and yield a
        // wrong address.
        if (digits >= 16) return -1;
        v[k] = v[k] << 4 | static_cast<uint64_t>(d);
      }
      if (digits == 0 || i >= line.size() || line[i] != (k == 0 ? '-' : ' ')) return -1;
      ++i;
    }
    // The fourth letter (private or shared) must be present but is not kept.
    if (i + 4 > line.size() || v[1] <= v[0]) return -1;
    int prot = (line[i] == 'r' ? PROT_READ : 0) | (line[i + 1] == 'w' ? PROT_WRITE : 0) |
               (line[i + 2] == 'x' ? PROT_EXEC : 0);
    // A full table is an error, not a shortened result: a missing mapping would look like an
    // unmapped section to the checks.
    if (n == cap) return -1;
    out[n++] = Mapping{v[0], v[1], prot};
  }
  return static_cast<long>(n);
}

int check_records(const RecordSet& rs, uint64_t bias, const Section* real, size_t nreal, const Mapping* maps,
                  size_t nmaps, const char** why) {
  // The reasons are string literals, so *why stays valid after the return.
  auto fail = [&](const char* what) {
    if (why != nullptr) *why = what;
    return -EINVAL;
  };
  for (size_t i = 0; i < rs.nsections; ++i) {
    const Section& s = rs.sections[i];
    bool known = false;
    // Address and size must both match; a record for part of a real section is refused.
    for (size_t j = 0; j < nreal && !known; ++j) known = real[j].addr == s.addr && real[j].size == s.size;
    if (!known) return fail("a section that is not one of the program's executable sections");
    const Mapping* m = nullptr;
    for (size_t j = 0; j < nmaps && m == nullptr; ++j)
      if (maps[j].start <= s.addr + bias && s.addr + bias + s.size <= maps[j].end) m = &maps[j];
    if (m == nullptr || (m->prot & PROT_EXEC) == 0 || (m->prot & PROT_WRITE) != 0)
      return fail("a section that is not mapped executable");
  }
  // This loop reads the program's memory at each site, so it comes after the sections were found
  // mapped. It does not test again that a site lies inside its section; that is a rule of the
  // record format.
  for (size_t i = 0; i < rs.nsites; ++i)
    if (!site_decodes(reinterpret_cast<const uint8_t*>(rs.sites[i].addr + bias), rs.sites[i].len))
      return fail("a site that does not decode to movable instructions and a syscall");
  return 0;
}

// Before the first run this holds the defaults, so rc 0 with 0 sites can also mean that nothing
// ran yet.
const InstrumentResult& last_instrument_result() { return g_result; }

namespace {

int instrument(const char* digest) {
  // A count of -1, when the task directory cannot be opened, is refused here as well.
  if (int n = thread_count(); n != 1) {
    qellib_debug("qellibtrace: %d threads run: not instrumenting (patching needs a single thread)", n);
    return -EBUSY;
  }
  if (shadow_stack_on()) {
    qellib_debug("qellibtrace: a shadow stack is active: not instrumenting");
    return -ENOTSUP;
  }
  // Stored records are checked by decoding them too: nothing can be
  // patched without it.
  if (!decoder_ready()) {
    qellib_debug("qellibtrace: no instruction decoder: not instrumenting");
    return -ENOSYS;
  }
  uint64_t bias = 0;
  if (!load_bias(&bias)) {
    qellib_debug("qellibtrace: no program headers: not instrumenting");
    return -EINVAL;
  }
  qellib_debug("qellibtrace: executable base address: 0x%llx", static_cast<unsigned long long>(bias));

  // Static because 4096 entries of 16 bytes make 64 KiB, much for the stack of whoever calls this.
  static Section real[kMaxSections];
  size_t nreal = 0;
  if (int rc = read_exec_sections(real, kMaxSections, &nreal); rc != 0) return rc;

  TextBuffer maps_text;
  if (int rc = read_proc_text("/proc/self/maps", &maps_text); rc != 0) {
    qellib_debug("qellibtrace: cannot read the mappings: not instrumenting");
    return rc;
  }
  auto* maps = static_cast<Mapping*>(malloc(kMaxMaps * sizeof(Mapping)));
  if (maps == nullptr) return -ENOMEM;
  long nmaps = parse_maps(maps_text.view(), maps, kMaxMaps);
  // Mapping holds numbers, not views into the text, so the text can go now.
  maps_text.release();
  if (nmaps < 0) {
    free(maps);
    qellib_debug("qellibtrace: malformed mappings: not instrumenting");
    return -EINVAL;
  }

  // The key is this program's own digest: one the caller computed from the
  // file, or computed here; never a stand-in that other programs share.
  char* own = nullptr;
  if (!hex_digest(digest)) digest = own = qellib_file_sha256("/proc/self/exe");
  int rc = 0;
  RecordSet rs;
  const char* why = nullptr;
  bool from_store = false;
  if (hex_digest(digest)) {
    // The key is the first 50 of the 64 digest characters.
    std::string_view key(digest, kKeyLen);
    qellib_debug("qellibtrace: checking the site store for %.*s...", static_cast<int>(kKeyLen), digest);
    TextBuffer stored;
    int got = store_fetch(kSiteStorePath, key, &stored);
    if (got == 0) {
      size_t line = 0;
      if (parse_records(stored.view(), &rs, &line) != 0) {
        qellib_debug("qellibtrace: bad db format (line %zu): scanning instead", line);
      } else if (check_records(rs, bias, real, nreal, maps, static_cast<size_t>(nmaps), &why) != 0) {
        qellib_debug("qellibtrace: stored records refused (%s): scanning instead", why);
        // The scan below parses into the same rs, so the refused arrays must be freed first. rc
        // stays 0: trouble with the store leads to a scan, not to failure.
        rs.release();
      } else {
        from_store = true;
        qellib_debug("qellibtrace: entry found in the site store, %zu sites", rs.nsites);
      }
    } else if (got != -ENOENT) {
      qellib_debug("qellibtrace: site store unreadable (%d): scanning", got);
    }
  } else {
    qellib_debug("qellibtrace: no digest of the program: scanning");
  }
  free(own);

  if (!from_store) {
    TextBuffer scanned;
    ScanStats stats;
    for (size_t i = 0; i < nreal && rc == 0; ++i) {
      // Only what is mapped executable, whole, is read.
      const Mapping* m = nullptr;
      for (long j = 0; j < nmaps && m == nullptr; ++j)
        if (maps[j].start <= real[i].addr + bias && real[i].addr + bias + real[i].size <= maps[j].end)
          m = &maps[j];
      if (m == nullptr || (m->prot & (PROT_EXEC | PROT_READ)) != (PROT_EXEC | PROT_READ)) continue;
      // Code is read at its run-time address but recorded at its link-time one, so scanned records
      // fit check_records just as stored ones do.
      if (!scan_section(reinterpret_cast<const uint8_t*>(real[i].addr + bias), real[i].size, real[i].addr,
                        &scanned, &stats))
        rc = -ENOMEM;
    }
    // No syscall at all ends here; syscalls that are seen but form no usable site end at the
    // nsites test below.
    if (rc == 0 && stats.syscalls == 0) {
      qellib_debug("qellibtrace: failed to find digest (binary without syscalls?)");
      rc = -ENOENT;
    }
    if (rc == 0 && parse_records(scanned.view(), &rs) != 0) rc = -EINVAL;
    if (rc == 0 && check_records(rs, bias, real, nreal, maps, static_cast<size_t>(nmaps), &why) != 0) {
      qellib_debug("qellibtrace: scanned records refused (%s)", why);
      rc = -EINVAL;
    }
  }
  // Applies to stored and scanned records alike, before any patching.
  if (rc == 0 && rs.nsites > kMaxSites) {
    qellib_debug("qellibtrace: reached max hook handler number (%zu sites)", rs.nsites);
    rc = -E2BIG;
  }
  if (rc == 0 && rs.nsites == 0) {
    qellib_debug("qellibtrace: no usable site");
    rc = -ENOENT;
  }
  // Must precede install_sites: a patched site can enter the gate at once, and the gate reads what
  // this sets up.
  if (rc == 0 && (rc = gate_setup()) != 0) qellib_debug("qellibtrace: private stacks or xsave unavailable (%d)", rc);
  if (rc == 0) {
    rc = install_sites(rs, bias, maps, static_cast<size_t>(nmaps), &why);
    if (rc != 0)
      qellib_debug("qellibtrace: failed inserting hook: %s", why);
    else
      qellib_debug("qellibtrace: %zu sites instrumented (%s)", rs.nsites, from_store ? "stored" : "scanned");
  }
  // from_store can be true although installing failed; sites is then 0. The early returns above
  // leave both at their defaults.
  g_result.from_store = from_store;
  g_result.sites = rc == 0 ? rs.nsites : 0;
  rs.release();
  free(maps);
  return rc;
}

}  // namespace
}  // namespace qel::trace

using namespace qel::trace;

extern "C" QEL_API int qellib_instrument_syscalls(const char* digest) {
  qel::ErrnoSaver keep;
  if (g_done) return g_result.rc == 0 ? 0 : -1;
  // Set before the work starts, so a failed attempt is not repeated: later calls get -1 again,
  // while the errno stays in g_result.rc.
  g_done = true;
  g_result.rc = instrument(digest);
  return g_result.rc == 0 ? 0 : -1;
}
