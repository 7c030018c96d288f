#pragma once
// Bounded, named windows over on-disk bytes, and the byte-field writers that build
// headers and tables.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pelmor {

using TBytes = std::vector<uint8_t>;

// 16 bytes on disk: D1, D2, D3 little-endian, then D4 as stored (GPT/VHDX form).
struct TGuid {
  uint32_t D1 = 0;
  uint16_t D2 = 0;
  uint16_t D3 = 0;
  std::array<uint8_t, 8> D4{};
  bool operator==(const TGuid&) const = default;
  bool IsNull() const { return *this == TGuid{}; }
};

// 38-character registry form: "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case.
std::string GuidToString(const TGuid& guid);

// Byte-array helpers. A position outside the array raises EPmrError; nothing is ever
// accessed outside it.
uint32_t ReadLe32At(const TBytes& bytes, int64_t position);
uint64_t ReadLe64At(const TBytes& bytes, int64_t position);
uint32_t ReadBe32At(const TBytes& bytes, int64_t position);

// Raises EPmrError "Write of %d bytes at %d exceeds the %d-byte buffer" unless
// 0 <= position, 0 <= count and position + count <= bytes.size().
void CheckWriteRange(const TBytes& bytes, int64_t position, int64_t count);
void WriteLe16(TBytes& bytes, int64_t position, uint64_t value);
void WriteLe32(TBytes& bytes, int64_t position, uint64_t value);
void WriteLe64(TBytes& bytes, int64_t position, uint64_t value);
void WriteBe16(TBytes& bytes, int64_t position, uint64_t value);
void WriteBe32(TBytes& bytes, int64_t position, uint64_t value);
void WriteBe64(TBytes& bytes, int64_t position, uint64_t value);
void WriteGuid(TBytes& bytes, int64_t position, const TGuid& guid);
// The text's bytes as they are, no terminator.
void WriteText(TBytes& bytes, int64_t position, std::string_view text);

// True when every byte of the range is zero (an empty range is). Word at a time.
bool IsAllZero(const void* memory, size_t length);

// Stores the low width bytes of value little-endian at p, unchecked: for small local
// arrays fed to checksums, where the caller owns the room.
void PutLe(uint8_t* p, uint64_t value, int width);

// A named window over a shared byte array. Copies and slices share the bytes.
class TParseBuffer {
 public:
  // Covers the whole array; base is the absolute offset of its first byte (messages only).
  TParseBuffer(std::string name, std::shared_ptr<const TBytes> bytes, int64_t base);
  // Takes the array by value: pass std::move(bytes) (or a shared_ptr) to avoid a copy.
  TParseBuffer(std::string name, TBytes bytes, int64_t base);

  const std::string& Name() const { return name_; }
  int64_t Base() const { return base_; }
  int64_t Start() const { return start_; }
  int64_t Size() const { return size_; }
  const std::shared_ptr<const TBytes>& Bytes() const { return bytes_; }
  // The window's first byte (valid for Size() bytes).
  const uint8_t* Data() const { return bytes_->data() + start_; }

  // Raises EParseError (rkDamaged)
  // "%s at 0x%x: field at %d (%d bytes) lies outside the %d-byte structure".
  void CheckField(int64_t position, int64_t count) const;

  uint8_t ReadU8(int64_t position) const;
  uint16_t ReadU16(int64_t position) const;
  uint32_t ReadU32(int64_t position) const;
  uint64_t ReadU64(int64_t position) const;
  int64_t ReadI64(int64_t position) const;
  uint16_t ReadBe16(int64_t position) const;
  uint32_t ReadBe32(int64_t position) const;
  uint64_t ReadBe64(int64_t position) const;
  TGuid ReadGuid(int64_t position) const;

  // A copy of count bytes.
  TBytes ReadBytes(int64_t position, int64_t count) const;
  // Bytes up to the first zero within count, unconverted.
  std::string ReadAnsiText(int64_t position, int64_t count) const;
  // Up to count div 2 UTF-16LE units, stopping at a zero unit, as UTF-8.
  std::string ReadUtf16Text(int64_t position, int64_t count) const;
  // Checks the field first: a signature that does not fit raises.
  bool HasText(int64_t position, std::string_view text) const;
  bool HasBytes(int64_t position, const TBytes& bytes) const;

  // Shares the bytes; base moves with the position.
  TParseBuffer Slice(std::string name, int64_t position, int64_t count) const;

 private:
  std::shared_ptr<const TBytes> bytes_;
  int64_t start_ = 0;
  int64_t size_ = 0;
  std::string name_;
  int64_t base_ = 0;
};

}  // namespace pelmor
