#pragma once
// One volume reader run over a whole disk, for the tests of a single file system.
//
//   ReadVolumeBytes(reader, bytes): the reader over an in-memory disk of these bytes.
//   ReadVolumeFile(reader, path): the reader over a raw image file.
//   RunVolumeRefusalTable(reader, base, cases): for each case a patched copy of base read
//     in memory, checked against the case (see fixture.h; "{file}" is not available).
//   TOnlyReaderTest<TReaderClass>: a fixture whose tests see only a TReaderClass (a
//     scripted stand-in) in the volume-reader registry; the registry is put back after.
#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "engine/containers/open.h"
#include "engine/containers/registry.h"
#include "engine/filesystems/volume.h"
#include "tests/support/fixture.h"
#include "tests/support/memdisk.h"

namespace pelmor::test {

inline std::unique_ptr<TVolumeMap> ReadVolumeBytes(const TVolumeReader& reader,
                                                   const std::vector<uint8_t>& bytes) {
  TMemoryDisk disk(bytes);
  return reader.Read(disk, 0, disk.VirtualSize());
}

inline std::unique_ptr<TVolumeMap> ReadVolumeFile(const TVolumeReader& reader,
                                                  const std::string& path) {
  RegisterContainerClasses();
  auto disk = OpenImage(path, TContainerFormat::cfRaw);
  return reader.Read(*disk, 0, disk->VirtualSize());
}

inline void RunVolumeRefusalTable(const TVolumeReader& reader, const TFixtureImage& base,
                                  const std::vector<TRefusalCase>& cases) {
  for (const TRefusalCase& c : cases) {
    TFixtureImage image = base;
    c.Patch(image);
    std::exception_ptr error;
    try {
      ReadVolumeBytes(reader, image.Bytes());
    } catch (...) {
      error = std::current_exception();
    }
    ExpectRefusal(error, c, "");
  }
}

template <class TReaderClass>
class TOnlyReaderTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = ReplaceVolumeReaderClasses({&reader_}); }
  void TearDown() override { ReplaceVolumeReaderClasses(saved_); }

 private:
  TReaderClass reader_;
  TVolumeReaderClasses saved_;
};

}  // namespace pelmor::test
