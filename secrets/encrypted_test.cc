/*
 * Tests how encrypted environment values are read, layer by layer: the Base64 coder, the keystream
 * XOR, the settings that supply key and lengths, single blobs, and at last a whole environment.
 * The helpers build on each other in the same order: random_lengths supplies keystream lengths,
 * blob_text scrambles a header and text with them, and b64 turns the result into text.
 * Table-driven tests name the current case through SCOPED_TRACE, so a failure shows which row
 * broke. The settings file test changes file owners and therefore has to run as root.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/context.h"
#include "secrets/internal.h"
#include "support/test_util.h"

extern char** environ;

namespace {

// Copies by the returned length instead of looking for a terminator, then releases the encoder's
// buffer with free, so callers own nothing but the string.
std::string b64(const std::string& bytes) {
  size_t n = 0;
  char* t = BASE64_encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), &n);
  std::string out(t, n);
  free(t);
  return out;
}

TEST(Base64, KnownTexts) {
  // RFC 4648, section 10.
  struct Case {
    // Strings with a length, not C strings: the last case holds a NUL byte in the middle, and a
    // char pointer would cut it to one byte.
    std::string bytes, text;
  } kCases[] = {{"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},
                {"foo", "Zm9v"},   {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
                {"foobar", "Zm9vYmFy"}, {std::string("\xff\x00\xfe", 3), "/wD+"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(b64(c.bytes), c.text);
    // Starts at a wrong value so that the empty text is a real check: the decoder has to store 0
    // itself, or the comparison below would read 99 bytes.
    size_t n = 99;
    unsigned char* d = BASE64_decode(c.text.data(), c.text.size(), &n);
    // Holds for the empty text too: zero decoded bytes still come back as a buffer, because null
    // means the text was refused.
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(d), n), c.bytes);
    free(d);
  }
}

TEST(Base64, Decoding) {
  struct Case {
    const char* text;
    bool ok;
    // Looked at only for accepted texts. Four characters give three bytes, and each '=' among the
    // last two takes one away, so "====" leaves 3 - 2 = 1.
    size_t len;
  } kCases[] = {
      {"Zm9", false, 0},       // not a multiple of 4
      {"Zm9vY", false, 0},
      {"====", true, 1},       // '=' counts as 0; only the last two shorten
      {"\x80\xff!!", true, 3},  // bytes outside the alphabet are not refused
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    size_t n = 0;
    unsigned char* d = BASE64_decode(c.text, strlen(c.text), &n);
    EXPECT_EQ(d != nullptr, c.ok);
    if (d != nullptr) {
      EXPECT_EQ(n, c.len);
    }
    free(d);
  }
  BASE64_cleanup();
}

// Every byte value in the first position of a group: its alphabet position
// lands in the top six bits of the first byte, and a byte outside the
// alphabet counts as 0. Bytes above 0x7f catch a table indexed by signed
// characters (it would read before its start).
TEST(Base64, EveryByteValue) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    char text[4] = {static_cast<char>(b), 'A', 'A', 'A'};
    size_t n = 0;
    unsigned char* d = BASE64_decode(text, 4, &n);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(n, 3u);  // only the last two characters may shorten the bytes
    // The position is shifted past the two low bits, which belong to the second character: 'B' is
    // at 1 and gives 4, '/' is at 63 and gives 252. The NUL byte is not found either, since the
    // alphabet string holds no terminator as a character.
    size_t at = alphabet.find(static_cast<char>(b));
    unsigned want = at == std::string::npos ? 0 : static_cast<unsigned>(at) << 2;
    EXPECT_EQ(d[0], want);
    EXPECT_EQ(d[1], 0);
    EXPECT_EQ(d[2], 0);
    free(d);
  }
}

// The exported cleanup may run at any time, from any thread: decoding has
// nothing it could free, so decoders racing with it keep getting the right
// bytes (a table freed by the cleanup and rebuilt on next use would not).
TEST(Base64, CleanupWhileOtherThreadsDecode) {
  // The spaces after the escapes matter: a hex escape takes every hex digit that follows, so
  // "\x02any" would swallow the 'a'.
  const std::string bytes = "\x01\x02 any bytes \xfe\xff at all";
  const std::string text = b64(bytes);
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> decoders;
  for (int t = 0; t < 4; ++t)
    decoders.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        size_t n = 0;
        unsigned char* d = BASE64_decode(text.data(), text.size(), &n);
        if (d == nullptr || std::string(reinterpret_cast<char*>(d), n) != bytes) ++wrong;
        free(d);
      }
    });
  std::thread cleaner([&] {
    while (!stop.load()) BASE64_cleanup();
  });
  // The decoders are joined before stop is set, so the cleaner keeps running until the last decode
  // is done. Joining the cleaner first would wait forever, as nothing else ends its loop.
  for (std::thread& t : decoders) t.join();
  stop = true;
  cleaner.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Wraps the array so that a function can return it by value, while v still binds to the parameters
// that take a reference to exactly kKeystreamSlots lengths.
struct Lengths {
  int32_t v[qel::kKeystreamSlots];
};

Lengths random_lengths(std::mt19937& rng) {
  Lengths l;
  // Both ends are included, which is the range valid settings allow: 0 would mean an empty
  // keystream, and more than kMaxKeystream would not fit its buffer.
  std::uniform_int_distribution<int32_t> d(1, qel::kMaxKeystream);
  for (int32_t& x : l.v) x = d(rng);
  return l;
}

TEST(Scramble, KeystreamByHand) {
  // Key "ab": sum 195, slot 45 gives 3 bytes of stream: 0x45 0xe4 0x86.
  Lengths l;
  // The other slots get a long stream, so picking a wrong slot would not wrap within the four
  // bytes tested. The right one is 97 + 98 = 195, and 195 % 50 = 45.
  std::fill(std::begin(l.v), std::end(l.v), 2000);
  l.v[45] = 3;
  // XOR with zeros leaves the keystream itself in data. The fourth byte equals the first because
  // the three-byte stream starts over.
  uint8_t data[4] = {0, 0, 0, 0};
  ASSERT_TRUE(qel::scramble(data, 4, "ab", l.v));
  EXPECT_EQ(std::vector<uint8_t>(data, data + 4), (std::vector<uint8_t>{0x45, 0xe4, 0x86, 0x45}));
  // A key of bytes above 0x7f sums negative: "\xff" sums to -1, slot 1.
  l.v[1] = 1;
  uint8_t one[3] = {0, 0, 0};
  ASSERT_TRUE(qel::scramble(one, 3, "\xff", l.v));
  EXPECT_EQ(std::vector<uint8_t>(one, one + 3), (std::vector<uint8_t>{0xff, 0xff, 0xff}));
  EXPECT_FALSE(qel::scramble(data, 4, "", l.v));  // a key of length 0 divides by zero
}

TEST(Scramble, TwiceGivesTheBytesBack) {
  std::mt19937 rng(7);
  for (int round = 0; round < 50; ++round) {
    Lengths l = random_lengths(rng);
    std::string key(1 + rng() % 32, ' ');
    for (char& c : key) c = static_cast<char>(rng());
    // Sizes run from 0 to 2999, so the rounds can cover empty data as well as data longer than the
    // longest keystream, where the stream has to repeat.
    std::vector<uint8_t> data(rng() % 3000), start;
    for (uint8_t& b : data) b = static_cast<uint8_t>(rng());
    start = data;
    ASSERT_TRUE(qel::scramble(data.data(), data.size(), key, l.v));
    // Empty data cannot change, and a handful of keystream bytes might happen to be zero, so a
    // difference is demanded only of longer data.
    if (data.size() > 16) {
      EXPECT_NE(data, start);
    }
    ASSERT_TRUE(qel::scramble(data.data(), data.size(), key, l.v));
    EXPECT_EQ(data, start);
  }
}

// Puts the comma before every number but the first, so there is none at either end: a count of 3
// and a value of 17 give "17,17,17".
std::string lengths_text(int count, int32_t value) {
  std::string s;
  for (int i = 0; i < count; ++i) s += (i ? "," : "") + std::to_string(value);
  return s;
}

TEST(EncSettings, Parse) {
  const std::string key32(32, 'k');
  const std::string ok_lengths = "keystream_lengths=" + lengths_text(50, 17) + "\n";
  struct Case {
    const char* comment;
    std::string text;
    bool lengths, key;
  } kCases[] = {
      {"both", "# deployment\r\ndefault_key=" + key32 + "\r\n" + ok_lengths, true, true},
      {"blanks around numbers", "default_key=abc\nkeystream_lengths= 1 ,2000," + lengths_text(48, 5), true, true},
      {"no key: image keys still work", ok_lengths, true, false},
      {"empty key", "default_key=\n" + ok_lengths, true, false},
      {"key of 33", "default_key=" + key32 + "k\n" + ok_lengths, true, false},
      {"key with a control byte", "default_key=a\tb\n" + ok_lengths, true, false},
      {"49 lengths", "default_key=k\nkeystream_lengths=" + lengths_text(49, 3), false, true},
      {"51 lengths", "default_key=k\nkeystream_lengths=" + lengths_text(51, 3), false, true},
      {"a length of 0", "keystream_lengths=0," + lengths_text(49, 3), false, false},
      {"a length above the buffer", "keystream_lengths=2001," + lengths_text(49, 3), false, false},
      {"not a number", "keystream_lengths=x," + lengths_text(49, 3), false, false},
      {"empty", "", false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.comment);
    // Left uninitialised on purpose of the checks below: the parser has to set both flags for
    // every text, even the empty one.
    qel::EncSettings s;
    const char* why = qel::parse_enc_settings(c.text, &s);
    EXPECT_EQ(s.have_lengths, c.lengths);
    EXPECT_EQ(s.have_key, c.key);
    EXPECT_EQ(why == nullptr, c.lengths && c.key) << (why != nullptr ? why : "");
    // The last slot shows that the list was read to its end: the row with blanks has 1, 2000 and
    // 48 fives, so slot 49 holds 5, while the other valid rows repeat 17.
    if (c.lengths) {
      EXPECT_EQ(s.lengths[49], c.text.find(",2000,") != std::string::npos ? 5 : 17);
    }
  }
}

TEST(EncSettings, TheFileMustBeRootOwnedAndNotWritableByOthers) {
  qeltest::TempDir dir;
  std::string text = "default_key=abc\nkeystream_lengths=" + lengths_text(50, 9) + "\n";
  struct Case {
    const char* comment;
    mode_t mode;
    uid_t owner;
    bool ok;
  } kCases[] = {
      {"root, 0644", 0644, 0, true},
      {"root, 0600", 0600, 0, true},
      {"group-writable", 0664, 0, false},
      {"world-writable", 0646, 0, false},
      {"another owner", 0644, 65534, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.comment);
    std::string path = dir.write("settings", text);
    // Set by chmod after the file exists, because a mode given at creation is reduced by the umask
    // and the writable cases could lose the very bits they test.
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    ASSERT_EQ(chown(path.c_str(), c.owner, 0), 0);
    qel::EncSettings s;
    const char* why = qel::load_enc_settings(path.c_str(), &s);
    EXPECT_EQ(why == nullptr, c.ok) << (why != nullptr ? why : "");
    // A refused file must leave no key behind, although its text is valid in every row.
    EXPECT_EQ(s.have_key, c.ok);
    unlink(path.c_str());
  }
  // Neither a link to a good file nor a FIFO (which must not block).
  std::string good = dir.write("good", text);
  ASSERT_EQ(symlink(good.c_str(), (dir.path() + "/link").c_str()), 0);
  ASSERT_EQ(mkfifo((dir.path() + "/fifo").c_str(), 0644), 0);
  // Opening a FIFO for reading without a writer can wait forever. The alarm then ends the process
  // instead of letting the run hang, and it is cancelled after the loop so that it cannot strike a
  // later test.
  alarm(20);
  for (const char* name : {"/link", "/fifo", "/absent"}) {
    SCOPED_TRACE(name);
    qel::EncSettings s;
    EXPECT_NE(qel::load_enc_settings((dir.path() + name).c_str(), &s), nullptr);
    EXPECT_FALSE(s.have_lengths);
  }
  alarm(0);
}

// A blob as the agent builds it, with any length field, encrypted.
std::string blob_text(const std::string& clear, uint32_t length_field, const std::string& key,
                      const Lengths& l) {
  // The explicit length keeps the two NUL bytes of the marker, which a plain C string would drop.
  std::string blob("v.\0\0", 4);
  // Lowest byte first: a length of 3 is appended as 03 00 00 00. The value is not compared with
  // clear, so a case can claim more or fewer bytes than follow.
  for (int i = 0; i < 4; ++i) blob += static_cast<char>(length_field >> (8 * i));
  blob += clear;
  // The header is scrambled together with the text, so a wrong key garbles the marker and length
  // too, and that is what decryption can notice.
  EXPECT_TRUE(qel::scramble(reinterpret_cast<uint8_t*>(blob.data()), blob.size(), key, l.v));
  return b64(blob);
}

// Takes over the buffer and frees it. A null turns into an empty string, so a failed encryption
// makes the later substr(10) throw and the test fail.
std::string take(char* text) {
  std::string out = text != nullptr ? text : "";
  free(text);
  return out;
}

TEST(DecryptValue, Blobs) {
  std::mt19937 rng(11);
  Lengths l = random_lengths(rng);
  const std::string key = "registry/app:1.2";
  struct Case {
    const char* comment;
    std::string payload;
    std::string key;
    qel::DecryptResult want;
    std::string clear;
  } kCases[] = {
      {"as the tool encrypts", take(qel::encrypt_value("s3cr3t", key, l.v)).substr(10), key,
       qel::DecryptResult::kOk, "s3cr3t"},
      {"length field 0: empty value", blob_text("ignored", 0, key, l), key, qel::DecryptResult::kOk, ""},
      {"length field shorter than the bytes", blob_text("abcdef", 3, key, l), key, qel::DecryptResult::kOk, "abc"},
      {"length field beyond the bytes", blob_text("abc", 4, key, l), key, qel::DecryptResult::kBadBlob, ""},
      {"another image's key", blob_text("abc", 3, key, l), "registry/app:1.3", qel::DecryptResult::kBadBlob, ""},
      {"shorter than the header", b64("v.\0"), key, qel::DecryptResult::kBadBlob, ""},
      {"three bytes", "QUJD", key, qel::DecryptResult::kBadBlob, ""},
      {"Base64 length", "QUJDR", key, qel::DecryptResult::kBadBase64, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.comment);
    // Starts as null so that the free at the end of the loop does nothing when a refused payload
    // leaves it untouched.
    char* clear = nullptr;
    size_t n = 0;
    EXPECT_EQ(qel::decrypt_value(c.payload, c.key, l.v, &clear, &n), c.want);
    if (c.want == qel::DecryptResult::kOk) {
      ASSERT_NE(clear, nullptr);
      EXPECT_EQ(std::string(clear, n), c.clear);
    }
    free(clear);
  }
}

// Decrypting the process environment: an array of the test's own, as in
// the substitution tests, put back afterwards.
class DecryptEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::mt19937 rng(5);
    Lengths l = random_lengths(rng);
    memcpy(settings_.lengths, l.v, sizeof l.v);
    settings_.have_lengths = true;
    // These 32 characters and the terminator fill the key array exactly; one more would write past
    // its end.
    strcpy(settings_.key, "0123456789abcdef0123456789abcdef");
    settings_.have_key = true;
  }
  // The debug level belongs to the whole process, so a test that raises it must not pass it on to
  // the next one.
  void TearDown() override { qel::g_ctx.debug_level = 0; }
  void use_env(const std::vector<std::string>& entries) { env_.use(entries); }
  std::string enc(const char* clear, const std::string& key) {
    return take(qel::encrypt_value(clear, key, settings_.lengths));
  }
  static std::string get(const char* name) { return qeltest::TestEnvironment::get(name); }
  qeltest::TestEnvironment env_;
  qel::EncSettings settings_{};
};

TEST_F(DecryptEnvTest, KeysAndPrefixes) {
  const std::string image = "acme/web:1";
  std::string by_image = enc("image-clear", image);
  std::string by_default = enc("default-clear", settings_.key);
  std::string long_image(40, 'i');
  // Encrypted under the cut name, while the case below passes all 40 characters: it decrypts only
  // if the key is shortened in the same way.
  std::string by_long = enc("long-clear", long_image.substr(0, 32));
  struct Case {
    const char* comment;
    const char* image;
    bool with_key;
    // Each pair holds a whole NAME=value entry and the value expected afterwards. With an image
    // name given, C stays encrypted: a failed decryption does not fall back to the default key.
    std::vector<std::pair<std::string, std::string>> env_and_want;
  } kCases[] = {
      {"image name is the key", image.c_str(), true,
       {{"A=" + by_image, "image-clear"},
        {"B=enc:" + by_image.substr(10), "image-clear"},
        {"C=" + by_default, by_default},
        {"D=x" + by_image, "x" + by_image},  // the prefix must follow the '='
        {"E=" + enc("", image), ""},           // a length field of 0: the empty text
        {"F=tavik-enc:QUJDR", "tavik-enc:QUJDR"},  // Base64 of a wrong length
        {"G=enc:", "enc:"}}},                       // nothing after the prefix
      {"only its first 32 characters", long_image.c_str(), true, {{"A=" + by_long, "long-clear"}}},
      {"no image: the default key", "", true,
       {{"A=" + by_image, by_image}, {"C=" + by_default, "default-clear"}}},
      {"no image and no default key: unchanged", nullptr, false, {{"C=" + by_default, by_default}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.comment);
    std::vector<std::string> entries;
    for (const auto& [e, w] : c.env_and_want) entries.push_back(e);
    use_env(entries);
    qel::EncSettings s = settings_;
    // Clears only the flag and leaves the key text in place, so the code under test has to go by
    // have_key and not by the contents of key.
    s.have_key = c.with_key;
    qel::decrypt_environment(c.image, s, c.with_key ? nullptr : "the settings hold no default_key");
    for (const auto& [e, w] : c.env_and_want) {
      // Cuts at the first '=', since Base64 padding can put more of them inside the value.
      std::string name = e.substr(0, e.find('='));
      EXPECT_EQ(get(name.c_str()), w) << name;
    }
  }
}

TEST_F(DecryptEnvTest, TheLogSaysWhyAndNamesNoValue) {
  qel::g_ctx.debug_level = 3;
  std::string by_default = enc("default-clear", settings_.key);
  use_env({"C=" + by_default, "E=" + enc("other-clear", "wrong")});
  qel::EncSettings no_key = settings_;
  no_key.have_key = false;
  std::string log = qeltest::capture_stderr([&] {
    qel::decrypt_environment(nullptr, no_key, "the settings hold no default_key");
  });
  EXPECT_NE(log.find("encrypted value of C left unchanged: the settings hold no default_key"),
            std::string::npos)
      << log;
  // Sets the same entries again for a second run, this time with a valid default key. C now
  // decrypts, while E, made under another key, takes the failure path.
  use_env({"C=" + by_default, "E=" + enc("other-clear", "wrong")});
  // Appended to the first log, so the search below covers both runs: the one without a key and the
  // one where a clear text really existed.
  log += qeltest::capture_stderr([&] { qel::decrypt_environment(nullptr, settings_, nullptr); });
  EXPECT_EQ(get("C"), "default-clear");
  // The offset of 10 skips "tavik-enc:", so the log may mention the prefix but not the encrypted
  // text behind it.
  for (const char* value : {"default-clear", "other-clear", by_default.c_str() + 10})
    EXPECT_EQ(log.find(value), std::string::npos) << value << "\n" << log;
}

}  // namespace
