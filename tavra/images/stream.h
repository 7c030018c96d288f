#pragma once
// The byte stream that the picture decoders read: a seekable source that says how many
// bytes a read delivered. Pictures arrive from memory (resources, data URIs, files read
// whole), so the one implementation reads a byte range it does not own.
#include <cstdint>
#include <cstddef>

namespace tavra {

class TTavraStream {
 public:
  virtual ~TTavraStream() = default;
  // Copies up to count bytes to buffer and returns how many arrived (0 at the end).
  virtual int64_t Read(void* buffer, int64_t count) = 0;
  virtual int64_t GetPosition() const = 0;
  // Any position from 0 to the size; others are clamped into that range.
  virtual void SetPosition(int64_t position) = 0;
  virtual int64_t GetSize() const = 0;
  // Moves forward by count bytes; false (position unchanged) past the end or for a negative count.
  bool Seek(int64_t count);
};

class TTavraMemoryStream final : public TTavraStream {
 public:
  TTavraMemoryStream(const void* data, size_t size) : Data(static_cast<const uint8_t*>(data)), Size(size) {}
  int64_t Read(void* buffer, int64_t count) override;
  int64_t GetPosition() const override { return static_cast<int64_t>(Position); }
  void SetPosition(int64_t position) override;
  int64_t GetSize() const override { return static_cast<int64_t>(Size); }

 private:
  const uint8_t* Data;
  size_t Size;
  size_t Position = 0;
};

}  // namespace tavra
