#pragma once
// The names of a split VMDK: which file is a text descriptor, and which descriptor a
// piece (base-s001.vmdk, base-f001.vmdk) belongs to. Kept apart from the VMDK readers so
// that image discovery can hide pieces behind their descriptor without opening them.
#include <string>

namespace pelmor {

// True when the file begins with the 21 bytes "# Disk DescriptorFile". Opens read-only
// with the shared, non-blocking lock of TImageFile::Open; a missing, unreadable,
// non-regular or locked file answers false. Never raises.
bool IsVmdkDescriptorFile(const std::string& fileName);

// True for a name ending in "-sNNN.vmdk" or "-fNNN.vmdk" (s and f in either case, at
// least three digits, ".vmdk" in any case) with at least one character before the dash
// and no path delimiter just before it; descriptor is then the part before the dash
// followed by the extension as written (/vm/disk-s001.vmdk gives /vm/disk.vmdk).
// Otherwise false and descriptor is left empty.
bool VmdkPieceDescriptorName(const std::string& fileName, std::string& descriptor);

}  // namespace pelmor
