#pragma once
// Real LVM2 physical volumes, made by lvm2 itself on loop devices attached to regions of an
// image file, and the same layouts built from the template when no loop device can be had.
//
// lvm2 runs with a private configuration (LVM_SYSTEM_DIR in the test's folder) that sees only
// the loop devices attached here, keeps no backups or archives, and never activates a volume
// (lvcreate --driverloaded n -an -Zn). The destructor detaches every loop device it attached,
// also when the test fails.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/memdisk.h"
#include "tests/support/testtools.h"

namespace pelmor::test {

class TLvmLoops {
 public:
  TLvmLoops(const TTempDir& dir, std::string image) : dir_(dir / "lvm"), image_(std::move(image)) {}
  ~TLvmLoops() {
    for (const std::string& device : devices_) RunCommand("losetup -d " + ShellQuote(device));
  }
  TLvmLoops(const TLvmLoops&) = delete;
  TLvmLoops& operator=(const TLvmLoops&) = delete;

  // Attaches offset..offset+size of the image; empty when no loop device can be had.
  std::string Attach(int64_t offset, int64_t size) {
    const TCommandResult r = RunCommand("losetup -f --show -o " + std::to_string(offset) +
                                        " --sizelimit " + std::to_string(size) + " " +
                                        ShellQuote(image_) + " 2>&1");
    if (r.ExitCode != 0) return "";
    std::string device = r.Out.substr(0, r.Out.find('\n'));
    if (device.rfind("/dev/loop", 0) != 0) return "";
    devices_.push_back(device);
    offsets_[device] = offset;
    return device;
  }

  // The private configuration, for the devices attached so far.
  void Configure() {
    std::string filter;
    for (const std::string& d : devices_) filter += "\"a|^" + d + "$|\", ";
    RunOrFail("mkdir -p " + ShellQuote(dir_ + "/lock"));
    WriteText(dir_ + "/lvm.conf",
              "devices { filter = [ " + filter + "\"r|.*|\" ] obtain_device_list_from_udev = 0 "
              "use_devicesfile = 0 }\n"
              "global { locking_dir = \"" + dir_ + "/lock\" }\n"
              "backup { backup = 0 archive = 0 }\n"
              "activation { udev_sync = 0 udev_rules = 0 }\n");
  }

  // One lvm2 command ("pvcreate -y /dev/loop3") with the private configuration.
  TCommandResult Lvm(const std::string& args) const {
    return RunCommand("LVM_SYSTEM_DIR=" + ShellQuote(dir_) + " LVM_SUPPRESS_FD_WARNINGS=1 lvm " + args);
  }
  std::string LvmOrFail(const std::string& args) const {
    const TCommandResult r = Lvm(args);
    EXPECT_EQ(r.ExitCode, 0) << "lvm " << args << ": " << r.Err;
    return r.Out;
  }
  int64_t OffsetOf(const std::string& device) const { return offsets_.at(device); }

  // Every segment of every logical volume, as lvs and pvs describe them: name, and the
  // disk range of each stripe (physical volume's offset in the image + pe_start + extents).
  struct TSeg {
    std::string Lv;
    int64_t DiskOffset = 0;
    int64_t Length = 0;
  };
  std::vector<TSeg> Segments(const std::string& vg, int64_t extentBytes) const {
    std::map<std::string, int64_t> peStart;
    std::istringstream pvs(LvmOrFail("pvs --noheadings --separator '|' --units b --nosuffix "
                                     "-o pv_name,pe_start 2>/dev/null"));
    for (std::string line; std::getline(pvs, line);) {
      line.erase(0, line.find_first_not_of(' '));
      const size_t bar = line.find('|');
      if (bar != std::string::npos) peStart[line.substr(0, bar)] = std::stoll(line.substr(bar + 1));
    }
    std::vector<TSeg> segments;
    std::istringstream lvs(LvmOrFail("lvs -a --noheadings --separator '|' -o lv_name,seg_pe_ranges " +
                                     ShellQuote(vg) + " 2>/dev/null"));
    for (std::string line; std::getline(lvs, line);) {
      line.erase(0, line.find_first_not_of(' '));
      const size_t bar = line.find('|');
      if (bar == std::string::npos) continue;
      // "/dev/loop3:0-7" (several stripes are separated by blanks; these tests make none)
      const std::string range = line.substr(bar + 1);
      const size_t colon = range.rfind(':');
      const size_t dash = range.find('-', colon);
      const std::string device = range.substr(0, colon);
      const int64_t first = std::stoll(range.substr(colon + 1, dash - colon - 1));
      const int64_t last = std::stoll(range.substr(dash + 1));
      segments.push_back({line.substr(0, bar),
                          OffsetOf(device) + peStart.at(device) + first * extentBytes,
                          (last - first + 1) * extentBytes});
    }
    return segments;
  }

  static void WriteText(const std::string& path, const std::string& text) {
    WriteFileBytes(path, std::vector<uint8_t>(text.begin(), text.end()));
  }

 private:
  std::string dir_;
  std::string image_;
  std::vector<std::string> devices_;
  std::map<std::string, int64_t> offsets_;
};

// Copies the non-zero pages of an in-memory disk into an existing image file.
inline void WriteMemoryDiskInto(const TMemoryDisk& disk, const std::string& path) {
  for (const auto& [page, bytes] : disk.Pages)
    PatchFileBytes(path, static_cast<uint64_t>(page * TMemoryDisk::PageSize), bytes);
}

// Copies a file system image into the volume's segments, in LV order.
inline void PutIntoSegments(const std::string& volumeImage, const std::string& disk,
                            const std::vector<std::pair<int64_t, int64_t>>& segments) {
  int64_t lvOffset = 0;
  for (const auto& [diskOffset, length] : segments) {
    RunOrFail("dd if=" + ShellQuote(volumeImage) + " of=" + ShellQuote(disk) +
              " iflag=skip_bytes,count_bytes oflag=seek_bytes conv=notrunc status=none skip=" +
              std::to_string(lvOffset) + " seek=" + std::to_string(diskOffset) +
              " count=" + std::to_string(length) + " bs=1M");
    lvOffset += length;
  }
}

// The volume's bytes read back out of its segments into a file of its own.
inline void GetFromSegments(const std::string& disk, const std::string& volumeImage,
                            const std::vector<std::pair<int64_t, int64_t>>& segments) {
  int64_t lvOffset = 0;
  for (const auto& [diskOffset, length] : segments) {
    RunOrFail("dd if=" + ShellQuote(disk) + " of=" + ShellQuote(volumeImage) +
              " iflag=skip_bytes,count_bytes oflag=seek_bytes conv=notrunc status=none skip=" +
              std::to_string(diskOffset) + " seek=" + std::to_string(lvOffset) +
              " count=" + std::to_string(length) + " bs=1M");
    lvOffset += length;
  }
}

}  // namespace pelmor::test
