#pragma once
// Replaces the global operator new and delete of a test binary so that the bytes live and
// their peak are exact: every block carries its size in a header. Include it from exactly
// one file of a test binary, and read liveBytes/peakBytes/allocatedBytes around the code
// measured (allocationCount for the number of blocks).
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace {

constexpr size_t kCountedHeader = 16;
std::atomic<int64_t> liveBytes{0};
std::atomic<int64_t> peakBytes{0};
std::atomic<int64_t> allocatedBytes{0};  // every block ever allocated, summed
std::atomic<int64_t> allocationCount{0};  // every block ever allocated, counted

void CountBytes(int64_t size) {
  allocationCount.fetch_add(1);
  allocatedBytes.fetch_add(size);
  const int64_t live = liveBytes.fetch_add(size) + size;
  int64_t peak = peakBytes.load();
  while (live > peak && !peakBytes.compare_exchange_weak(peak, live)) {
  }
}

// Aligned blocks (slabs) take a header as large as their alignment.
void* CountedNew(size_t size, size_t align = kCountedHeader) {
  const size_t header = align > kCountedHeader ? align : kCountedHeader;
  void* block = align > kCountedHeader ? std::aligned_alloc(align, (size + header + align - 1) / align * align)
                                       : std::malloc(size + header);
  if (!block) throw std::bad_alloc();
  char* user = static_cast<char*>(block) + header;
  reinterpret_cast<size_t*>(user)[-1] = size;
  reinterpret_cast<size_t*>(user)[-2] = header;
  CountBytes(static_cast<int64_t>(size));
  return user;
}

void* CountedNewNoThrow(size_t size) noexcept {
  try {
    return CountedNew(size);
  } catch (...) {
    return nullptr;
  }
}

void CountedDelete(void* p) noexcept {
  if (!p) return;
  const size_t size = static_cast<size_t*>(p)[-1];
  const size_t header = static_cast<size_t*>(p)[-2];
  liveBytes.fetch_sub(static_cast<int64_t>(size));
  std::free(static_cast<char*>(p) - header);
}

}  // namespace

void* operator new(size_t size) { return CountedNew(size); }
void* operator new[](size_t size) { return CountedNew(size); }
void* operator new(size_t size, std::align_val_t align) { return CountedNew(size, static_cast<size_t>(align)); }
void* operator new[](size_t size, std::align_val_t align) { return CountedNew(size, static_cast<size_t>(align)); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return CountedNewNoThrow(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return CountedNewNoThrow(size); }
void operator delete(void* p) noexcept { CountedDelete(p); }
void operator delete[](void* p) noexcept { CountedDelete(p); }
void operator delete(void* p, size_t) noexcept { CountedDelete(p); }
void operator delete[](void* p, size_t) noexcept { CountedDelete(p); }
void operator delete(void* p, std::align_val_t) noexcept { CountedDelete(p); }
void operator delete[](void* p, std::align_val_t) noexcept { CountedDelete(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { CountedDelete(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { CountedDelete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { CountedDelete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { CountedDelete(p); }
