/*
 * Compares Md5Hex with fixed digests and with the system's md5sum, which serves as an independent
 * second implementation.
 */
#include "engine/core/md5.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace pelmor {
namespace {

// The test suite of RFC 1321, plus lengths around the padding boundaries checked against
// md5sum.
TEST(Md5, DigestsMatchTheReferenceValues) {
  struct {
    std::string Input;
    const char* Hex;
  } const cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) EXPECT_EQ(Md5Hex(c.Input), c.Hex) << c.Input;
}

TEST(Md5, AgreesWithMd5sumAroundTheBlockBoundaries) {
  // A 64-byte block holds at most 55 message bytes beside the 0x80 marker and the 8-byte length,
  // so 56 bytes spill the padding into a second block; 119 and 120 repeat that step one block
  // later.
  for (size_t n : {55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 128u, 1000u}) {
    std::string data;
    // Letters from A to Z only, so the text can stand between single quotes in the shell command.
    for (size_t i = 0; i < n; ++i) data += char('A' + i * 7 % 26);
    const std::string command = "printf '%s' '" + data + "' | md5sum";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char out[64] = {};
    // The digest is the first 32 characters; the file name md5sum prints after it is left unread.
    ASSERT_EQ(fread(out, 1, 32, pipe), 32u);
    pclose(pipe);
    EXPECT_EQ(Md5Hex(data), std::string(out, 32)) << n;
  }
}

}  // namespace
}  // namespace pelmor
