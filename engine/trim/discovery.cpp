/*
 * Walks folders for disk images and puts names in order. ScanFolderForImages runs a TFolderScan,
 * whose Scan takes folders from a stack while ListOne sorts the entries of one folder into images
 * and sub-folders. A container extension is accepted without a look at the content, except for
 * VMDK pieces, which depend on their descriptor; raw files must pass LooksLikeImageEntry, and
 * leftovers of a trim stand for a missing image. The counts run on across the folders of a scan,
 * so the limits hold for the scan as a whole. CompareNamesNumerically orders the scan;
 * CompareFileNamesNaturally is a separate, locale-dependent order.
 */
#include "engine/trim/discovery.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <clocale>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include "engine/containers/container.h"
#include "engine/containers/open.h"
#include "engine/containers/vmdkname.h"
#include "engine/core/arith.h"
#include "engine/core/buffer.h"
#include "engine/core/errors.h"
#include "engine/core/imagefile.h"
#include "engine/filesystems/volume.h"
#include "engine/trim/recover.h"
#include "engine/volumes/lvm.h"
#include "engine/trim/replace.h"

namespace pelmor {

namespace {

constexpr int64_t kMinDiskSize = 1048576;
// Both suffixes must keep this length: it is cut off without asking which of them matched, so
// "disk.vhdx.pelmor-old" (20 characters) leaves the first 9, "disk.vhdx".
constexpr size_t kSuffixLength = 11;  // ".pelmor-old", ".pelmor-tmp"
constexpr int64_t kEntriesPerStopCheck = 4096;

bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

unsigned char UpperAscii(unsigned char c) {
  return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 'a' + 'A') : c;
}

int CompareBytes(const char* a, size_t na, const char* b, size_t nb) {
  const int r = std::memcmp(a, b, std::min(na, nb));
  if (r != 0) return r;
  return na < nb ? -1 : (na > nb ? 1 : 0);
}

// Sockets, FIFOs and devices: never opened by a scan (opening may block or have effects).
bool IsSpecialFile(mode_t mode) {
  return S_ISSOCK(mode) || S_ISFIFO(mode) || S_ISCHR(mode) || S_ISBLK(mode);
}

// The entry, or the file a symbolic link leads to, is a socket, FIFO or device.
bool LeadsToSpecialFile(const std::string& path, const struct stat& entry) {
  if (IsSpecialFile(entry.st_mode)) return true;
  if (!S_ISLNK(entry.st_mode)) return false;
  struct stat target {};
  return ::stat(path.c_str(), &target) == 0 && IsSpecialFile(target.st_mode);
}

bool IsAscii(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// UTF-8 to wide characters; a malformed byte becomes U+FFFD.
std::wstring DecodeUtf8(const std::string& s) {
  std::wstring out;
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    int extra = 0;
    uint32_t code = 0;
    if (c < 0x80) {
      code = c;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      code = c & 0x07;
    } else {
      out.push_back(L'\xFFFD');
      ++i;
      continue;
    }
    // The sequence is cut off by the end of the string: with 0xE2 as the second-last byte, extra
    // is 2 and i + 2 equals the size. Only the lead byte is consumed, so the rest is decoded anew.
    if (i + static_cast<size_t>(extra) >= s.size() && extra > 0) {
      out.push_back(L'\xFFFD');
      ++i;
      continue;
    }
    bool ok = true;
    for (int k = 1; k <= extra; ++k) {
      const auto d = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
      if ((d & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      code = (code << 6) | (d & 0x3F);
    }
    if (!ok) {
      out.push_back(L'\xFFFD');
      ++i;
      continue;
    }
    out.push_back(static_cast<wchar_t>(code));
    i += static_cast<size_t>(extra) + 1;
  }
  return out;
}

int CollateRuns(const std::string& a, const std::string& b) {
  // strcoll reads bytes in the locale's encoding, so names with bytes above 0x7F are decoded as
  // UTF-8 first and collated as wide characters. Pure ASCII needs no conversion.
  if (IsAscii(a) && IsAscii(b)) return std::strcoll(a.c_str(), b.c_str());
  const std::wstring wa = DecodeUtf8(a);
  const std::wstring wb = DecodeUtf8(b);
  return std::wcscoll(wa.c_str(), wb.c_str());
}

// The folder as a full path without a trailing delimiter (links are not resolved).
std::string ExpandFolder(const std::string& folder) {
  std::error_code error;
  std::filesystem::path full = std::filesystem::absolute(folder, error);
  if (error) full = folder;
  std::string text = full.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

class TFolderScan {
 public:
  TFolderScan(bool recursive, std::vector<std::string>& list, TProgressSink* sink, const TScanLimits& limits,
              TScanCounts& counts)
      : recursive_(recursive), list_(list), sink_(sink), limits_(limits), counts_(counts) {}

  // Depth first without recursion: a folder's images, then each sub-folder in natural
  // order, each in full before the next. The pending folders of every level wait on one
  // stack, so the tree's depth costs heap, never the thread's stack.
  void Scan(const std::string& folder) {
    std::vector<std::string> pending = {folder};
    while (!pending.empty()) {
      const std::string current = std::move(pending.back());
      pending.pop_back();
      // Tested only with a folder still pending, so a scan that finishes exactly at a limit is not
      // marked as truncated.
      if (counts_.Folders >= limits_.MaxFolders || counts_.Entries >= limits_.MaxEntries) {
        counts_.Truncated = true;
        return;
      }
      if (sink_) sink_->Report(ScanPhase, static_cast<int64_t>(list_.size()), 0);
      // The images of a folder gather here and join list_ after ListOne returns, so a stop raised
      // while it reads leaves list_ with whole folders only.
      std::vector<std::string> images;
      std::vector<std::string> folders;
      ListOne(current, images, folders);
      SortFileNamesNaturally(images);
      list_.insert(list_.end(), images.begin(), images.end());
      if (!recursive_) return;
      SortFileNamesNaturally(folders);
      // Pushed in reverse so that the first name ends on top: for a, b, c the stack holds c, b, a;
      // a is popped next and its own sub-folders go above b.
      pending.insert(pending.end(), folders.rbegin(), folders.rend());
    }
  }

 private:
  void ListOne(const std::string& folder, std::vector<std::string>& images,
               std::vector<std::string>& folders) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return;
    // Closes the folder on each way out, including the exception with which Report ends a stopped
    // scan.
    std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
    // A folder met again (a bind mount of its own parent, say) is not entered twice.
    struct stat self {};
    if (::fstat(::dirfd(dir), &self) != 0 || !S_ISDIR(self.st_mode)) return;
    if (!entered_.insert({self.st_dev, self.st_ino}).second) return;
    ++counts_.Folders;
    const std::string prefix = folder == "/" ? folder : folder + "/";
    // Several leftovers can name one missing image, for example a ".pelmor-old" and a
    // ".pelmor-tmp" folder side by side; this set keeps its path from being added twice.
    std::set<std::string> listed;
    std::map<std::string, bool> pieceHidden;  // per descriptor name
    auto add = [&](const std::string& path) {
      if (listed.insert(path).second) images.push_back(path);
    };
    while (const dirent* entry = ::readdir(dir)) {
      if (counts_.Entries >= limits_.MaxEntries) {
        counts_.Truncated = true;
        break;
      }
      // A stop reaches a scan inside one huge folder too.
      if (++counts_.Entries % kEntriesPerStopCheck == 0 && sink_)
        sink_->Report(ScanPhase, static_cast<int64_t>(list_.size()), 0);
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      const std::string path = prefix + name;
      // The entry of the folder just opened, whatever its path text says.
      struct stat st {};
      // Links are not followed, so st describes the link itself; an entry that vanished since
      // readdir fails here and is skipped.
      if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      bool isFolder = S_ISDIR(st.st_mode);
      if (S_ISLNK(st.st_mode)) {
        struct stat target {};
        // A link to a folder is never followed (a loop could make the scan endless).
        if (::stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) continue;
      }
      if (isFolder) {
        std::string image;
        // A folder with a leftover name is never entered. It puts the image on the list only while
        // the image's own path is missing and RecoverableFileOf names a file for it.
        if (ImageOfLeftoverName(name, image)) {
          const std::string imagePath = prefix + image;
          if (!PathExists(imagePath) && !RecoverableFileOf(imagePath).empty()) add(imagePath);
        } else {
          folders.push_back(path);
        }
        continue;
      }

      if (EndsWithText(name, OldSuffix)) {
        const std::string image = name.substr(0, name.size() - kSuffixLength);
        if (IsImageFileName(image)) {
          // The old file stands for its image only while that is missing; an existing image is
          // left to its own entry in the folder.
          if (!PathExists(prefix + image)) add(prefix + image);
          continue;
        }
      }
      if (!IsImageFileName(name)) continue;
      if (LeadsToSpecialFile(path, st)) continue;
      std::string descriptor;
      if (VmdkPieceDescriptorName(name, descriptor)) {
        // The answer is kept per descriptor name, so a disk split into many pieces has its
        // descriptor examined once per folder.
        auto known = pieceHidden.find(descriptor);
        if (known == pieceHidden.end()) {
          const std::string descriptorPath = prefix + descriptor;
          bool hidden = IsVmdkDescriptorFile(descriptorPath);
          // While the descriptor itself is missing, its recoverable file is examined instead, so
          // the pieces do not surface as images of their own.
          if (!hidden && !PathExists(descriptorPath))
            hidden = IsVmdkDescriptorFile(RecoverableFileOf(descriptorPath));
          known = pieceHidden.emplace(descriptor, hidden).first;
        }
        if (!known->second) add(path);
        continue;
      }
      if (HasRawExtension(name)) {
        if (LooksLikeImageEntry(path, st)) add(path);
        continue;
      }
      add(path);
    }
  }

  bool recursive_;
  std::vector<std::string>& list_;
  TProgressSink* sink_;
  const TScanLimits& limits_;
  TScanCounts& counts_;
  std::set<std::pair<dev_t, ino_t>> entered_;
};

}  // namespace

bool IsImageFileName(const std::string& name) {
  return FormatFromExtension(name) != TContainerFormat::cfAuto;
}

// 1048576 and 1049088 (512 more) pass; 1048577 is no multiple of 512 and 524288 is too small.
bool IsPlausibleDiskSize(int64_t size) { return size >= kMinDiskSize && size % 512 == 0; }

bool LooksLikeDiskImage(const std::string& fileName) {
  std::unique_ptr<TImageFile> file;
  try {
    file = TImageFile::Open(fileName);
  } catch (const EIOError& e) {
    // A locked file cannot be probed and is listed anyway; other I/O failures to open count as no
    // image.
    return e.Reason() == TReasonKind::rkInUse;
  } catch (const EDeclined&) {
    return false;  // not a regular file: refused before anything was read
  }
  if (!IsPlausibleDiskSize(file->Size())) return false;
  for (const TContainerClass* cls : ContainerClasses()) {
    if (cls->Format() == TContainerFormat::cfRaw) continue;
    try {
      if (cls->Probe(*file)) return true;
    } catch (const std::exception&) {
      // a probe that fails refuses
    }
  }
  // The size test above guarantees 1 MiB, so the window always has the full 0x11000 (69632) bytes.
  const int64_t windowSize = std::min<int64_t>(ProbeWindowSize, file->Size());
  TBytes bytes(static_cast<size_t>(windowSize));
  file->ReadAt(0, bytes.data(), static_cast<int32_t>(windowSize));
  if (bytes.size() >= 512 && bytes[510] == 0x55 && bytes[511] == 0xAA) return true;
  // bytes is moved from here and must not be used afterwards; the LVM and volume probes read
  // through window.
  const TParseBuffer window("Volume boot sector", std::move(bytes), 0);
  if (HasLvmLabel(*window.Bytes())) return true;
  for (TVolumeReaderClass reader : GetVolumeReaderClasses()) {
    try {
      if (reader->Probe(window)) return true;
    } catch (const std::exception&) {
      // a probe that fails refuses
    }
  }
  return false;
}

bool LooksLikeImageEntry(const std::string& path, const struct stat& entry) {
  if (IsSpecialFile(entry.st_mode)) return false;
  if (S_ISLNK(entry.st_mode)) {
    // For a link, st_size is the length of the target's path, so the size test is left to
    // LooksLikeDiskImage, which measures the opened file. A link to a folder or device ends here
    // without an open.
    struct stat target {};
    if (::stat(path.c_str(), &target) == 0 && !S_ISREG(target.st_mode)) return false;
    return LooksLikeDiskImage(path);
  }
  return IsPlausibleDiskSize(entry.st_size) && LooksLikeDiskImage(path);
}

std::string ImageFileMask() {
  std::string mask;
  for (TContainerFormat format : {TContainerFormat::cfVhdx, TContainerFormat::cfVhd,
                                  TContainerFormat::cfVdi, TContainerFormat::cfVmdk,
                                  TContainerFormat::cfQcow2}) {
    const std::string name = LowerAscii(FormatName(format));
    if (!mask.empty()) mask += ";";
    mask += "*." + name;
  }
  for (const auto& extension : RawExtensions()) mask += ";*" + extension;
  return mask;
}

bool EndsWithText(const std::string& s, const std::string& suffix) {
  if (s.size() <= suffix.size()) return false;
  const size_t at = s.size() - suffix.size();
  for (size_t i = 0; i < suffix.size(); ++i)
    if (UpperAscii(static_cast<unsigned char>(s[at + i])) !=
        UpperAscii(static_cast<unsigned char>(suffix[i])))
      return false;
  return true;
}

bool ImageOfLeftoverName(const std::string& name, std::string& image) {
  if (EndsWithText(name, OldSuffix) || EndsWithText(name, TempSuffix)) {
    image = name.substr(0, name.size() - kSuffixLength);
    return IsImageFileName(image);
  }
  image = name;
  return false;
}

// Walks both names at once, characters by upper-cased byte and digit runs by their length without
// leading zeros, then by their digits, so no number is computed and none can overflow. "disk2"
// comes before "disk10" because one digit is fewer than two. Only identical names give 0.
int CompareNamesNumerically(const std::string& a, const std::string& b) {
  const size_t na = a.size();
  const size_t nb = b.size();
  size_t i = 0;
  size_t j = 0;
  while (i < na && j < nb) {
    // Unless both names stand at a digit, the characters decide: "disk1" comes before "diska"
    // because '1' is 49 and 'A' is 65.
    if (!IsAsciiDigit(a[i]) || !IsAsciiDigit(b[j])) {
      const int ua = UpperAscii(static_cast<unsigned char>(a[i]));
      const int ub = UpperAscii(static_cast<unsigned char>(b[j]));
      if (ua != ub) return ua - ub;
      ++i;
      ++j;
      continue;
    }
    while (i < na && a[i] == '0') ++i;
    while (j < nb && b[j] == '0') ++j;
    const size_t startA = i;
    const size_t startB = j;
    while (i < na && IsAsciiDigit(a[i])) ++i;
    while (j < nb && IsAsciiDigit(b[j])) ++j;
    const size_t lengthA = i - startA;
    const size_t lengthB = j - startB;
    if (lengthA != lengthB) return lengthA < lengthB ? -1 : 1;
    const int r = std::memcmp(a.data() + startA, b.data() + startB, lengthA);
    if (r != 0) return r;
  }
  const size_t leftA = na - i;
  const size_t leftB = nb - j;
  if (leftA != leftB) return leftA < leftB ? -1 : 1;
  // Names that differ only in case or leading zeros are still tied here; their bytes settle it, so
  // "a01" comes before "a1".
  return CompareBytes(a.data(), na, b.data(), nb);
}

int CompareFileNamesNaturally(const std::string& a, const std::string& b) {
  const size_t na = a.size();
  const size_t nb = b.size();
  if (na > 0 && nb > 0) {
    size_t i = 0;
    size_t j = 0;
    while (i < na && j < nb) {
      int countA = 0;
      int countB = 0;
      while (i < na && a[i] == ' ') {
        ++i;
        ++countA;
      }
      while (j < nb && b[j] == ' ') {
        ++j;
        ++countB;
      }
      if (i >= na || j >= nb) break;
      if (IsAsciiDigit(a[i]) && IsAsciiDigit(b[j])) {
        // Digit runs compare by value (without leading zeros, so no overflow), then the
        // name with more leading spaces and digits first.
        const size_t startA = i;
        const size_t startB = j;
        while (i < na && IsAsciiDigit(a[i])) ++i;
        while (j < nb && IsAsciiDigit(b[j])) ++j;
        countA += static_cast<int>(i - startA);
        countB += static_cast<int>(j - startB);
        size_t valueA = startA;
        size_t valueB = startB;
        while (valueA < i && a[valueA] == '0') ++valueA;
        while (valueB < j && b[valueB] == '0') ++valueB;
        const size_t lengthA = i - valueA;
        const size_t lengthB = j - valueB;
        if (lengthA != lengthB) return lengthA < lengthB ? -1 : 1;
        const int r = std::memcmp(a.data() + valueA, b.data() + valueB, lengthA);
        if (r != 0) return r < 0 ? -1 : 1;
        // "img007" and "img7" tie at the value 7; the counts are 3 and 1, so "img007" comes first.
        if (countA != countB) return countA > countB ? -1 : 1;
        continue;
      }
      // When only one name stands at a digit, its run is empty and is collated against the other's
      // text.
      const size_t startA = i;
      const size_t startB = j;
      while (i < na && !IsAsciiDigit(a[i])) ++i;
      while (j < nb && !IsAsciiDigit(b[j])) ++j;
      const std::string runA = a.substr(startA, i - startA);
      const std::string runB = b.substr(startB, j - startB);
      if (runA == runB) continue;
      return CollateRuns(runA, runB);
    }
  }
  // Reached when a name is empty or ends before a difference was found: the shorter whole name
  // comes first.
  return na < nb ? -1 : (na > nb ? 1 : 0);
}

void SortFileNamesNaturally(std::vector<std::string>& list) {
  // The comparison ties only on identical names, so the result does not depend on the order in
  // which readdir returned the entries.
  std::stable_sort(list.begin(), list.end(), [](const std::string& a, const std::string& b) {
    return CompareNamesNumerically(a, b) < 0;
  });
}

void ScanFolderForImages(const std::string& folder, bool recursive, std::vector<std::string>& list,
                         TProgressSink* sink, const TScanLimits& limits, TScanCounts* counts) {
  TScanCounts local;
  // With counts given, the scan writes straight into the caller's object, so the figures stand
  // there even after a stop; what it held before is reset.
  TScanCounts& made = counts ? *counts : local;
  made = {};
  // No file name holds a NUL: the system would read the text before it as the path.
  if (folder.find('\0') != std::string::npos) return;
  TFolderScan scan(recursive, list, sink, limits, made);
  scan.Scan(ExpandFolder(folder));
}

}  // namespace pelmor
