/*
 * Checks bounds, byte order and error texts of the code that reads and writes fields in byte
 * buffers. Reading goes through TParseBuffer, whose slices share one byte array and raise
 * EParseError with the name and base of the structure. Writing goes through free functions on
 * TBytes, which raise a plain EPmrError and must leave the buffer as it was. Most inputs come from
 * Counting, where a byte's value tells its offset, so expected numbers can be worked out by hand.
 */
#include "engine/core/buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include "engine/core/errors.h"

namespace pelmor {
namespace {

// Byte i holds i modulo 256, so offset 510 of a 512-byte buffer holds 0xFE.
TBytes Counting(size_t n) {
  TBytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i);
  return b;
}

// Runs f and hands back the text of its EParseError, checking on the way that the reason is
// rkDamaged. If nothing is thrown, the marker text comes back and fails the caller's comparison;
// an exception of another type passes through and fails the test.
std::string ParseMessage(const std::function<void()>& f) {
  try {
    f();
  } catch (const EParseError& e) {
    EXPECT_EQ(e.Reason(), TReasonKind::rkDamaged);
    return e.what();
  }
  return "(no EParseError)";
}

TEST(ParseBuffer, ReadersCheckTheFieldAtTheEdge) {
  TParseBuffer b("Volume boot sector", Counting(512), 0);
  // The last position where two bytes fit: 0xFE and 0xFF, low byte first.
  EXPECT_EQ(b.ReadU16(510), 0xFFFEu);
  EXPECT_EQ(b.ReadU8(511), 0xFFu);
  struct Case {
    std::function<void()> read;
    std::string want;
  };
  const std::string prefix = "Volume boot sector at 0x0: field at ";
  // The cases pair a read that starts just too late with the message it must give. For instance,
  // four bytes at 509 would end at 513, one past the structure. Negative positions and negative
  // counts are refused with the same wording.
  const Case cases[] = {
      {[&] { b.ReadU16(511); }, prefix + "511 (2 bytes) lies outside the 512-byte structure"},
      {[&] { b.ReadU8(-1); }, prefix + "-1 (1 bytes) lies outside the 512-byte structure"},
      {[&] { b.ReadU8(512); }, prefix + "512 (1 bytes) lies outside the 512-byte structure"},
      {[&] { b.ReadU32(509); }, prefix + "509 (4 bytes) lies outside the 512-byte structure"},
      {[&] { b.ReadU64(505); }, prefix + "505 (8 bytes) lies outside the 512-byte structure"},
      {[&] { b.ReadI64(505); }, prefix + "505 (8 bytes) lies outside the 512-byte structure"},
      {[&] { b.ReadBe16(511); }, prefix + "511 (2 bytes) lies outside the 512-byte structure"},
      {[&] { b.ReadBe32(509); }, prefix + "509 (4 bytes) lies outside the 512-byte structure"},
      {[&] { b.ReadBe64(505); }, prefix + "505 (8 bytes) lies outside the 512-byte structure"},
      {[&] { b.ReadGuid(497); }, prefix + "497 (16 bytes) lies outside the 512-byte structure"},
      // position + count would wrap past 2^63: must still be refused.
      {[&] { b.ReadBytes(100, std::numeric_limits<int64_t>::max()); },
       prefix + "100 (9223372036854775807 bytes) lies outside the 512-byte structure"},
      {[&] { b.CheckField(std::numeric_limits<int64_t>::max(), 2); },
       prefix + "9223372036854775807 (2 bytes) lies outside the 512-byte structure"},
      {[&] { b.ReadBytes(0, -1); }, prefix + "0 (-1 bytes) lies outside the 512-byte structure"},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseMessage(c.read), c.want);
  // An empty field may sit exactly at the end, since 512 + 0 does not exceed 512.
  EXPECT_NO_THROW(b.CheckField(512, 0));
  EXPECT_NO_THROW(b.ReadU64(504));
}

TEST(ParseBuffer, ReadersDecodeByteOrder) {
  TParseBuffer b("t", Counting(32), 0);
  // Offset 1 holds the bytes 1, 2, 3 and so on, so the digits of the result show the order
  // directly; the position is also unaligned.
  EXPECT_EQ(b.ReadU16(1), 0x0201u);
  EXPECT_EQ(b.ReadU32(1), 0x04030201u);
  EXPECT_EQ(b.ReadU64(1), 0x0807060504030201ull);
  EXPECT_EQ(b.ReadBe16(1), 0x0102u);
  EXPECT_EQ(b.ReadBe32(1), 0x01020304u);
  EXPECT_EQ(b.ReadBe64(1), 0x0102030405060708ull);
  TBytes ones(8, 0xFF);
  // Eight 0xFF bytes must come out as a signed value, not as the largest unsigned one.
  EXPECT_EQ(TParseBuffer("t", ones, 0).ReadI64(0), -1);
}

TEST(ParseBuffer, SliceSharesBytesAndMovesItsBase) {
  TBytes bytes = Counting(256);
  auto shared = std::make_shared<const TBytes>(bytes);
  TParseBuffer parent("Disk", shared, 0x1000);
  TParseBuffer s = parent.Slice("Header", 0x40, 16);
  // Pointer equality proves that slicing copies no bytes.
  EXPECT_EQ(s.Bytes().get(), shared.get());
  // Base is the address used in messages, 0x1000 + 0x40, while Start is the index into the shared
  // array.
  EXPECT_EQ(s.Base(), 0x1040);
  EXPECT_EQ(s.Start(), 0x40);
  EXPECT_EQ(s.Size(), 16);
  EXPECT_EQ(s.ReadU8(15), 0x4F);
  // The shared array does have a byte here, at index 0x50, but the slice's own size sets the
  // limit.
  EXPECT_EQ(ParseMessage([&] { s.ReadU8(16); }),
            "Header at 0x1040: field at 16 (1 bytes) lies outside the 16-byte structure");
  TParseBuffer inner = s.Slice("Field", 4, 4);
  // Slices of slices add up: 0x1040 + 4. The read below therefore sees the bytes 0x44 to 0x47.
  EXPECT_EQ(inner.Base(), 0x1044);
  EXPECT_EQ(inner.ReadU32(0), 0x47464544u);
  // 8 + 9 = 17 passes the 16 bytes of the slice, though not those of the parent.
  EXPECT_THROW(s.Slice("Too long", 8, 9), EParseError);
}

TEST(ParseBuffer, TextReaders) {
  TBytes bytes = {'A', 'B', 'C', 0, 'D', 'E', 'F', 'G', 'x'};
  TParseBuffer b("t", bytes, 0);
  // Text ends at the first zero byte, here at offset 3, or at the given length when there is none,
  // as in the next check.
  EXPECT_EQ(b.ReadAnsiText(0, 8), "ABC");
  EXPECT_EQ(b.ReadAnsiText(4, 5), "DEFGx");
  EXPECT_EQ(b.ReadAnsiText(4, 0), "");
  EXPECT_TRUE(b.HasText(4, "DEF"));
  EXPECT_FALSE(b.HasText(4, "DEX"));
  // Empty text at the very end fits and matches.
  EXPECT_TRUE(b.HasText(9, ""));
  EXPECT_THROW(b.HasText(8, "xy"), EParseError);  // would not fit: raises, not false
  EXPECT_TRUE(b.HasBytes(0, TBytes{'A', 'B'}));
  EXPECT_THROW(b.HasBytes(8, TBytes{'x', 'y'}), EParseError);

  // "Aé€😀" in UTF-16LE, then "Z" that a count of 7 or the zero unit must cut.
  TBytes u = {'A', 0, 0xE9, 0, 0xAC, 0x20, 0x3D, 0xD8, 0x00, 0xDE, 0, 0, 'Z', 0};
  TParseBuffer ub("u", u, 0);
  // The pair 0xD83D, 0xDE00 joins into one four-byte UTF-8 character, and the zero unit at byte 10
  // ends the text before the Z.
  EXPECT_EQ(ub.ReadUtf16Text(0, 14), "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_EQ(ub.ReadUtf16Text(0, 7), "A\xC3\xA9\xE2\x82\xAC");  // 3 units, odd byte ignored
  EXPECT_EQ(ub.ReadUtf16Text(12, 2), "Z");
}

TEST(ParseBuffer, GuidRoundTripAndRegistryForm) {
  TGuid g{0x01234567, 0x89AB, 0xCDEF, {0x0F, 0xED, 0xCB, 0xA9, 0x87, 0x65, 0x43, 0x21}};
  TBytes bytes(20, 0xEE);
  WriteGuid(bytes, 4, g);
  // The first three fields are stored low byte first, so 0x01234567 begins with 0x67; the last
  // eight bytes keep their order. Byte 3 must still hold the fill, since the GUID starts at 4.
  EXPECT_EQ(bytes[4], 0x67);
  EXPECT_EQ(bytes[7], 0x01);
  EXPECT_EQ(bytes[8], 0xAB);
  EXPECT_EQ(bytes[10], 0xEF);
  EXPECT_EQ(bytes[12], 0x0F);
  EXPECT_EQ(bytes[3], 0xEE);
  EXPECT_EQ(TParseBuffer("g", bytes, 0).ReadGuid(4), g);
  // The fourth group shows the first two of the eight trailing bytes, and the fifth group the
  // other six.
  EXPECT_EQ(GuidToString(g), "{01234567-89AB-CDEF-0FED-CBA987654321}");
  EXPECT_EQ(GuidToString(TGuid{}), "{00000000-0000-0000-0000-000000000000}");
  EXPECT_TRUE(TGuid{}.IsNull());
  EXPECT_FALSE(g.IsNull());
}

TEST(ByteFields, WritersStoreBothByteOrders) {
  TBytes b(16, 0);
  // Only the low 16 bits are stored; 0xAABB is dropped.
  WriteLe16(b, 0, 0xAABB1234);
  WriteBe16(b, 2, 0x1234);
  WriteLe32(b, 4, 0x11223344);
  WriteBe32(b, 8, 0x11223344);
  EXPECT_EQ(b, (TBytes{0x34, 0x12, 0x12, 0x34, 0x44, 0x33, 0x22, 0x11, 0x11, 0x22, 0x33, 0x44, 0, 0, 0, 0}));
  TBytes c(16, 0);
  WriteLe64(c, 0, 0x0102030405060708ull);
  WriteBe64(c, 8, 0x0102030405060708ull);
  EXPECT_EQ(ReadLe64At(c, 0), 0x0102030405060708ull);
  // The upper half of a little-endian 64-bit value lies in its second four bytes: 04 03 02 01.
  EXPECT_EQ(ReadLe32At(c, 4), 0x01020304u);
  EXPECT_EQ(ReadBe32At(c, 8), 0x01020304u);
  EXPECT_EQ(c[8], 0x01);
  EXPECT_EQ(c[15], 0x08);
  WriteText(c, 14, "OK");
  EXPECT_EQ(c[14], 'O');
  EXPECT_EQ(c[15], 'K');
  // Writing nothing at the end of the buffer must not raise.
  WriteText(c, 16, "");
}

TEST(ByteFields, OverrunsRaiseAndChangeNothing) {
  struct Case {
    std::function<void(TBytes&)> write;
    std::string want;
  };
  const Case cases[] = {
      {[](TBytes& b) { WriteGuid(b, 5, TGuid{}); }, "Write of 16 bytes at 5 exceeds the 20-byte buffer"},
      {[](TBytes& b) { WriteLe64(b, 13, 1); }, "Write of 8 bytes at 13 exceeds the 20-byte buffer"},
      {[](TBytes& b) { WriteBe16(b, -1, 1); }, "Write of 2 bytes at -1 exceeds the 20-byte buffer"},
      {[](TBytes& b) { WriteText(b, 19, "ab"); }, "Write of 2 bytes at 19 exceeds the 20-byte buffer"},
      {[](TBytes& b) { CheckWriteRange(b, 1, std::numeric_limits<int64_t>::max()); },
       "Write of 9223372036854775807 bytes at 1 exceeds the 20-byte buffer"},
  };
  // A fresh buffer filled with 0x5A for each case lets the final comparison reveal even a partial
  // write, such as the first byte of "ab" at 19. ADD_FAILURE does not leave the loop, so that
  // comparison still runs when no error came.
  for (const Case& c : cases) {
    TBytes b(20, 0x5A);
    try {
      c.write(b);
      ADD_FAILURE() << "no error for: " << c.want;
    } catch (const EPmrError& e) {
      EXPECT_EQ(std::string(e.what()), c.want);
      EXPECT_EQ(e.Reason(), TReasonKind::rkOther);
    }
    EXPECT_EQ(b, TBytes(20, 0x5A));
  }
  TBytes ok(20, 0);
  EXPECT_NO_THROW(WriteGuid(ok, 4, TGuid{}));
  // Reads by the free functions are bounded too: 17 + 4 = 21 exceeds 20.
  EXPECT_THROW(ReadLe32At(ok, 17), EPmrError);
  EXPECT_THROW(ReadLe64At(ok, -1), EPmrError);
}

TEST(IsAllZero, FindsANonZeroByteAnywhere) {
  EXPECT_TRUE(IsAllZero(nullptr, 0));
  for (size_t len : {1u, 7u, 8u, 9u, 63u, 64u, 65u, 200u, 4096u}) {
    TBytes b(len + 3, 0);
    const uint8_t* p = b.data() + 3;  // unaligned start
    EXPECT_TRUE(IsAllZero(p, len)) << len;
    // First, middle and last byte; for a length of 1 these are the same byte.
    for (size_t at : {size_t{0}, len / 2, len - 1}) {
      b[3 + at] = 1;
      EXPECT_FALSE(IsAllZero(p, len)) << len << " at " << at;
      // Cleared again so that the next position is tested with a single non-zero byte.
      b[3 + at] = 0;
    }
  }
  // A non-zero byte just past the range is not looked at.
  TBytes b(10, 0);
  b[9] = 1;
  EXPECT_TRUE(IsAllZero(b.data(), 9));
  EXPECT_FALSE(IsAllZero(b.data(), 10));
}

}  // namespace
}  // namespace pelmor
