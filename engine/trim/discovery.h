#pragma once
// Which files are disk images: by extension, and for raw images by a content probe;
// folder scans in depth, the natural order of names, and the work files of an
// interrupted in-place trim (so an image is listed even while its own file is missing).
// Nothing here blocks: FIFOs, sockets and devices are skipped without being opened.
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/progress.h"

namespace pelmor {

// Bytes of a file's start that the content probe reads.
inline constexpr int64_t ProbeWindowSize = 0x11000;
// Progress phase of a folder scan.
inline constexpr int32_t ScanPhase = 0;

// The extension names a container format or is a raw one.
bool IsImageFileName(const std::string& name);
// A multiple of 512 and at least 1 MiB.
bool IsPlausibleDiskSize(int64_t size);
// Content probe of a candidate raw image: container signatures, a boot signature, an LVM
// label, or a volume reader's probe. A file locked by another program counts as an image;
// a file that is not a regular file does not (and is not opened). I/O errors other than a
// failed open pass on.
bool LooksLikeDiskImage(const std::string& fileName);
// entry is the lstat of path. False for sockets, FIFOs and devices, and for symbolic links
// to them; otherwise a plausible size and LooksLikeDiskImage.
bool LooksLikeImageEntry(const std::string& path, const struct stat& entry);
// "*.vhdx;*.vhd;*.vdi;*.vmdk;*.qcow2;*.img;*.raw;*.dd;*.bin".
std::string ImageFileMask();
// s is longer than suffix and ends with it, ignoring ASCII case.
bool EndsWithText(const std::string& s, const std::string& suffix);
// A name ending in ".pelmor-old" or ".pelmor-tmp" whose remaining name is an image name:
// true with image = that remaining name. Otherwise false and image = name.
bool ImageOfLeftoverName(const std::string& name, std::string& image);
// Natural order with the locale's collation (the graphical list's sort).
int CompareFileNamesNaturally(const std::string& a, const std::string& b);
// The simpler natural order (digit runs by value, letters upper-cased).
int CompareNamesNumerically(const std::string& a, const std::string& b);
void SortFileNamesNaturally(std::vector<std::string>& list);
// The bounds of one folder scan: past either it ends, keeping what it found.
struct TScanLimits {
  int64_t MaxFolders = 100000;   // folders entered
  int64_t MaxEntries = 4000000;  // folder entries read
};
// What a scan did.
struct TScanCounts {
  int64_t Folders = 0;
  int64_t Entries = 0;
  bool Truncated = false;  // a limit ended it
};
// Appends the full paths of the images found under folder (in depth when recursive);
// symbolic links to folders are never followed, a folder is entered once however it is
// reached, and a folder path holding a NUL is refused (nothing is scanned). sink may be
// null; a stop raises ECancelled and keeps what list holds.
void ScanFolderForImages(const std::string& folder, bool recursive, std::vector<std::string>& list,
                         TProgressSink* sink, const TScanLimits& limits = {}, TScanCounts* counts = nullptr);

}  // namespace pelmor
