// What the secrets subsystem shares between its files, with the start-up
// steps and with its tests and tool: the store's directory as a parameter,
// the pure decoders, the encryption settings and the environment walks.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string_view>

#include "qellib/secrets.h"

extern char** environ;

namespace qel {

// The process environment as it is now, for walks that call putenv: putenv
// may replace the array (a new variable does not fit), so every step looks
// at environ again and only ever writes into the current array.
class EnvWalk {
 public:
  EnvWalk() : start_count_(count(environ)) {}
  // Entries present when the walk began.
  size_t start_count() const { return start_count_; }
  // Entry i of the current array, or null past its end.
  char* at(size_t i) {
    refresh();
    return i < count_ ? env_[i] : nullptr;
  }
  // Puts text into slot i of the current array when that slot still holds
  // old (putenv may have replaced an earlier entry of the same name).
  void replace(size_t i, const char* old, char* text) {
    refresh();
    if (i < count_ && env_[i] == old) env_[i] = text;
  }

 private:
  static size_t count(char** env) {
    size_t n = 0;
    if (env != nullptr)
      while (env[n] != nullptr) ++n;
    return n;
  }
  void refresh() {
    if (environ != env_) {
      env_ = environ;
      count_ = count(env_);
    }
  }
  size_t start_count_;
  char** env_ = nullptr;
  size_t count_ = 0;
};

// Where the agent leaves one file per secret, and the flag it adds once the
// directory is complete (the flag is not a secret).
inline constexpr char kSecretsDir[] = "/.orvane/secrets";
inline constexpr char kSecretsReadyFlag[] = ".secrets_ready_flag";

// The deployment's encryption settings: the default key and the keystream
// lengths shared with the agent that encrypts values. Root-owned, not
// writable by group or others; see the README for the format.
inline constexpr char kEncSettingsFile[] = "/.orvane/cont/enc_settings";

// ---- environment changes (secrets/env_native.cc) ----

// putenv and unsetenv of the C library itself, never a host program's
// functions of the same names: 0 / -1 as putenv.
int env_put(char* text);
void env_unset(const char* name);

// ---- store (secrets/store.cc) ----

// Writes the percent-decoded form of name into out (room for name.size()
// bytes) and returns its length; the decoded form may hold NUL bytes.
size_t percent_decode(std::string_view name, char* out);

// Builds the process-wide store from the secret files of dir (replacing any
// earlier store); 0. A missing directory gives an empty store.
int secrets_init_at(const char* dir);

// Frees a record and its texts, wiping the value first; null is ignored.
void free_secret(qellib_secret* secret);

// ---- environment substitution (secrets/substitute.cc) ----

// Rewrites every NAME={token} entry of environ whose token names a secret of
// the store; with multi_value (the embedded-enforcer mode) a token naming a
// group of secrets adds NAME_member entries. Removes TAVIK_SECRETS when the
// store is not empty. Takes the general lock.
void substitute_secrets(bool multi_value);

// ---- encryption settings (secrets/cipher.cc) ----

inline constexpr int kKeystreamSlots = 50;
inline constexpr int32_t kMaxKeystream = 2000;  // the keystream buffer's size
inline constexpr size_t kMaxKeyLength = 32;

struct EncSettings {
  bool have_lengths;                  // the 50 keystream lengths are valid
  int32_t lengths[kKeystreamSlots];   // each 1..kMaxKeystream
  bool have_key;                      // the default key is valid
  char key[kMaxKeyLength + 1];        // 1..32 printable characters
};

// Reads the settings text: lines "default_key=TEXT" and
// "keystream_lengths=N,N,...,N" (50 numbers), '#' comments and blank lines.
// Returns null when both are valid, else a reason (static text, names no
// value); *out then holds whichever part was valid.
const char* parse_enc_settings(std::string_view text, EncSettings* out);

// Reads and parses the settings file at path; it must be a regular file
// owned by root and not writable by group or others. Null or a reason.
const char* load_enc_settings(const char* path, EncSettings* out);

// The settings of this process, read once from kEncSettingsFile on first
// use; *why (when given) is null or the reason they are incomplete.
const EncSettings& process_enc_settings(const char** why = nullptr);

// XORs data with the keystream of key under lengths; false for an empty key.
bool scramble(uint8_t* data, size_t len, std::string_view key,
              const int32_t (&lengths)[kKeystreamSlots]);

// ---- encrypted values (secrets/decrypt.cc) ----

// The prefixes that mark an encrypted value, right after the entry's '='.
inline constexpr std::string_view kEncPrefixLong = "tavik-enc:";
inline constexpr std::string_view kEncPrefixShort = "enc:";

// Header of a decrypted blob: the marker, then the clear length (LE 32-bit).
inline constexpr uint8_t kBlobMarker[4] = {'v', '.', 0, 0};
inline constexpr size_t kBlobHeader = 8;

// The Base64 text of entry's encrypted value (after "NAME=" and a prefix),
// and the name; false when entry is not an encrypted entry.
bool encrypted_payload(std::string_view entry, std::string_view* name, std::string_view* payload);

enum class DecryptResult { kOk, kBadBase64, kBadBlob, kNoMemory };

// Decrypts one Base64 payload with key: on kOk *clear is a new terminated
// text (caller frees) of *clear_len bytes.
DecryptResult decrypt_value(std::string_view payload, std::string_view key,
                            const int32_t (&lengths)[kKeystreamSlots], char** clear,
                            size_t* clear_len);

// New text "tavik-enc:" + Base64 of the blob of clear under key (caller
// frees), or null for an empty key or no memory. The other side's half.
char* encrypt_value(std::string_view clear, std::string_view key,
                    const int32_t (&lengths)[kKeystreamSlots]);

// Decrypts every encrypted entry of environ in place, under the general
// lock: image_name (its first 32 characters) is the key when not empty, else
// the settings' default key. Entries that do not decrypt stay unchanged.
void decrypt_environment(const char* image_name, const EncSettings& settings,
                         const char* settings_problem);

// Start-up's decoding: when environ holds an encrypted entry, reads the
// process settings and decrypts with the workload's image name.
void decode_encrypted_environment();

}  // namespace qel
