#pragma once
// A virtual disk held in memory, for tests that build partition tables and volumes byte by
// byte. Every block is present; reads copy from the bytes.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/containers/container.h"

namespace pelmor::test {

class TMemoryDisk : public TContainer {
 public:
  explicit TMemoryDisk(int64_t size, uint32_t sectorSize = 512)
      : TContainer(nullptr), Bytes(static_cast<size_t>(size), 0) {
    SetGeometry(TContainerFormat::cfRaw, size, sectorSize, 1048576);
  }

  std::string Name() const override { return "memory disk"; }
  void DoRead(int64_t offset, void* buffer, int32_t count) const override {
    ++Reads;
    std::memcpy(buffer, Bytes.data() + offset, static_cast<size_t>(count));
  }
  TBlockState BlockState(int64_t index) const override {
    CheckBlockIndex(index);
    return TBlockState::bsPresent;
  }
  int64_t BlockOffset(int64_t index) const override {
    CheckBlockIndex(index);
    return index * BlockSize();
  }

  // Little-endian field writers at absolute disk offsets.
  void Put8(int64_t at, uint8_t v) { Bytes.at(static_cast<size_t>(at)) = v; }
  void Put16(int64_t at, uint16_t v) {
    for (int i = 0; i < 2; ++i) Put8(at + i, static_cast<uint8_t>(v >> (8 * i)));
  }
  void Put32(int64_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) Put8(at + i, static_cast<uint8_t>(v >> (8 * i)));
  }
  void Put64(int64_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i) Put8(at + i, static_cast<uint8_t>(v >> (8 * i)));
  }
  void PutText(int64_t at, const std::string& text) {
    for (size_t i = 0; i < text.size(); ++i) Put8(at + static_cast<int64_t>(i), static_cast<uint8_t>(text[i]));
  }

  std::vector<uint8_t> Bytes;
  mutable int64_t Reads = 0;
};

}  // namespace pelmor::test
