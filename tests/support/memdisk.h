#pragma once
// A virtual disk held in memory, for tests that build partition tables and volumes byte by
// byte. Every block is present; only the 4 KiB pages written to are stored, the rest reads
// as zeros, so disks of many MiB cost nothing.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/containers/container.h"

namespace pelmor::test {

class TMemoryDisk : public TContainer {
 public:
  explicit TMemoryDisk(int64_t size, uint32_t sectorSize = 512)
      : TContainer(nullptr) {
    SetGeometry(TContainerFormat::cfRaw, size, sectorSize, 1048576);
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

  static constexpr int64_t PageSize = 4096;
  std::unordered_map<int64_t, std::vector<uint8_t>> Pages;
  mutable int64_t Reads = 0;  // DoRead calls
};

}  // namespace pelmor::test
