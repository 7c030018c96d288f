#include "tavra/images/vp8.h"

namespace tavra {

// Lossy decoding is not built yet: every frame is refused after its size is read.
uint8_t* DecodeVP8Frame(const uint8_t* data, uint64_t size, int32_t& width, int32_t& height) {
  width = 0;
  height = 0;
  if (!data || size < 10) return nullptr;
  if (data[3] != 0x9D || data[4] != 0x01 || data[5] != 0x2A) return nullptr;
  width = (data[6] | data[7] << 8) & 0x3FFF;
  height = (data[8] | data[9] << 8) & 0x3FFF;
  return nullptr;
}

}  // namespace tavra
