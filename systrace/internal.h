// What the syscall instrumentation shares inside the library and with its
// tool: the static-executable test, the site scan, the site records and
// their store, the code area with its trampolines, and the tracer handshake.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string_view>

namespace qel::trace {

// ---- Static-executable test ----

// What the first bytes of a file say about how it runs.
enum class ImageKind {
  kOther,    // not an executable we can judge (error, object, core, ...)
  kStatic,   // an ELF executable without a program interpreter
  kDynamic,  // an ELF executable that names a program interpreter
  kScript,   // a "#!" script; its interpreter is reported
};

// Classifies the first bytes `head` (at most the whole file) of a file of
// `file_size` bytes. Program headers must lie inside both. For a script the
// interpreter path goes to interp (interp_size bytes, terminated).
ImageKind classify_image(std::string_view head, uint64_t file_size, char* interp, size_t interp_size);

// Reads the interpreter of a "#!" line at the start of head into out
// (out_size bytes); true when there is one that fits.
bool read_shebang(std::string_view head, char* out, size_t out_size);

// 1 when running path starts a statically linked executable (directly or as
// the interpreter of scripts, at most six files deep), 0 for a dynamically
// linked one, -1 otherwise or on any error.
int static_executable(const char* path);

// ---- Growing text buffer (the in-memory site store) ----

// A text that grows by appending; no terminator is kept. Release frees.
class TextBuffer {
 public:
  TextBuffer() = default;
  ~TextBuffer() { release(); }
  TextBuffer(const TextBuffer&) = delete;
  TextBuffer& operator=(const TextBuffer&) = delete;

  [[nodiscard]] bool append(const char* data, size_t len);
  [[nodiscard]] bool append_number(uint64_t v);
  void release();
  std::string_view view() const { return {data_ != nullptr ? data_ : "", len_}; }
  size_t size() const { return len_; }

