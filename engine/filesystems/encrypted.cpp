/*
 * Recognises BitLocker and LUKS volumes by their first 512 bytes and describes them with volume
 * maps that carry a reason in place of an allocation map. Probe accepts a boot area when either
 * signature matches. Read fetches the header from the container itself and repeats the tests, so
 * it does not rely on Probe having run. LUKS is tested first, and a header that is neither kind
 * raises a parse error.
 */
#include "engine/filesystems/encrypted.h"

#include <algorithm>

#include "engine/containers/container.h"
#include "engine/core/errors.h"
#include "engine/volumes/probe.h"

namespace pelmor {

const TEncryptedReader TEncryptedReader::Instance;

void RegisterEncryptedReader() { RegisterVolumeReader(&TEncryptedReader::Instance); }

namespace {

constexpr int64_t EncryptedHeaderSize = 512;
constexpr int64_t LuksUuidOffset = 168;
constexpr int64_t LuksUuidSize = 40;

}  // namespace

int32_t LuksVersion(const TParseBuffer& buffer) {
  if (buffer.Size() < EncryptedHeaderSize) return 0;
  static const TBytes magic = {'L', 'U', 'K', 'S', 0xBA, 0xBE};
  if (!buffer.HasBytes(0, magic)) return 0;
  const uint16_t version = buffer.ReadBe16(6);
  return version == 1 || version == 2 ? version : 0;
}

std::string LuksUuid(const TParseBuffer& buffer) {
  std::string text = buffer.ReadAnsiText(LuksUuidOffset, LuksUuidSize);
  // One foreign character discards the whole text, so a damaged field gives no label rather than a
  // partly readable one.
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != '-') return std::string();
  }
  return text;
}

bool TEncryptedReader::Probe(const TParseBuffer& bootArea) const {
  return IsBitLockerBootSector(bootArea) || LuksVersion(bootArea) > 0;
}

std::unique_ptr<TVolumeMap> TEncryptedReader::Read(const TContainer& container, int64_t start,
                                                   int64_t length) const {
  // A 100-byte partition is read as 100 bytes, a larger one as at most 512, so the cast to int32_t
  // below cannot overflow. LuksVersion returns 0 for a header shorter than 512 bytes.
  const int64_t headerSize = std::clamp<int64_t>(length, 0, EncryptedHeaderSize);
  const TParseBuffer header = container.ReadStructure("encrypted volume header", start,
                                                      static_cast<int32_t>(headerSize));
  const int32_t version = LuksVersion(header);
  if (version > 0) {
    auto map = CreateVolumeMap(
        start, length,
        Format("LUKS %d volume", {version}) + ": its contents are encrypted and cannot be read",
        TReasonKind::rkEncrypted);
    map->Kind = TFsKind::fkLuks;
    map->Version = std::to_string(version);
    map->Label = LuksUuid(header);
    return map;
  }
  if (!IsBitLockerBootSector(header)) throw EParseError("No signature of an encrypted volume");
  auto map = CreateVolumeMap(start, length,
                             "BitLocker volume: its contents are encrypted and cannot be read",
                             TReasonKind::rkEncrypted);
  map->Kind = TFsKind::fkBitLocker;
  return map;
}

}  // namespace pelmor
