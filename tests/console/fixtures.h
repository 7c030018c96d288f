#pragma once
// Disk images for the console tests, made with the real tools: a raw disk holding an ext4
// file system whose free space is full of old (random) data.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/testtools.h"

namespace pelmor::test {

// Fills a raw file of sizeMiB with random bytes (dataMiB of them when the disk is to stay
// sparse), then makes an ext4 on it holding the files of folder (random files a.bin of
// fileKiB and a short note.txt). Returns the folder of the placed files.
inline std::string MakeExtDisk(const TTempDir& dir, const std::string& image, int sizeMiB,
                               int fileKiB, bool sparse = false) {
  const std::string files = dir / ("files-" + std::to_string(fileKiB));
  RunOrFail("mkdir -p " + ShellQuote(files) + " && head -c " + std::to_string(fileKiB * 1024) +
            " /dev/urandom > " + ShellQuote(files + "/a.bin") + " && echo note > " +
            ShellQuote(files + "/note.txt"));
  if (sparse)
    RunOrFail("truncate -s " + std::to_string(sizeMiB) + "M " + ShellQuote(image));
  else
    RunOrFail("head -c " + std::to_string(sizeMiB) + "M /dev/urandom > " + ShellQuote(image));
  // nodiscard: mkfs must not punch the old data out of the free space.
  RunOrFail("mkfs.ext4 -q -F -E nodiscard -d " + ShellQuote(files) + " " + ShellQuote(image) +
            " 2>&1");
  return files;
}

// A digest of a file's bytes that reads only its data extents (holes are zeros and count by
// position), so a sparse image of some GiB is checked quickly.
inline std::string DataDigest(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "missing";
  uint64_t hash = 1469598103934665603ULL;
  const auto mix = [&hash](uint64_t value) {
    hash ^= value;
    hash *= 1099511628211ULL;
  };
  const off_t size = lseek(fd, 0, SEEK_END);
  std::vector<uint8_t> buffer(1 << 20);
  off_t pos = 0;
  while (pos < size) {
    off_t data = lseek(fd, pos, SEEK_DATA);
    if (data < 0) break;
    off_t hole = lseek(fd, data, SEEK_HOLE);
    if (hole < 0) hole = size;
    for (off_t at = data; at < hole;) {
      const ssize_t n = pread(fd, buffer.data(),
                              static_cast<size_t>(std::min<off_t>(hole - at, buffer.size())), at);
      if (n <= 0) break;
      // Zero runs inside data extents hash like holes: only non-zero words count.
      for (ssize_t i = 0; i + 8 <= n; i += 8) {
        uint64_t word = 0;
        for (int k = 0; k < 8; ++k) word |= uint64_t{buffer[static_cast<size_t>(i + k)]} << (8 * k);
        if (word) {
          mix(static_cast<uint64_t>(at + i));
          mix(word);
        }
      }
      at += n;
    }
    pos = hole;
  }
  close(fd);
  mix(static_cast<uint64_t>(size));
  return std::to_string(hash);
}

}  // namespace pelmor::test
