// XXH64, SHA-256 and BLAKE2b-256 against the published test vectors of their definitions
// (and b2sum/sha256sum from coreutils on lengths around the block boundaries).
#include "engine/core/hash.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/testtools.h"

namespace pelmor {
namespace {

std::string Hex(const uint8_t* bytes, size_t count) {
  std::string out;
  char two[3];
  for (size_t i = 0; i < count; ++i) {
    std::snprintf(two, sizeof two, "%02x", bytes[i]);
    out += two;
  }
  return out;
}

std::string Sha256Hex(const std::string& text) {
  uint8_t digest[32];
  Sha256(text.data(), text.size(), digest);
  return Hex(digest, 32);
}

std::string Blake2bHex(const std::string& text) {
  uint8_t digest[32];
  Blake2b256(text.data(), text.size(), digest);
  return Hex(digest, 32);
}

TEST(Xxh64, PublishedVectors) {
  struct TCase {
    std::string Input;
    uint64_t Expected;
  };
  const std::vector<TCase> cases = {
      {"", 0xEF46DB3751D8E999ULL},
      {"a", 0xD24EC4F1A98C6E5BULL},
      {"abc", 0x44BC2CF5AD770999ULL},
      // 39 bytes: one 32-byte stripe, no 8-byte lane, a 4-byte word and three bytes.
      {"Nobody inspects the spammish repetition", 0xFBCEA83C8A378BF1ULL},
  };
  for (const auto& c : cases) EXPECT_EQ(Xxh64(c.Input.data(), c.Input.size()), c.Expected) << c.Input;
}

// Every path of the algorithm (8-byte lanes, the 4-byte word, single bytes, whole stripes),
// on bytes (i * 131 + 7) mod 256, against values from xxhsum -H1 (the xxhash package).
TEST(Xxh64, EveryTailLength) {
  const std::vector<std::pair<size_t, uint64_t>> cases = {
      {8, 0x994b676b71ce94ddULL},   {12, 0xb92f588ce720786eULL},  {31, 0x6711d55e306b5d8fULL},
      {32, 0x07f7b8e3bc5d6e25ULL},  {45, 0xff59426b0066066bULL},  {100, 0x9ddada11d3dc2d8fULL},
      {4064, 0xaf9eb2faa685f100ULL}};
  for (const auto& [n, expected] : cases) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>((i * 131 + 7) & 0xFF);
    EXPECT_EQ(Xxh64(bytes.data(), n), expected) << n;
  }
}

TEST(Sha256, PublishedVectors) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // 56 bytes: the padding needs a second block.
  EXPECT_EQ(Sha256Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(Sha256Hex(std::string(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Blake2b256, PublishedVectors) {
  EXPECT_EQ(Blake2bHex(""), "0e5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a8");
  EXPECT_EQ(Blake2bHex("abc"), "bddd813c634239723171ef3fee98579b94964e3bb1cb3e427262c8c068d52319");
  // A whole number of blocks: the last full block is the final one.
  EXPECT_EQ(Blake2bHex(std::string(128, '\0')),
            "378d0caaaa3855f1b38693c1d6ef004fd118691c95c959d4efa950d6d6fcf7c1");
  EXPECT_EQ(Blake2bHex(std::string(129, '\0')),
            "baadfb64c3bd2cd187b54accc5e61a0720ed86bf48c28017873536cf9015d1b8");
}

// Every length around the block sizes against coreutils' own implementations.
TEST(Hashes, AgreeWithCoreutilsAroundBlockBoundaries) {
  PELMOR_REQUIRE_TOOL("b2sum", "coreutils");
  PELMOR_REQUIRE_TOOL("sha256sum", "coreutils");
  test::TTempDir dir;
  const std::vector<size_t> lengths = {1, 55, 56, 63, 64, 65, 119, 120, 127, 128, 129, 255, 256, 257, 4064};
  for (size_t n : lengths) {
    std::string text(n, '\0');
    for (size_t i = 0; i < n; ++i) text[i] = static_cast<char>((i * 131 + 7) & 0xFF);
    const std::string path = dir / "input";
    test::WriteFileBytes(path, std::vector<uint8_t>(text.begin(), text.end()));
    const std::string b2 = test::RunOrFail("b2sum -l 256 " + test::ShellQuote(path));
    const std::string sha = test::RunOrFail("sha256sum " + test::ShellQuote(path));
    EXPECT_EQ(b2.substr(0, 64), Blake2bHex(text)) << n;
    EXPECT_EQ(sha.substr(0, 64), Sha256Hex(text)) << n;
  }
}

}  // namespace
}  // namespace pelmor
