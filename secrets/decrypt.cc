// Encrypted environment values: NAME=tavik-enc:<Base64> (or enc:) holds a
// blob scrambled with the workload's image name or the deployment's default
// key; start-up puts the clear text in its place. A value that does not
// decrypt stays as it is. The log names variables, never values.
#include "core/internal.h"
#include "core/locks.h"
#include "qellib/context.h"
#include "secrets/internal.h"

namespace qel {
namespace {

bool starts_with(std::string_view text, std::string_view prefix) {
  // substr stops at the end of text, so a text shorter than the prefix just compares unequal.
  return text.substr(0, prefix.size()) == prefix;
}

// explicit_bzero is used because a plain memset right before free may be optimized away. n must
// not exceed the allocated size.
void wipe_and_free(void* p, size_t n) {
  if (p == nullptr) return;
  explicit_bzero(p, n);
  free(p);
}

// Built byte by byte, so neither the alignment of p nor the byte order of the machine matters.
uint32_t read_le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

bool has_encrypted_entry(char** env) {
  std::string_view name, payload;
  if (env != nullptr)
    for (; *env != nullptr; ++env)
      if (encrypted_payload(*env, &name, &payload)) return true;
  return false;
}

// New text "name=clear" (caller owns it), or null.
char* make_entry(std::string_view name, const char* clear, size_t clear_len) {
  // The 2 extra bytes are for '=' and the terminator: name "PW" with clear text "abc" takes 2 + 3
  // + 2 = 7 bytes.
  char* text = static_cast<char*>(malloc(name.size() + clear_len + 2));
  if (text == nullptr) return nullptr;
  memcpy(text, name.data(), name.size());
  text[name.size()] = '=';
  memcpy(text + name.size() + 1, clear, clear_len);
  text[name.size() + 1 + clear_len] = '\0';
  return text;
}

}  // namespace

// On success both views point into entry and live only as long as it does; on false they are not
// set. The split is at the first '=', so Base64 padding stays in the payload. An entry without a
// name is refused.
bool encrypted_payload(std::string_view entry, std::string_view* name, std::string_view* payload) {
  size_t eq = entry.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  std::string_view value = entry.substr(eq + 1);
  if (starts_with(value, kEncPrefixLong))
    *payload = value.substr(kEncPrefixLong.size());
  else if (starts_with(value, kEncPrefixShort))
    *payload = value.substr(kEncPrefixShort.size());
  else
    return false;
  *name = entry.substr(0, eq);
  return true;
}

// Undoes encrypt_value: Base64, then the keystream, then the marker and length checks. Only kOk
// sets clear and clear_len, and the caller then owns the terminated text.
DecryptResult decrypt_value(std::string_view payload, std::string_view key,
                            const int32_t (&lengths)[kKeystreamSlots], char** clear,
                            size_t* clear_len) {
  // BASE64_decode returns null both for a bad length and for failed memory. Testing the length
  // first leaves memory as the only cause of a null below.
  if (payload.size() % 4 != 0) return DecryptResult::kBadBase64;
  size_t n = 0;
  unsigned char* blob = BASE64_decode(payload.data(), payload.size(), &n);
  if (blob == nullptr) return DecryptResult::kNoMemory;
  DecryptResult result = DecryptResult::kBadBlob;
  // A wrong key shows as a wrong marker or a length beyond the blob.
  if (scramble(blob, n, key, lengths) && n >= kBlobHeader && memcmp(blob, kBlobMarker, 4) == 0) {
    uint32_t len = read_le32(blob + 4);
    // The subtraction cannot wrap, since n >= kBlobHeader was tested above. Bytes after the stated
    // length are ignored.
    if (len <= n - kBlobHeader) {
      char* out = static_cast<char*>(malloc(static_cast<size_t>(len) + 1));
      if (out == nullptr) {
        result = DecryptResult::kNoMemory;
      } else {
        memcpy(out, blob + kBlobHeader, len);
        out[len] = '\0';
        *clear = out;
        *clear_len = len;
        result = DecryptResult::kOk;
      }
    }
  }
  // After unscrambling, the blob itself holds the clear text, so it is wiped on failure as well.
  wipe_and_free(blob, n);
  return result;
}

// Builds the blob as marker, length and text, scrambles it whole and returns it as Base64 behind
// the long prefix. The caller frees the result; null means an empty key, an oversized text,
// unusable lengths or no memory.
char* encrypt_value(std::string_view clear, std::string_view key,
                    const int32_t (&lengths)[kKeystreamSlots]) {
  // The length field has 32 bits, and the limit also leaves room for the header.
  if (key.empty() || clear.size() > UINT32_MAX - kBlobHeader) return nullptr;
  size_t n = kBlobHeader + clear.size();
  auto* blob = static_cast<uint8_t*>(malloc(n));
  if (blob == nullptr) return nullptr;
  memcpy(blob, kBlobMarker, 4);
  uint32_t len = static_cast<uint32_t>(clear.size());
  // Low byte first, as read_le32 expects: 300 is stored as 2C 01 00 00.
  for (int i = 0; i < 4; ++i) blob[4 + i] = static_cast<uint8_t>(len >> (8 * i));
  if (!clear.empty()) memcpy(blob + kBlobHeader, clear.data(), clear.size());
  char* out = nullptr;
  if (scramble(blob, n, key, lengths)) {
    size_t b64_len = 0;
    char* b64 = BASE64_encode(blob, n, &b64_len);
    if (b64 != nullptr) {
      out = static_cast<char*>(malloc(kEncPrefixLong.size() + b64_len + 1));
      if (out != nullptr) {
        memcpy(out, kEncPrefixLong.data(), kEncPrefixLong.size());
        // The extra byte copies the terminator of the Base64 text.
        memcpy(out + kEncPrefixLong.size(), b64, b64_len + 1);
      }
      free(b64);
    }
  }
  // If scramble refused, the blob still holds the clear text.
  wipe_and_free(blob, n);
  return out;
}

// A non-empty image name is the key, cut to kMaxKeyLength; the default key serves only when there
// is no image name and is not tried as a second choice. Each value is handled on its own, so one
// failure does not stop the rest.
void decrypt_environment(const char* image_name, const EncSettings& settings,
                         const char* settings_problem) {
  ErrnoSaver keep;
  std::string_view key;
  if (image_name != nullptr && *image_name != '\0')
    key = std::string_view(image_name, strnlen(image_name, kMaxKeyLength));
  else if (settings.have_key && settings.have_lengths)
    key = settings.key;
  const char* problem = settings_problem != nullptr ? settings_problem : "no key";
  GeneralLockGuard lock;
  EnvWalk walk;
  for (size_t i = 0; i < walk.start_count(); ++i) {
    char* entry = walk.at(i);
    if (entry == nullptr) break;
    std::string_view name, payload;
    if (!encrypted_payload(entry, &name, &payload)) continue;
    // The name is a view into the entry without its own terminator, so the log needs an int
    // precision; longer names are cut to 4096 characters.
    int name_len = static_cast<int>(name.size() > 4096 ? 4096 : name.size());
    if (key.empty() || !settings.have_lengths) {
      qellib_debug("encrypted value of %.*s left unchanged: %s", name_len, name.data(), problem);
      continue;
    }
    char* clear = nullptr;
    size_t clear_len = 0;
    if (decrypt_value(payload, key, settings.lengths, &clear, &clear_len) != DecryptResult::kOk) {
      qellib_debug3("encrypted value of %.*s does not decrypt; left unchanged", name_len,
                    name.data());
      continue;
    }
    // The new entry has its own copy, so the separate clear text can be wiped at once, even if
    // make_entry failed.
    char* text = make_entry(name, clear, clear_len);
    wipe_and_free(clear, clear_len);
    if (text == nullptr) continue;
    // The text belongs to the environment from here on and is never freed.
    if (env_put(text) != 0) {
      wipe_and_free(text, strlen(text));
      continue;
    }
    walk.replace(i, entry, text);
    qellib_debug2("decrypted value of %.*s", name_len, name.data());
  }
}

// Looks for an encrypted value first, so a process without one does not open the settings file
// here. A settings problem does not end the work: it is passed on for the log, and the lengths may
// still be usable.
void decode_encrypted_environment() {
  if (!has_encrypted_entry(environ)) return;
  const char* why = nullptr;
  const EncSettings& s = process_enc_settings(&why);
  decrypt_environment(qellib_get_imagename(), s, why);
}

}  // namespace qel
