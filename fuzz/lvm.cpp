// Feeds LVM2 metadata text, and a disk beneath it, to the whole analysis. The input up to
// its first NUL is the text of a physical volume at the start of a 256 MiB disk (label,
// header and metadata area with correct checksums, as pvcreate lays them out: extents from
// 1 MiB on); after the NUL come page records as for TPagedDisk (checksum fixups included),
// written beneath the volume's own structures. So the metadata parser, the volume-group
// checks, thin pools and the volumes inside them are all reached.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/trim/analyse.h"
#include "engine/volumes/lvmmeta.h"
#include "fuzz/fuzzdisk.h"
#include "tests/volumes/lvmbuilder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pelmor;
  fuzz::RegisterAll();
  const uint8_t* nul = static_cast<const uint8_t*>(std::memchr(data, 0, size));
  const size_t textSize = nul ? static_cast<size_t>(nul - data) : size;
  test::TLvmPvShape shape;
  shape.Text.assign(reinterpret_cast<const char*>(data), std::min<size_t>(textSize, 1040000));
  // The text parser alone first, so its own faults are told apart from the walk's.
  try {
    TLvmParser parser;
    (void)parser.Parse(shape.Text);
  } catch (const EPmrError& e) {
    fuzz::CheckRefusal(e);
  }
  test::TMemoryDisk disk(256LL * 1048576);
  fuzz::TPageStore store(disk.Pages, disk.VirtualSize() / fuzz::PageSize);
  if (nul) store.Load(nul + 1, size - textSize - 1);
  test::WriteLvmPv(disk, shape);
  store.ApplyFixups();
  fuzz::AnalyseAndCheck(disk);
  return 0;
}
