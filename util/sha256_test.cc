// SHA-256: standard vectors through both compressions, the streaming
// interface across block boundaries, and agreement of the portable and the
// SHA-extension paths on random input.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "qellib/digest.h"
#include "support/test_util.h"
#include "util/internal.h"

namespace {

using qel::Sha256Impl;

struct FreeDeleter {
  void operator()(char* p) const { free(p); }
};
using Text = std::unique_ptr<char, FreeDeleter>;

std::string hex(const uint8_t* p, size_t n) {
  char buf[129];
  qel::hex_lower(p, n, buf);
  return buf;
}

const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Streaming digest of a whole buffer (also for length 0, which SHA256_blob
// refuses).
std::string digest(const std::string& data) {
  qel_sha256_ctx ctx;
  SHA256_init(&ctx);
  SHA256_update(&ctx, bytes(data), data.size());
  uint8_t out[32];
  SHA256_final(&ctx, out);
  return hex(out, sizeof out);
}

// Forces one compression for the scope, back to automatic choice after.
class ScopedImpl {
 public:
  explicit ScopedImpl(Sha256Impl impl) : ok_(qel::sha256_force_impl(impl)) {}
  ~ScopedImpl() { qel::sha256_force_impl(Sha256Impl::kAuto); }
  bool ok() const { return ok_; }

 private:
  bool ok_;
};

struct Impl {
  Sha256Impl impl;
  const char* name;
};
constexpr Impl kImpls[] = {{Sha256Impl::kPortable, "portable"}, {Sha256Impl::kShaNi, "sha-ni"}};

std::string random_bytes(std::mt19937& rng, size_t n) {
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

bool cpuinfo_has_flag(const std::string& flag) {
  std::string info = qeltest::read_file("/proc/cpuinfo");
  size_t at = info.find("\nflags");
  if (at == std::string::npos) return false;
  std::string line = info.substr(at + 1, info.find('\n', at + 1) - at - 1);
  return (line + " ").find(" " + flag + " ") != std::string::npos;
}

TEST(Sha256, StandardVectorsOnEveryPath) {
  struct Case {
    const char* name;
    std::string data;
    const char* want;
  } kCases[] = {
      // the empty message: one padding block only
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      // one short block
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // 448 bits: the length no longer fits, padding spills into a second block
      {"448-bit", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      // 896 bits: more than one data block
      {"896-bit",
       "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlm"
       "nopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      // a million 'a': many blocks, a bit count beyond 32 bits' worth of bytes*8
      {"million a", std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& impl : kImpls) {
    ScopedImpl use(impl.impl);
    if (!use.ok()) continue;  // no SHA extensions here; covered by CpuidMatchesCpuinfo
    for (const auto& c : kCases) {
      SCOPED_TRACE(std::string(impl.name) + " " + c.name);
      EXPECT_EQ(digest(c.data), c.want);
      if (!c.data.empty()) {
        Text t(SHA256_blobstr(bytes(c.data), c.data.size()));
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(std::string(t.get()), c.want);
      }
    }
  }
}

TEST(Sha256, StreamingInUnevenPiecesEqualsOneShot) {
  std::mt19937 rng(1234);
  const std::string data = random_bytes(rng, 200000);
  const std::string want = digest(data);
  // Piece sizes that start, fill and cross the 64-byte buffer in every way.
  const size_t kPieces[] = {1, 63, 64, 65, 0, 127, 128, 3, 4096, 55, 56, 9};
  for (const auto& impl : kImpls) {
    ScopedImpl use(impl.impl);
    if (!use.ok()) continue;
    SCOPED_TRACE(impl.name);
    qel_sha256_ctx ctx;
    SHA256_init(&ctx);
    size_t at = 0;
    for (size_t i = 0; at < data.size(); ++i) {
      size_t n = std::min(kPieces[i % std::size(kPieces)], data.size() - at);
      SHA256_update(&ctx, bytes(data) + at, n);
      at += n;
    }
    uint8_t out[32];
    SHA256_final(&ctx, out);
    EXPECT_EQ(hex(out, sizeof out), want);
  }
}

TEST(Sha256, TransformCompressesOneBlock) {
  // "abc" padded by hand into its single block: compressing it from the
  // initial state must leave exactly the digest of "abc" in the state.
  uint8_t block[64] = {'a', 'b', 'c', 0x80};
  block[63] = 24;  // message length in bits, big-endian
  for (const auto& impl : kImpls) {
    ScopedImpl use(impl.impl);
    if (!use.ok()) continue;
    SCOPED_TRACE(impl.name);
    qel_sha256_ctx ctx;
    SHA256_init(&ctx);
    SHA256_transform(&ctx, block);
    uint8_t out[32];
    for (int i = 0; i < 8; ++i) {
      for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<uint8_t>(ctx.state[i] >> (24 - 8 * j));
    }
    EXPECT_EQ(hex(out, sizeof out), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(ctx.datalen, 0u);  // the buffer and counts are not the transform's business
    EXPECT_EQ(ctx.bitlen, 0u);
  }
}

TEST(Sha256, BlobRefusesNullAndEmpty) {
  uint8_t out[32];
  const uint8_t one = 'x';
  EXPECT_EQ(SHA256_blob(nullptr, 5, out), 1);
  EXPECT_EQ(SHA256_blob(&one, 0, out), 1);
  EXPECT_EQ(SHA256_blobstr(nullptr, 5), nullptr);
  EXPECT_EQ(SHA256_blobstr(&one, 0), nullptr);
  ASSERT_EQ(SHA256_blob(&one, 1, out), 0);
  EXPECT_EQ(hex(out, sizeof out), "2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881");
}

class Sha256Paths : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!qel::sha256_cpu_has_shani()) GTEST_SKIP() << "processor has no SHA extensions";
  }
  void TearDown() override { qel::sha256_force_impl(Sha256Impl::kAuto); }

  static std::string digest_with(Sha256Impl impl, const std::string& data) {
    EXPECT_TRUE(qel::sha256_force_impl(impl));
    return digest(data);
  }
};

TEST_F(Sha256Paths, AgreeOnRandomDataOfManyLengths) {
  std::mt19937 rng(42);
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 1100; ++n) lengths.push_back(n);  // every padding position, many blocks
  for (size_t n : {4095u, 4096u, 4097u, 32767u, 32768u, 32769u, 1048583u}) lengths.push_back(n);
  for (size_t n : lengths) {
    SCOPED_TRACE(n);
    std::string data = random_bytes(rng, n);
    std::string portable = digest_with(Sha256Impl::kPortable, data);
    std::string shani = digest_with(Sha256Impl::kShaNi, data);
    ASSERT_EQ(portable, shani);
  }
}

TEST_F(Sha256Paths, BlockFunctionsAgreeFromArbitraryStates) {
  // Random chaining states exercise the lane shuffles into and out of the
  // extension's ABEF/CDGH layout with values the initial state never has.
  std::mt19937 rng(7);
  for (size_t nblocks : {1u, 2u, 3u, 17u}) {
    for (int round = 0; round < 50; ++round) {
      SCOPED_TRACE(testing::Message() << nblocks << " blocks, round " << round);
      std::string data = random_bytes(rng, 64 * nblocks);
      uint32_t a[8], b[8];
      for (int i = 0; i < 8; ++i) a[i] = b[i] = static_cast<uint32_t>(rng());
      qel::sha256_blocks_portable(a, bytes(data), nblocks);
      qel::sha256_blocks_shani(b, bytes(data), nblocks);
      ASSERT_EQ(std::vector<uint32_t>(a, a + 8), std::vector<uint32_t>(b, b + 8));
    }
  }
}

TEST(Sha256Dispatch, CpuidMatchesCpuinfo) {
  // The kernel reads the same CPUID bits; a wrong leaf or bit in our test
  // would either lose the fast path or fault with an illegal instruction.
  bool kernel_says = cpuinfo_has_flag("sha_ni") && cpuinfo_has_flag("sse4_1") &&
                     cpuinfo_has_flag("ssse3");
  EXPECT_EQ(qel::sha256_cpu_has_shani(), kernel_says);
  EXPECT_EQ(qel::sha256_force_impl(Sha256Impl::kShaNi), kernel_says);
  ASSERT_TRUE(qel::sha256_force_impl(Sha256Impl::kAuto));
  EXPECT_EQ(qel::sha256_current_impl(), kernel_says ? Sha256Impl::kShaNi : Sha256Impl::kPortable);
  ASSERT_TRUE(qel::sha256_force_impl(Sha256Impl::kPortable));
  EXPECT_EQ(qel::sha256_current_impl(), Sha256Impl::kPortable);
  qel::sha256_force_impl(Sha256Impl::kAuto);
}

}  // namespace
