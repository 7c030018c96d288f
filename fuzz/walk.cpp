// Feeds a sparse 512 MiB raw disk (records of page number + 4 KiB page, see TPagedDisk)
// to the whole analysis: partition tables, volume managers, file systems and the trim plans. Damage
// must be refused with our own errors, never crash, hang or allocate by a header's count.
#include <cstddef>
#include <cstdint>

#include "engine/trim/analyse.h"
#include "fuzz/fuzzdisk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pelmor;
  fuzz::RegisterAll();
  fuzz::TPagedDisk disk(data, size, 512LL * 1048576);
  fuzz::AnalyseAndCheck(disk);
  return 0;
}
