#pragma once
// Shared by the disk-engine fuzz targets: a container over the fuzzer's bytes, start-up
// registration, and the rule for exceptions (our own damage and refusal errors are the
// expected answers; a bare EPmrError is an internal fault reached by data, so it aborts).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <typeinfo>
#include <unordered_map>

#include "engine/containers/container.h"
#include "engine/containers/registry.h"
#include "engine/core/errors.h"
#include "engine/filesystems/volume.h"
#include "engine/trim/analyse.h"

namespace pelmor::fuzz {

// A raw disk of size bytes (a multiple of 4096) built from records of a little-endian
// 32-bit page number followed by that 4096-byte page (the last record may be short; the
// page number wraps at the disk's end; a later record of a page wins). Pages no record
// names read as zeros, so a sparse image of many MiB fits a small input.
class TPagedDisk : public TContainer {
 public:
  static constexpr int64_t PageSize = 4096;
  static constexpr size_t RecordSize = 4 + PageSize;

  TPagedDisk(const uint8_t* data, size_t count, int64_t size) : TContainer(nullptr) {
    SetGeometry(TContainerFormat::cfRaw, size, 512, 1048576);
    const uint32_t pages = static_cast<uint32_t>(size / PageSize);
    for (size_t at = 0; at + 4 < count; at += RecordSize) {
      uint32_t page = 0;
      std::memcpy(&page, data + at, 4);
      TPage& p = pages_[page % pages];
      p.Data = data + at + 4;
      p.Count = std::min<size_t>(PageSize, count - at - 4);
    }
  }
  std::string Name() const override { return "fuzz disk"; }
  void DoRead(int64_t offset, void* buffer, int32_t count) const override {
    uint8_t* out = static_cast<uint8_t*>(buffer);
    for (int64_t done = 0; done < count;) {
      const int64_t at = offset + done;
      const int64_t inPage = at % PageSize;
      const int64_t n = std::min<int64_t>(count - done, PageSize - inPage);
      std::memset(out + done, 0, static_cast<size_t>(n));
      auto page = pages_.find(static_cast<uint32_t>(at / PageSize));
      if (page != pages_.end() && static_cast<size_t>(inPage) < page->second.Count)
        std::memcpy(out + done, page->second.Data + inPage,
                    std::min<size_t>(static_cast<size_t>(n), page->second.Count - inPage));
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

 private:
  struct TPage {
    const uint8_t* Data = nullptr;
    size_t Count = 0;
  };
  std::unordered_map<uint32_t, TPage> pages_;
};

inline void RegisterAll() {
  static const bool done = [] {
    RegisterContainerClasses();
    RegisterVolumeReaders();
    return true;
  }();
  (void)done;
}

// Expected refusals pass; an internal fault aborts so the fuzzer keeps the input.
inline void CheckRefusal(const EPmrError& e) {
  if (typeid(e) == typeid(EPmrError)) {
    std::fprintf(stderr, "internal fault reached by data: %s\n", e.what());
    std::abort();
  }
  if (std::getenv("FUZZ_VERBOSE")) std::fprintf(stderr, "refused: %s\n", e.what());
}

// With FUZZ_VERBOSE set, what the analysis found (to check that seeds reach their readers).
inline void Describe(const TAnalysis& analysis) {
  if (!std::getenv("FUZZ_VERBOSE")) return;
  for (const TVolumeReport& v : analysis.Volumes)
    std::fprintf(stderr, "volume kind %d used %lld free %lld: %s\n", static_cast<int>(v.Kind),
                 static_cast<long long>(v.UsedBytes), static_cast<long long>(v.FreeBytes),
                 v.Reason.c_str());
}

}  // namespace pelmor::fuzz
