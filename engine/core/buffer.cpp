/*
 * Reads and writes fixed-width integers, GUIDs and text in byte arrays, in an explicit byte order
 * and behind range checks. The free functions work on a whole array and report a bad position as
 * EPmrError, while TParseBuffer limits reads to its own window and raises EParseError naming the
 * structure. A window holds a shared pointer to its bytes, so slicing moves the start and size
 * without copying data. The pointer arithmetic relies on the range check made just before it.
 */
#include "engine/core/buffer.h"

#include <cstring>

#include "engine/core/errors.h"
#include "engine/core/utf8.h"

namespace pelmor {

namespace {

// The order of the tests matters: position > length is ruled out before the subtraction, so length
// - position cannot go negative and no sum can overflow. A zero-byte read exactly at the end
// passes.
void CheckReadRange(const TBytes& bytes, int64_t position, int64_t count) {
  const int64_t length = static_cast<int64_t>(bytes.size());
  if (position < 0 || count < 0 || position > length || length - position < count)
    throw EPmrError(Format("Read of %d bytes at %d exceeds the %d-byte buffer", {count, position, length}));
}

// Builds the value from single bytes, so neither the host's byte order nor the alignment of p
// matters. The casts before the shifts keep a high top byte from being shifted into the sign bit
// of an int.
uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

uint32_t Be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         static_cast<uint32_t>(p[3]);
}

// Stores the low width bytes, highest first: 0x1234 with width 2 shifts by 8 and then 0, giving 12
// 34. Unchecked, so the caller must have made sure of the room.
void PutBe(uint8_t* p, uint64_t value, int width) {
  for (int i = 0; i < width; ++i) p[i] = static_cast<uint8_t>(value >> (8 * (width - 1 - i)));
}

}  // namespace

