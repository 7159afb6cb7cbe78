// Known answers (FIPS 180 and RFC 4231 vectors) for both implementations.
#include "platform/crypto.h"

#include <gtest/gtest.h>

#include <set>

namespace tavrune::platform {
namespace {

TEST(CryptoTest, KnownAnswers) {
  EXPECT_EQ(Hex(Sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(Hex(Sha1("")), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(Hex(Sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // One million 'a' characters exercise input far longer than a single hash block.
  EXPECT_EQ(Hex(Sha256(std::string(1000000, 'a'))),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // RFC 4231 test cases 1 and 2.
  EXPECT_EQ(Hex(HmacSha256(std::string(20, '\x0b'), "Hi There")),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(Hex(HmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // Empty key and empty data: the Windows version hands BCrypt a single zero byte in place of the
  // empty key, and this expected value is the digest for no key at all.
  EXPECT_EQ(Hex(HmacSha256("", "")), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(CryptoTest, RandomBytesDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    auto r = RandomBytes(16);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->size(), 16u);
    seen.insert(*r);
  }
  // Eight 16-byte draws must all differ; a repeat among 128-bit random values would point at a
  // broken source.
  EXPECT_EQ(seen.size(), 8u);
  // A zero-length request succeeds with an empty string.
  EXPECT_EQ(RandomBytes(0)->size(), 0u);
}

}  // namespace
}  // namespace tavrune::platform
