// Encrypted environment values: Base64 decoding of any text and the
// decrypting of one value under any key and keystream lengths, without
// faults, and with results that agree with what the bytes say.
//
// Input: [key length % 33][key][lengths byte][Base64 text]. The lengths
// byte picks the 50 keystream lengths: 0xff all 2000 (the buffer's size),
// 0xfe all 1, anything else a spread over 1..2000. fuzz/make_secret_corpus.sh
// writes seeds whose values decrypt under the first two.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string_view>

#include "secrets/internal.h"

namespace {

void fill_lengths(uint8_t pick, int32_t (&lengths)[qel::kKeystreamSlots]) {
  for (int i = 0; i < qel::kKeystreamSlots; ++i) {
    if (pick == 0xff)
      lengths[i] = qel::kMaxKeystream;
    else if (pick == 0xfe)
      lengths[i] = 1;
    else
      lengths[i] = 1 + static_cast<int32_t>((static_cast<uint32_t>(pick) * 50u + static_cast<uint32_t>(i)) *
                                            2654435761u % static_cast<uint32_t>(qel::kMaxKeystream));
  }
}

size_t pads_at_end(std::string_view text) {
  if (text.size() < 4) return 0;
  return (text[text.size() - 1] == '=' ? 1 : 0) + (text[text.size() - 2] == '=' ? 1 : 0);
}

void check_base64(std::string_view text) {
  size_t n = 0;
  unsigned char* d = BASE64_decode(text.data(), text.size(), &n);
  if (text.size() % 4 != 0) {
    if (d != nullptr) abort();
    return;
  }
  if (d == nullptr) abort();
  if (n != text.size() / 4 * 3 - pads_at_end(text)) abort();
  // The text's own bytes, encoded, come back whole.
  size_t m = 0;
  char* e = BASE64_encode(reinterpret_cast<const unsigned char*>(text.data()), text.size(), &m);
  if (e == nullptr || m != (text.size() + 2) / 3 * 4 || strlen(e) != m) abort();
  size_t k = 0;
  unsigned char* back = BASE64_decode(e, m, &k);
  if (back == nullptr || k != text.size() || memcmp(back, text.data(), k) != 0) abort();
  free(back);
  free(e);
  free(d);
}

void check_decrypt(std::string_view payload, std::string_view key,
                   const int32_t (&lengths)[qel::kKeystreamSlots]) {
  char* clear = nullptr;
  size_t clear_len = 0;
  qel::DecryptResult r = qel::decrypt_value(payload, key, lengths, &clear, &clear_len);
  if (payload.size() % 4 != 0 && r != qel::DecryptResult::kBadBase64) abort();
  if (key.empty() && r == qel::DecryptResult::kOk) abort();
  if (r != qel::DecryptResult::kOk) {
    if (clear != nullptr) abort();
    return;
  }
  // A valid value is the blob's own length field of bytes after its header.
  size_t n = 0;
  unsigned char* blob = BASE64_decode(payload.data(), payload.size(), &n);
  if (blob == nullptr || n < qel::kBlobHeader) abort();
  if (!qel::scramble(blob, n, key, lengths)) abort();
  uint32_t len = static_cast<uint32_t>(blob[4]) | static_cast<uint32_t>(blob[5]) << 8 |
                 static_cast<uint32_t>(blob[6]) << 16 | static_cast<uint32_t>(blob[7]) << 24;
  if (memcmp(blob, qel::kBlobMarker, 4) != 0 || clear_len != len || len > n - qel::kBlobHeader ||
      memcmp(clear, blob + qel::kBlobHeader, len) != 0 || clear[clear_len] != '\0')
    abort();
  free(blob);
  free(clear);
}

// What the tool encrypts decrypts to the same bytes under the same key.
void check_round_trip(std::string_view clear, std::string_view key,
                      const int32_t (&lengths)[qel::kKeystreamSlots]) {
  char* text = qel::encrypt_value(clear, key, lengths);
  if (key.empty()) {
    if (text != nullptr) abort();
    return;
  }
  if (text == nullptr) abort();
  std::string_view whole(text);
  if (whole.substr(0, qel::kEncPrefixLong.size()) != qel::kEncPrefixLong) abort();
  char* back = nullptr;
  size_t back_len = 0;
  if (qel::decrypt_value(whole.substr(qel::kEncPrefixLong.size()), key, lengths, &back, &back_len) !=
          qel::DecryptResult::kOk ||
      back_len != clear.size() || memcmp(back, clear.data(), back_len) != 0)
    abort();
  free(back);
  free(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t key_len = data[0] % (qel::kMaxKeyLength + 1);
  if (size < 1 + key_len + 1) return 0;
  // Copies of their own, so that a read past either end is a fault.
  char* key = static_cast<char*>(malloc(key_len + 1));
  memcpy(key, data + 1, key_len);
  key[key_len] = '\0';
  int32_t lengths[qel::kKeystreamSlots];
  fill_lengths(data[1 + key_len], lengths);
  size_t text_len = size - 2 - key_len;
  char* text = static_cast<char*>(calloc(1, text_len == 0 ? 1 : text_len));
  if (text_len > 0) memcpy(text, data + 2 + key_len, text_len);

  std::string_view k(key, key_len), t(text, text_len);
  check_base64(t);
  check_decrypt(t, k, lengths);
  check_round_trip(t, k, lengths);
  // The scrambler is its own inverse.
  if (!k.empty()) {
    uint8_t* copy = static_cast<uint8_t*>(malloc(text_len == 0 ? 1 : text_len));
    if (text_len > 0) memcpy(copy, text, text_len);
    if (!qel::scramble(copy, text_len, k, lengths) || !qel::scramble(copy, text_len, k, lengths) ||
        (text_len > 0 && memcmp(copy, text, text_len) != 0))
      abort();
    free(copy);
  }
  free(text);
  free(key);
  return 0;
}