void PutLe(uint8_t* p, uint64_t value, int width) {
  for (int i = 0; i < width; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

// D1 to D3 print as numbers and D4 in stored byte order. The precision in each placeholder
// supplies leading zeros, so a byte of 5 becomes 05 and the length stays fixed.
std::string GuidToString(const TGuid& guid) {
  std::string s = Format("{%.8x-%.4x-%.4x-", {guid.D1, guid.D2, guid.D3});
  for (int i = 0; i < 8; ++i) {
    // The last dash falls after two bytes of D4, giving its groups of 4 and 12 digits.
    if (i == 2) s.push_back('-');
    s += Format("%.2x", {guid.D4[static_cast<size_t>(i)]});
  }
  s.push_back('}');
  return s;
}

uint32_t ReadLe32At(const TBytes& bytes, int64_t position) {
  CheckReadRange(bytes, position, 4);
  return Le32(bytes.data() + position);
}

uint64_t ReadLe64At(const TBytes& bytes, int64_t position) {
  // One check for all 8 bytes covers both 4-byte halves read below.
  CheckReadRange(bytes, position, 8);
  const uint8_t* p = bytes.data() + position;
  return static_cast<uint64_t>(Le32(p)) | static_cast<uint64_t>(Le32(p + 4)) << 32;
}

uint32_t ReadBe32At(const TBytes& bytes, int64_t position) {
  CheckReadRange(bytes, position, 4);
  return Be32(bytes.data() + position);
}

// The writers call this before touching a byte, so a refused write leaves the array unchanged.
// They never enlarge it: the caller sizes the array beforehand.
void CheckWriteRange(const TBytes& bytes, int64_t position, int64_t count) {
  const int64_t length = static_cast<int64_t>(bytes.size());
  if (position < 0 || count < 0 || position > length || length - position < count)
    throw EPmrError(Format("Write of %d bytes at %d exceeds the %d-byte buffer", {count, position, length}));
}

// The value is 64 bits wide in each of these writers, and the bits above the field are dropped
// without an error: 0x12345 is stored here as 45 23.
void WriteLe16(TBytes& bytes, int64_t position, uint64_t value) {
  CheckWriteRange(bytes, position, 2);
  PutLe(bytes.data() + position, value, 2);
}

void WriteLe32(TBytes& bytes, int64_t position, uint64_t value) {
  CheckWriteRange(bytes, position, 4);
  PutLe(bytes.data() + position, value, 4);
}

void WriteLe64(TBytes& bytes, int64_t position, uint64_t value) {
  CheckWriteRange(bytes, position, 8);
  PutLe(bytes.data() + position, value, 8);
}

void WriteBe16(TBytes& bytes, int64_t position, uint64_t value) {
  CheckWriteRange(bytes, position, 2);
  PutBe(bytes.data() + position, value, 2);
}

void WriteBe32(TBytes& bytes, int64_t position, uint64_t value) {
  CheckWriteRange(bytes, position, 4);
  PutBe(bytes.data() + position, value, 4);
}

void WriteBe64(TBytes& bytes, int64_t position, uint64_t value) {
  CheckWriteRange(bytes, position, 8);
  PutBe(bytes.data() + position, value, 8);
}

// Must stay the mirror of TParseBuffer::ReadGuid: 4 + 2 + 2 bytes of little-endian numbers, then
// the 8 bytes of D4 unswapped.
void WriteGuid(TBytes& bytes, int64_t position, const TGuid& guid) {
  CheckWriteRange(bytes, position, 16);
  uint8_t* p = bytes.data() + position;
  PutLe(p, guid.D1, 4);
  PutLe(p + 4, guid.D2, 2);
  PutLe(p + 6, guid.D3, 2);
  std::memcpy(p + 8, guid.D4.data(), 8);
}

void WriteText(TBytes& bytes, int64_t position, std::string_view text) {
  CheckWriteRange(bytes, position, static_cast<int64_t>(text.size()));
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!text.empty()) std::memcpy(bytes.data() + position, text.data(), text.size());
}

bool IsAllZero(const void* memory, size_t length) {
  const uint8_t* p = static_cast<const uint8_t*>(memory);
  // Eight words per step keeps the loop branch cheap on large blocks.
  while (length >= 64) {
    uint64_t w[8];
    // Copying into locals allows any alignment of p; reading through a cast word pointer would
    // not.
    std::memcpy(w, p, 64);
    if ((w[0] | w[1] | w[2] | w[3] | w[4] | w[5] | w[6] | w[7]) != 0) return false;
    p += 64;
    length -= 64;
  }
  // The two tail loops finish what the 64-byte steps leave: a length of 75 takes one large step,
  // one word and three single bytes.
  while (length >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    if (w != 0) return false;
    p += 8;
    length -= 8;
  }
  while (length > 0) {
    if (*p != 0) return false;
    ++p;
    --length;
  }
  return true;
}

// A null pointer is replaced by an empty array, so Data() and size_ have an object to read and
// later field checks fail normally. bytes_ must stay declared before size_, because members are
// initialised in declaration order and size_ is taken from bytes_, not from the moved parameter.
TParseBuffer::TParseBuffer(std::string name, std::shared_ptr<const TBytes> bytes, int64_t base)
    : bytes_(bytes ? std::move(bytes) : std::make_shared<const TBytes>()),
      start_(0),
      size_(static_cast<int64_t>(bytes_->size())),
      name_(std::move(name)),
      base_(base) {}

TParseBuffer::TParseBuffer(std::string name, TBytes bytes, int64_t base)
    : TParseBuffer(std::move(name), std::make_shared<const TBytes>(std::move(bytes)), base) {}

// Positions count from the window's start and are held against size_, not the array's length, so a
// slice cannot read its neighbour's bytes even though they share the array.
void TParseBuffer::CheckField(int64_t position, int64_t count) const {
  if (position < 0 || count < 0 || position > size_ || size_ - position < count)
    throw EParseError(TReasonKind::rkDamaged,
                      Format("%s at 0x%x: field at %d (%d bytes) lies outside the %d-byte structure",
                             {name_, base_, position, count, size_}));
}

uint8_t TParseBuffer::ReadU8(int64_t position) const {
  CheckField(position, 1);
  return Data()[position];
}

uint16_t TParseBuffer::ReadU16(int64_t position) const {
  CheckField(position, 2);
  const uint8_t* p = Data() + position;
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}

uint32_t TParseBuffer::ReadU32(int64_t position) const {
  CheckField(position, 4);
  return Le32(Data() + position);
}

uint64_t TParseBuffer::ReadU64(int64_t position) const {
  CheckField(position, 8);
  const uint8_t* p = Data() + position;
  return static_cast<uint64_t>(Le32(p)) | static_cast<uint64_t>(Le32(p + 4)) << 32;
}

// Keeps the bit pattern: eight FF bytes read as -1.
int64_t TParseBuffer::ReadI64(int64_t position) const { return static_cast<int64_t>(ReadU64(position)); }

uint16_t TParseBuffer::ReadBe16(int64_t position) const {
  CheckField(position, 2);
  const uint8_t* p = Data() + position;
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

uint32_t TParseBuffer::ReadBe32(int64_t position) const {
  CheckField(position, 4);
  return Be32(Data() + position);
}

uint64_t TParseBuffer::ReadBe64(int64_t position) const {
  CheckField(position, 8);
  const uint8_t* p = Data() + position;
  return static_cast<uint64_t>(Be32(p)) << 32 | static_cast<uint64_t>(Be32(p + 4));
}

TGuid TParseBuffer::ReadGuid(int64_t position) const {
  CheckField(position, 16);
  const uint8_t* p = Data() + position;
  TGuid g;
  g.D1 = Le32(p);
  g.D2 = static_cast<uint16_t>(p[4] | p[5] << 8);
  g.D3 = static_cast<uint16_t>(p[6] | p[7] << 8);
  std::memcpy(g.D4.data(), p + 8, 8);
  return g;
}

TBytes TParseBuffer::ReadBytes(int64_t position, int64_t count) const {
  CheckField(position, count);
  const uint8_t* p = Data() + position;
  return TBytes(p, p + count);
}

std::string TParseBuffer::ReadAnsiText(int64_t position, int64_t count) const {
  CheckField(position, count);
  const char* p = reinterpret_cast<const char*>(Data() + position);
  // memchr is skipped for a zero count because the data pointer of an empty array may be null.
  const void* zero = count > 0 ? std::memchr(p, 0, static_cast<size_t>(count)) : nullptr;
  // Without a zero byte the whole field is the text, so a completely filled field needs no
  // terminator.
  size_t n = zero ? static_cast<size_t>(static_cast<const char*>(zero) - p) : static_cast<size_t>(count);
  return std::string(p, n);
}

std::string TParseBuffer::ReadUtf16Text(int64_t position, int64_t count) const {
  CheckField(position, count);
  const uint8_t* p = Data() + position;
  // An odd last byte is ignored, since it forms no whole unit.
  const int64_t units = count / 2;
  std::string out;
  for (int64_t i = 0; i < units; ++i) {
    uint32_t u = static_cast<uint32_t>(p[2 * i] | p[2 * i + 1] << 8);
    if (u == 0) break;
    // The test on i + 1 keeps the look at the next unit inside the checked field; a high surrogate
    // in the last unit falls through to the replacement below.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      uint32_t lo = static_cast<uint32_t>(p[2 * i + 2] | p[2 * i + 3] << 8);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        // Each half carries 10 bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
        AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        // Skips the low surrogate; the loop's own increment passes the high one.
        ++i;
        continue;
      }
    }
    // A lone surrogate cannot be encoded: the replacement character stands in.
    if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;
    AppendUtf8(out, u);
  }
  return out;
}