 private:
  char* data_ = nullptr;
  size_t len_ = 0;
  size_t cap_ = 0;
};

// ---- Site discovery ----

// A site may hold this many bytes before its syscall: what a trampoline's
// displaced slot takes.
inline constexpr uint32_t kMaxDisplaced = 20;
inline constexpr uint32_t kMinSite = 5;
inline constexpr uint32_t kMaxSite = kMaxDisplaced + 2;

struct ScanStats {
  uint32_t syscalls = 0;  // syscall instructions seen
  uint32_t sites = 0;     // usable sites recorded
};

// True when the instruction decoder's library could be opened (on the first
// call); the scan and site_decodes() refuse everything without it.
bool decoder_ready();

// Scans `size` bytes of code whose first byte has link-time address `addr`,
// appending "section:ADDR:SIZE\n" (before the first syscall) and one
// "ADDR:LEN\n" line per usable site to out. False when out cannot grow or
// the scratch memory cannot be had (out is then incomplete), or without the
// decoder.
[[nodiscard]] bool scan_section(const uint8_t* code, size_t size, uint64_t addr, TextBuffer* out,
                                ScanStats* stats);

// True when the `len` bytes at code decode to instructions that behave the
// same at any address, ending with a syscall exactly at the last two bytes.
bool site_decodes(const uint8_t* code, size_t len);

// ---- Site records ----

struct Section {
  uint64_t addr;  // link-time address
  uint64_t size;
};
struct Site {
  uint64_t addr;  // link-time address of the first byte
  uint32_t len;   // bytes up to and including the syscall
};

// Parsed records: arrays the caller frees with release().
struct RecordSet {
  Section* sections = nullptr;
  size_t nsections = 0;
  Site* sites = nullptr;
  size_t nsites = 0;
  void release();
};

// Parses the record text: every line ends in a line feed, numbers are plain
// decimal and not 0, a site line follows the section that holds it, sites
// are 5 to 22 bytes, ascending and apart. 0 or -EINVAL (out holds nothing)
// or -ENOMEM; *bad_line (when given) is the 1-based line that failed.
int parse_records(std::string_view text, RecordSet* out, size_t* bad_line = nullptr);

// ---- Site store (LMDB file) ----

// Characters of the executable's digest text that form the key.
inline constexpr size_t kKeyLen = 50;

// Reads the value under key from the store file at path into out. 0, -ENOENT
// (no file, or no value under the key), -ENOSYS when the store's library
// cannot be opened, or another negative errno.
int store_fetch(const char* path, std::string_view key, TextBuffer* out);

// Writes key -> value into the store file at path, keeping its other
// entries: a new file is written beside it and renamed over it. 0 or a
// negative errno; *why (when given) names the failing step.
int store_put(const char* path, std::string_view key, std::string_view value, const char** why = nullptr);

// Calls fn(key, value, arg) for each entry of the store at path; 0 or a
// negative errno.
int store_each(const char* path, void (*fn)(std::string_view, std::string_view, void*), void* arg);

// ---- Tracer handshake ----

// Sends "v0:started" on the connected socket fd and waits for a message
// that begins with "v0:go", ignoring others. 0, or -1 at the end of the
// stream, on an error, or when timeout_ms passed in all.
int tracer_exchange(int fd, int timeout_ms);

// ---- Trampolines ----

// The registers a trampoline saves for the handler, in the order the gate
// pushes them (lowest address first). The handler may change them; `skip`
// is set from its return value.
struct GateRegs {
  uint64_t r15, r14, r13, r12, r10, r9, r8, rbp, rdi, rsi, rdx, rbx, rax, skip;
};

// Number of private stacks, and the size of each.
inline constexpr unsigned kGateStacks = 32;
inline constexpr size_t kGateStackSize = 256 * 1024;

// Bytes of one trampoline in the code area.
inline constexpr size_t kStubSize = 64;
// Offset from the return address of the gate call to the path that skips
// the system call.
inline constexpr unsigned kSkipOffset = 15;

// Writes the trampoline of a site into stub (kStubSize bytes), which will
// run at address stub_at: the site's displaced bytes, the gate call, the
// system call and the jumps back to site_end. False when an address does not
// fit a 32-bit displacement or displaced is too long.
bool build_stub(uint8_t* stub, uint64_t stub_at, const uint8_t* displaced, size_t displaced_len,
                uint64_t site_end, uint64_t gate);

// Fills jump (5 bytes) with a relative jump from `at` to `to`; false when the
// distance does not fit 32 bits.
bool build_jump(uint8_t* jump, uint64_t at, uint64_t to);

// Private stacks, the save-area mask and size, set once before any site is
// patched (the gate reads them). 0 or a negative errno.
int gate_setup();
// Number of private stacks in use right now (tests and diagnostics).
unsigned gate_stacks_busy();

// ---- The handler's plug-in point ----

// Judges one intercepted process-creation call. nr is the 64-bit system call
// number (56, 57, 58, 59, 322 or 435). Returns 0 to let the call go on (the
// registers may have been changed) or a negative errno to return instead.
int judge_syscall(uint32_t nr, GateRegs* regs);

// ---- Instrumentation ----

// One executable mapping of the process: [start, end) and its protection.
struct Mapping {
  uint64_t start, end;
  int prot;
};

// Reads the mappings of a /proc/PID/maps text into out (at most cap, in
// the file's ascending order); returns how many, or -1 on a malformed line.
long parse_maps(std::string_view text, Mapping* out, size_t cap);

// Checks records against the loaded program: each section is one of the
// program's executable sections (real, link-time) and lies in one mapping
// that is executable and not writable once `bias` is added; each site
// decodes in memory to movable instructions ending in a syscall. 0 or
// -EINVAL with *why naming the first failure.
int check_records(const RecordSet& rs, uint64_t bias, const Section* real, size_t nreal,
                  const Mapping* maps, size_t nmaps, const char** why);

// Builds the trampolines of checked records and patches the sites. 0, or a
// negative errno with *why: before the first site nothing is changed.
int install_sites(const RecordSet& rs, uint64_t bias, const Mapping* maps, size_t nmaps, const char** why);

// What instrumenting this process found and did (tests read it).
struct InstrumentResult {
  int rc = 0;              // 0, or a negative errno
  bool from_store = false; // records came from the store file
  size_t sites = 0;        // sites patched
};

// The last result of instrumenting this process.
const InstrumentResult& last_instrument_result();

}  // namespace qel::trace

extern "C" {
// Entry of every trampoline (gate.S): hidden.
void qel_syscall_gate(void);
// The C side of the gate: returns 1 when the call is skipped (rax holds the
// result), 0 to make it.
int qel_handle_syscall(qel::trace::GateRegs* regs);
}
