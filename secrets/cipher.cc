// The keystream scrambler of the encrypted environment values and the
// deployment settings it needs. The default key and the keystream lengths
// are shared with the agent that encrypts the values; they come from a
// root-owned settings file, never from the library's own code.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include "core/internal.h"
#include "core/native.h"
#include "secrets/internal.h"

namespace qel {
namespace {

constexpr size_t kMaxSettingsFile = 4096;

constexpr std::string_view kKeySetting = "default_key=";
constexpr std::string_view kLengthsSetting = "keystream_lengths=";

// Takes 1 to kMaxKeyLength printable ASCII characters, spaces included, since nothing is trimmed.
// The key is checked in full before the copy, so a refused value leaves out->key as it was.
bool parse_key(std::string_view v, EncSettings* out) {
  if (v.empty() || v.size() > kMaxKeyLength) return false;
  for (char c : v)
    if (c < 0x20 || c > 0x7e) return false;
  memcpy(out->key, v.data(), v.size());
  out->key[v.size()] = '\0';
  return true;
}

// Reads exactly kKeystreamSlots numbers separated by commas, with spaces allowed around each. They
// gather in a local array and reach out only when the whole list is good. A trailing comma fails,
// because the next round finds no digits.
bool parse_lengths(std::string_view v, EncSettings* out) {
  int32_t got[kKeystreamSlots];
  int n = 0;
  size_t i = 0;
  while (true) {
    while (i < v.size() && v[i] == ' ') ++i;
    int64_t x = 0;
    size_t digits = 0;
    // Six digits at most keep x small. A seventh digit is left unread and then refused, by the
    // range check or because it is not a comma.
    while (i < v.size() && v[i] >= '0' && v[i] <= '9' && digits < 6) {
      x = x * 10 + (v[i] - '0');
      ++i;
      ++digits;
    }
    // 0 would divide by zero, more than the buffer would overrun it.
    if (digits == 0 || x < 1 || x > kMaxKeystream || n == kKeystreamSlots) return false;
    got[n++] = static_cast<int32_t>(x);
    while (i < v.size() && v[i] == ' ') ++i;
    if (i == v.size()) break;
    if (v[i] != ',') return false;
    ++i;
  }
  if (n != kKeystreamSlots) return false;
  memcpy(out->lengths, got, sizeof got);
  return true;
}

struct ProcessSettings {
  pthread_once_t once;
  EncSettings settings;
  const char* why;
};
constinit ProcessSettings g_process{PTHREAD_ONCE_INIT, {}, nullptr};

void load_process_settings() {
  g_process.why = load_enc_settings(kEncSettingsFile, &g_process.settings);
}

}  // namespace

// Always starts from cleared settings. Lines that are empty, start with '#' or have another name
// are skipped; if a setting is repeated, the last line decides whether it counts as good. The two
// settings are judged apart, so a bad key still leaves the lengths usable with an image name as
// key, although a reason is returned.
const char* parse_enc_settings(std::string_view text, EncSettings* out) {
  *out = EncSettings{};
  bool key_seen = false, lengths_seen = false, key_ok = false, lengths_ok = false;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line[0] == '#') continue;
    if (line.substr(0, kKeySetting.size()) == kKeySetting) {
      key_seen = true;
      key_ok = parse_key(line.substr(kKeySetting.size()), out);
    } else if (line.substr(0, kLengthsSetting.size()) == kLengthsSetting) {
      lengths_seen = true;
      lengths_ok = parse_lengths(line.substr(kLengthsSetting.size()), out);
    }
  }
  out->have_key = key_ok;
  out->have_lengths = lengths_ok;
  // A good key line followed by a bad one leaves the earlier key in the buffer, so it is wiped
  // here.
  if (!out->have_key) explicit_bzero(out->key, sizeof out->key);
  if (!lengths_seen) return "the settings hold no keystream_lengths";
  if (!lengths_ok) return "keystream_lengths must be 50 numbers from 1 to 2000";
  if (!key_seen) return "the settings hold no default_key";
  if (!key_ok) return "default_key must be 1 to 32 printable characters";
  return nullptr;
}

