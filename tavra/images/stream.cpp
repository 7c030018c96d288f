/*
 * Implements the shared forward skip and the reads from a memory range, keeping the position
 * between 0 and the size.
 */
#include "tavra/images/stream.h"

#include <cstring>

namespace tavra {

bool TTavraStream::Seek(int64_t count) {
  int64_t position = GetPosition();
  // Comparing with the bytes left avoids adding a huge count to the position, which could
  // overflow.
  if (count < 0 || count > GetSize() - position) return false;
  SetPosition(position + count);
  return true;
}

int64_t TTavraMemoryStream::Read(void* buffer, int64_t count) {
  if (count <= 0 || Position >= Size) return 0;
  size_t n = Size - Position;
  if (static_cast<uint64_t>(count) < n) n = static_cast<size_t>(count);
  std::memcpy(buffer, Data + Position, n);
  Position += n;
  return static_cast<int64_t>(n);
}

void TTavraMemoryStream::SetPosition(int64_t position) {
  if (position < 0) position = 0;
  Position = static_cast<uint64_t>(position) > Size ? Size : static_cast<size_t>(position);
}

}  // namespace tavra
