// Feeds a sparse image file of up to 16 MiB to the container openers chosen by signature
// (VHD, VDI, VMDK, qcow2, VHDX, raw), then reads block states and a few sectors through the
// opened container. The input is records of page number + 4 KiB page as for TPagedDisk;
// the file ends where the furthest record ends. It is written to /dev/shm per run, named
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
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  constexpr size_t record = fuzz::RecordSize;
  constexpr int64_t page = fuzz::PageSize;
  constexpr uint32_t pages = 4096;  // 16 MiB
  int64_t end = 0;
  for (size_t at = 0; at + 4 < size; at += record) {
    uint32_t index = 0;
    std::memcpy(&index, data + at, 4);  // no fixups here: the high bits wrap away
    const int64_t offset = static_cast<int64_t>(index % pages) * page;
    const size_t count = std::min<size_t>(page, size - at - 4);
    if (::pwrite(fd, data + at + 4, count, offset) != static_cast<ssize_t>(count)) break;
    end = std::max<int64_t>(end, offset + static_cast<int64_t>(count));
  }
  if (::ftruncate(fd, end) != 0) end = -1;
  ::close(fd);
  try {
    std::unique_ptr<TContainer> c = OpenImage(path);
    Exercise(*c);
  } catch (const EPmrError& e) {
    fuzz::CheckRefusal(e);
  }
  unlink(path.c_str());
  return 0;
}
