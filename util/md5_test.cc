// MD5: the reference suite of RFC 1321, streaming across block boundaries,
// and the text form.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <random>
#include <string>

#include "qellib/digest.h"
#include "util/internal.h"

namespace {

struct FreeDeleter {
  void operator()(char* p) const { free(p); }
};
using Text = std::unique_ptr<char, FreeDeleter>;

const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

std::string one_shot(const std::string& data) {
  uint8_t out[16];
  qel_md5(bytes(data), data.size(), out);
  char buf[33];
  qel::hex_lower(out, sizeof out, buf);
  return buf;
}

TEST(Md5, ReferenceSuite) {
  struct Case {
    std::string data;
    const char* want;
  } kCases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},                            // padding only
      {"a", "0cc175b9c0f1b6a831c399e269772661"},                           // one byte
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},                         // short
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},              // short, with blank
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},  // 26 bytes
      // 62 bytes: padding and length spill into a second block
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      // 80 bytes: more than one data block
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      // a million bytes
      {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.data.substr(0, 20));
    EXPECT_EQ(one_shot(c.data), c.want);
    Text t(qel_md5_str(bytes(c.data), c.data.size()));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(std::string(t.get()), c.want);
  }
}

TEST(Md5, StreamingAtEverySplitEqualsOneShot) {
  // Two updates split at every offset of a 200-byte message, for every
  // message length up to it: each fill of the partial block and each
  // padding position (55, 56, 63, 64 ...) meet a split somewhere.
  std::mt19937 rng(99);
  std::string data(200, '\0');
  for (auto& c : data) c = static_cast<char>(rng() & 0xFF);
  for (size_t len = 0; len <= data.size(); ++len) {
    std::string msg = data.substr(0, len);
    std::string want = one_shot(msg);
    for (size_t split = 0; split <= len; ++split) {
      qel_md5_ctx ctx;
      qel_md5_init(&ctx);
      qel_md5_update(&ctx, bytes(msg), split);
      qel_md5_update(&ctx, bytes(msg) + split, len - split);
      uint8_t out[16];
      qel_md5_finish(&ctx, out);
      char buf[33];
      qel::hex_lower(out, sizeof out, buf);
      ASSERT_EQ(buf, want) << "length " << len << ", split " << split;
      ASSERT_EQ(ctx.count, len);
    }
  }
}

TEST(Md5, TextIsLowerCaseHex) {
  // 0xff bytes give a digest with plenty of letters.
  std::string data(37, '\xff');
  Text t(qel_md5_str(bytes(data), data.size()));
  ASSERT_NE(t, nullptr);
  const std::string text = t.get();
  EXPECT_EQ(text.size(), 32u);
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos) << text;
  EXPECT_NE(text.find_first_of("abcdef"), std::string::npos) << text;
}

}  // namespace
