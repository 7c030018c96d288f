/*
 * Answers two questions about a VMDK file, one from the disk and one from the name alone.
 * IsVmdkDescriptorFile stats first and passes only a regular file to IsDescriptorFile, while
 * VmdkPieceDescriptorName reads the name from its end backwards and touches no file. Neither keeps
 * state.
 */
#include "engine/containers/vmdkname.h"

#include <sys/stat.h>

#include "engine/containers/open.h"
#include "engine/core/arith.h"

namespace pelmor {

namespace {

bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool IsVmdkDescriptorFile(const std::string& fileName) {
  // A device or FIFO is never opened: opening some devices has effects of its own.
  struct stat st {};
  if (fileName.empty() || ::stat(fileName.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return IsDescriptorFile(fileName);
}

bool VmdkPieceDescriptorName(const std::string& fileName, std::string& descriptor) {
  descriptor.clear();
  static constexpr char kExtension[] = ".vmdk";
  constexpr size_t kExtensionLength = sizeof kExtension - 1;
  const size_t n = fileName.size();
  if (n < kExtensionLength) return false;
  const size_t extensionAt = n - kExtensionLength;
  for (size_t i = 0; i < kExtensionLength; ++i)
    if (LowerAscii(fileName[extensionAt + i]) != kExtension[i]) return false;
  // For "disk-s001.vmdk" the extension starts at 9, the digits at 6, the kind letter is at 5 and
  // the dash at 4, so the result is "disk" plus ".vmdk".
  size_t digitsAt = extensionAt;
  while (digitsAt > 0 && IsAsciiDigit(fileName[digitsAt - 1])) --digitsAt;
  if (extensionAt - digitsAt < 3 || digitsAt < 1) return false;
  const char kind = LowerAscii(fileName[digitsAt - 1]);
  if (kind != 's' && kind != 'f') return false;
  const size_t kindAt = digitsAt - 1;
  if (kindAt < 1 || fileName[kindAt - 1] != '-') return false;
  const size_t dashAt = kindAt - 1;
  if (dashAt < 1 || fileName[dashAt - 1] == '/' || fileName[dashAt - 1] == '\\') return false;
  descriptor = fileName.substr(0, dashAt) + fileName.substr(extensionAt);
  return true;
}

}  // namespace pelmor
