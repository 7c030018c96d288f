// The whole analysis, as in walk.cpp, of a disk of 4096-byte sectors: partition tables
// and file systems laid out in 4 KiB sectors.
#include <cstddef>
#include <cstdint>

#include "engine/trim/analyse.h"
#include "fuzz/fuzzdisk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pelmor;
  fuzz::RegisterAll();
  fuzz::TPagedDisk disk(data, size, 512LL * 1048576, 4096);
  fuzz::AnalyseAndCheck(disk);
  return 0;
}