const char* load_enc_settings(const char* path, EncSettings* out) {
  *out = EncSettings{};
  if (path == nullptr) return "no settings file";
  // O_NOFOLLOW refuses a symbolic link as the last path component, and O_NONBLOCK keeps the open
  // from waiting on a FIFO. The checks below use the open descriptor, so they describe the same
  // file that is read.
  int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, path,
                                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd < 0) return errno == ENOENT ? "the settings file is missing" : "the settings file cannot be opened";
  UniqueFd owned(fd);
  struct stat st;
  if (syscall(SYS_fstat, fd, &st) != 0 || !S_ISREG(st.st_mode))
    return "the settings file is not a regular file";
  if (st.st_uid != 0) return "the settings file is not owned by root";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return "the settings file is writable by group or others";
  // The unsigned cast turns a negative size into a huge one, which is refused as well.
  if (static_cast<uint64_t>(st.st_size) > kMaxSettingsFile) return "the settings file is too large";
  auto read_fn = ensure_native(_C_read, "read");
  if (read_fn == nullptr) return "read cannot be resolved";
  char buf[kMaxSettingsFile];
  size_t got = 0;
  while (got < sizeof buf) {
    ssize_t n = read_fn(fd, buf + got, sizeof buf - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  const char* why = parse_enc_settings(std::string_view(buf, got), out);
  // The raw text can contain the default key.
  explicit_bzero(buf, got);
  return why;
}

// The first call loads the file; later calls from any thread get the same result. A failure is
// kept too, so a file corrected afterwards is not read again by this process.
const EncSettings& process_enc_settings(const char** why) {
  ErrnoSaver keep;
  pthread_once(&g_process.once, load_process_settings);
  if (why != nullptr) *why = g_process.why;
  return g_process.settings;
}

// XORs data in place with a stream derived from the key, so the same call scrambles and
// unscrambles. When it returns false, data is untouched.
bool scramble(uint8_t* data, size_t len, std::string_view key,
              const int32_t (&lengths)[kKeystreamSlots]) {
  if (key.empty()) return false;
  // The sum over the key's characters as signed bytes, in 32-bit arithmetic.
  uint32_t sum = 0;
  for (char c : key) sum += static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c)));
  // Widened to 64 bits so that negating the smallest 32-bit value is defined. The slot index below
  // must not be negative.
  int64_t s = static_cast<int32_t>(sum);
  if (s < 0) s = -s;
  // With 50 slots, key "ab" sums to 97 + 98 = 195 and takes the length in slot 45.
  int32_t n = lengths[s % kKeystreamSlots];
  if (n < 1 || n > kMaxKeystream) return false;
  uint8_t stream[kMaxKeystream];
  int32_t acc = static_cast<int32_t>(s & 0xFF);
  for (int32_t i = 0; i < n; ++i) {
    int32_t c = static_cast<signed char>(key[static_cast<size_t>(i) % key.size()]);
    // For "ab" acc starts at 195. Step 0 gives 97 + 195 = 292 and stream byte 69 (the low byte of
    // 292 ^ 97); step 1 gives 98 + 36 = 134 and stream byte 228.
    acc = c + (acc & 0xFF);
    stream[i] = static_cast<uint8_t>(acc ^ c);
  }
  // Data longer than n reuses the stream from its start.
  for (size_t j = 0; j < len; ++j) data[j] ^= stream[j % static_cast<size_t>(n)];
  explicit_bzero(stream, sizeof stream);
  return true;
}

}  // namespace qel

using namespace qel;

extern "C" {

// Returns 0 on success and -1 with data unchanged otherwise, also for an empty key. Only the
// lengths must be loaded, as the caller brings the key.
QEL_API int ENC_scramble(unsigned char* data, uint32_t len, const char* key) {
  if ((data == nullptr && len > 0) || key == nullptr) return -1;
  const EncSettings& s = process_enc_settings();
  if (!s.have_lengths) return -1;
  return scramble(data, len, key, s.lengths) ? 0 : -1;
}

// The pointer leads into the process settings, so the caller must not free it. Without a usable
// key the result is an empty text, which ENC_scramble refuses.
QEL_API const char* ENC_defaultkey(void) {
  const EncSettings& s = process_enc_settings();
  return s.have_key ? s.key : "";
}

}  // extern "C"
