// Start-up registration of every built-in file-system reader.
//
// This is the one place where readers are registered: each reader unit offers a
// registration function (e.g. RegisterNtfsReader() in ntfs.h) and adds its call below, in
// this fixed registration order:
//   1 NTFS, 2 FAT, 3 exFAT, 4 swap, 5 ext, 6 APFS, 7 XFS, 8 btrfs, 9 HFS+, 10 encrypted.
// RegisterVolumeReader sorts by each reader's ProbeOrder (FAT 2, encrypted 1, the rest 0),
// so the probing order becomes NTFS, exFAT, swap, ext, APFS, XFS, btrfs, HFS+, encrypted,
// FAT. Explicit calls, never static initialisers: a static library drops unreferenced
// objects, and their registration with them.
#include <mutex>

#include "engine/filesystems/apfs.h"
#include "engine/filesystems/btrfs.h"
#include "engine/filesystems/encrypted.h"
#include "engine/filesystems/exfat.h"
#include "engine/filesystems/ext.h"
#include "engine/filesystems/fat.h"
#include "engine/filesystems/hfsplus.h"
#include "engine/filesystems/ntfs.h"
#include "engine/filesystems/swap.h"
#include "engine/filesystems/volume.h"
#include "engine/filesystems/xfs.h"

namespace pelmor {

void RegisterVolumeReaders() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Reader registration calls go here, one line per reader, in the order above.
    RegisterNtfsReader();
    RegisterFatReader();
    RegisterExFatReader();
    RegisterSwapReader();
    RegisterExtReader();
    RegisterApfsReader();
    RegisterXfsReader();
    RegisterBtrfsReader();
    RegisterHfsReader();
    RegisterEncryptedReader();
  });
}

}  // namespace pelmor