// Compares bytes exactly, with no case folding and no terminator expected. An empty text matches
// at any position the field check accepts.
bool TParseBuffer::HasText(int64_t position, std::string_view text) const {
  CheckField(position, static_cast<int64_t>(text.size()));
  return text.empty() || std::memcmp(Data() + position, text.data(), text.size()) == 0;
}

bool TParseBuffer::HasBytes(int64_t position, const TBytes& bytes) const {
  CheckField(position, static_cast<int64_t>(bytes.size()));
  return bytes.empty() || std::memcmp(Data() + position, bytes.data(), bytes.size()) == 0;
}

TParseBuffer TParseBuffer::Slice(std::string name, int64_t position, int64_t count) const {
  CheckField(position, count);
  // The copy shares ownership of the array, so a slice stays valid after the window it came from
  // is gone.
  TParseBuffer s(*this);
  s.name_ = std::move(name);
  // Offsets add up because start_ is relative to the array: a slice at 64 of a window starting at
  // 512 starts at 576.
  s.start_ = start_ + position;
  s.size_ = count;
  // Base is only shown in messages: wrap rather than overflow.
  s.base_ = static_cast<int64_t>(static_cast<uint64_t>(base_) + static_cast<uint64_t>(position));
  return s;
}

}  // namespace pelmor
