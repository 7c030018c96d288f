#pragma once
// BitLocker and LUKS volumes: recognised, named and kept whole. No key material is read;
// the map has no allocation map and its reason says the contents are encrypted.
#include <cstdint>
#include <memory>
#include <string>

#include "engine/core/buffer.h"
#include "engine/filesystems/volume.h"

namespace pelmor {

// 0 unless the buffer holds at least 512 bytes starting with "LUKS" 0xBA 0xBE; then the
// big-endian version at 6 when it is 1 or 2, else 0.
int32_t LuksVersion(const TParseBuffer& buffer);

// The 40-byte UUID text at 168 up to its first zero byte; empty when any character is
// neither a hexadecimal digit nor "-".
std::string LuksUuid(const TParseBuffer& buffer);

class TEncryptedReader final : public TVolumeReader {
 public:
  // After every reader of order 0, before the FAT reader (2).
  int32_t ProbeOrder() const override { return 1; }
  bool Probe(const TParseBuffer& bootArea) const override;
  std::unique_ptr<TVolumeMap> Read(const TContainer& container, int64_t start,
                                   int64_t length) const override;

  // The class object registered with RegisterVolumeReader.
  static const TEncryptedReader Instance;
};

// Registers TEncryptedReader with the volume-reader registry (called from RegisterVolumeReaders).
void RegisterEncryptedReader();

}  // namespace pelmor
