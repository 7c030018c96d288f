#pragma once
// Images made and read back by qemu's own tools, the oracles of the container tests.
#include <cstdint>
#include <string>
#include <vector>

namespace pelmor::test {

// qemu-img create -f qcow2 [-o options] path size, then one qemu-io run with the commands
// in order (e.g. "write -P 0x55 0 64k", "write -z 1M 8k"); none: no qemu-io run. A tool
// that fails fails the test.
void MakeQcow2(const std::string& path, const std::string& options, const std::string& size,
               const std::vector<std::string>& io = {});

// One run of qemu-img map --output=json.
struct TQemuMapRun {
  int64_t Start = 0;
  int64_t Length = 0;
  bool Data = false;
  bool Present = false;
  int64_t Offset = -1;  // where the run's data lies in the image file; -1: qemu names none
};

// qemu-img map of an image; format is the -f argument (empty: qemu-img detects it).
std::vector<TQemuMapRun> QemuMap(const std::string& path, const std::string& format = "");

}  // namespace pelmor::test
