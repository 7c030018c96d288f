// Feeds a sparse image file of up to 16 MiB to the container openers chosen by signature
// (VHD, VDI, VMDK, qcow2, VHDX, raw), then reads block states and a few sectors through the
// opened container. The input is page records as for TPagedDisk (checksum fixups
// included); the file ends where the furthest record ends. It is written to /dev/shm per run, named
// .vmdk so that a descriptor without its signature still reaches the VMDK reader. Damage
// must be refused with our own errors, never crash, hang or allocate by a header's number.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/containers/open.h"
#include "fuzz/fuzzdisk.h"

namespace {

std::string ImagePath() {
  static const std::string path = "/dev/shm/pelmor-fuzz-container-" + std::to_string(getpid()) + ".vmdk";
  return path;
}

void Exercise(const pelmor::TContainer& c) {
  (void)c.BlockCounts();
  (void)c.Details();
  const int64_t size = c.VirtualSize();
  std::vector<uint8_t> buffer(65536);
  const int64_t at[] = {0, size / 2, size - 65536, size - 512};
  for (int64_t offset : at) {
    if (offset < 0) offset = 0;
    const int32_t count = static_cast<int32_t>(std::min<int64_t>(65536, size - offset));
    if (count > 0) c.ReadAt(offset, buffer.data(), count);
  }
  int64_t runs = 0;
  for (int64_t index = 0; index < c.BlockCount() && runs < 4096; ++runs) {
    const pelmor::TBlockRun run = c.BlockRun(index, c.BlockCount() - index);
    index += run.Count;
  }
  (void)c.StoredBytes(0, size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pelmor;
  fuzz::RegisterAll();
  const std::string path = ImagePath();
  fuzz::TPages pages;
  fuzz::TPageStore store(pages, 4096);  // 16 MiB
  store.Load(data, size);
  // The file ends where the furthest record ends.
  for (size_t at = 0; at + 4 < size; at += fuzz::RecordSize) {
    uint32_t word = 0;
    std::memcpy(&word, data + at, 4);
    const int64_t count = static_cast<int64_t>(std::min<size_t>(fuzz::PageSize, size - at - 4));
    store.End = std::max<int64_t>(store.End, static_cast<int64_t>(word & 0xFFFFFF) % 4096 * fuzz::PageSize + count);
  }
  store.ApplyFixups();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  bool written = ::ftruncate(fd, store.End) == 0;
  for (const auto& [page, bytes] : pages) {
    const int64_t offset = page * fuzz::PageSize;
    const int64_t count = std::min<int64_t>(fuzz::PageSize, store.End - offset);
    if (count > 0 && ::pwrite(fd, bytes.data(), static_cast<size_t>(count), offset) != count) written = false;
  }
  ::close(fd);
  if (!written) return 0;
  try {
    std::unique_ptr<TContainer> c = OpenImage(path);
    Exercise(*c);
  } catch (const EPmrError& e) {
    fuzz::CheckRefusal(e);
  }
  unlink(path.c_str());
  return 0;
}
