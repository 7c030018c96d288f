#pragma once
// Disks without a file, for tests.
//
// TMemoryDisk: a virtual disk held in memory, for tests that build partition tables and
// volumes byte by byte, or that read many damaged variants of a volume. Every block is
// present; only the 4 KiB pages written to are stored, the rest reads as zeros, so disks
// of many MiB cost nothing.
//
// TEmptySource: a disk of any geometry whose blocks are all absent, a source for writers
// whose size limits are tested.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/containers/container.h"
#include "engine/core/buffer.h"

namespace pelmor::test {

class TMemoryDisk : public TContainer {
 public:
  explicit TMemoryDisk(int64_t size, uint32_t sectorSize = 512)
      : TContainer(nullptr) {
    SetGeometry(TContainerFormat::cfRaw, size, sectorSize, 1048576);
  }
  // A disk of exactly these bytes (pages of zeros are not stored).
  explicit TMemoryDisk(const std::vector<uint8_t>& bytes, uint32_t sectorSize = 512)
      : TMemoryDisk(static_cast<int64_t>(bytes.size()), bytes, sectorSize) {}
  // A disk of size bytes that begins with these bytes and reads as zeros past them.
  TMemoryDisk(int64_t size, const std::vector<uint8_t>& bytes, uint32_t sectorSize = 512)
      : TMemoryDisk(size, sectorSize) {
    if (static_cast<uint64_t>(size) < bytes.size()) throw std::out_of_range("memory disk bytes");
    for (size_t first = 0; first < bytes.size(); first += PageSize) {
      const size_t n = std::min(bytes.size() - first, static_cast<size_t>(PageSize));
      if (IsAllZero(bytes.data() + first, n)) continue;
      std::vector<uint8_t>& page = Pages[static_cast<int64_t>(first) / PageSize];
      page.assign(PageSize, 0);
      std::memcpy(page.data(), bytes.data() + first, n);
    }
  }

  std::string Name() const override { return "memory disk"; }
  void DoRead(int64_t offset, void* buffer, int32_t count) const override {
    ++Reads;
    uint8_t* out = static_cast<uint8_t*>(buffer);
    for (int64_t done = 0; done < count;) {
      const int64_t at = offset + done;
      const int64_t inPage = at % PageSize;
      const int64_t n = std::min<int64_t>(count - done, PageSize - inPage);
      auto page = Pages.find(at / PageSize);
      if (page == Pages.end())
        std::memset(out + done, 0, static_cast<size_t>(n));
      else
        std::memcpy(out + done, page->second.data() + inPage, static_cast<size_t>(n));
      done += n;
    }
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
  void Put8(int64_t at, uint8_t v) {
    if (at < 0 || at >= VirtualSize()) throw std::out_of_range("memory disk write");
    std::vector<uint8_t>& page = Pages[at / PageSize];
    if (page.empty()) page.assign(PageSize, 0);
    page[static_cast<size_t>(at % PageSize)] = v;
  }
  uint8_t Get8(int64_t at) const {
    uint8_t v = 0;
    DoRead(at, &v, 1);
    return v;
  }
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
  void PutBytes(int64_t at, const uint8_t* data, size_t count) {
    for (size_t i = 0; i < count; ++i) Put8(at + static_cast<int64_t>(i), data[i]);
  }

  static constexpr int64_t PageSize = 4096;
  std::unordered_map<int64_t, std::vector<uint8_t>> Pages;
  mutable int64_t Reads = 0;  // DoRead calls
};

class TEmptySource : public TContainer {
 public:
  explicit TEmptySource(int64_t size, uint32_t sectorSize = 512, int64_t blockSize = 1048576)
      : TContainer(nullptr) {
    SetGeometry(TContainerFormat::cfRaw, size, sectorSize, blockSize);
  }
  std::string Name() const override { return "empty source"; }
  TBlockState BlockState(int64_t index) const override {
    CheckBlockIndex(index);
    return TBlockState::bsAbsent;
  }
  int64_t BlockOffset(int64_t index) const override {
    CheckBlockIndex(index);
    return -1;
  }
};

}  // namespace pelmor::test
